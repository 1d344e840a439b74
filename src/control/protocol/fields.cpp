/*
 * Decodes fields from either JSON form, an object matched by key or an array matched by position,
 * using one table of field descriptions for both. Each field's `read` callback checks and stores
 * its value, and the value readers supply the type checks and error texts. The first error ends
 * the decoding, and fields read before it may already be stored, so a target is complete only on
 * success.
 */
#include "control/protocol/fields.h"

#include <fmt/format.h>

#include <limits>
#include <vector>

namespace control::protocol::fields {

util::Status from_members(std::span<const json::Member> members, std::span<const Field> fields) {
  // One flag per field, at the same index as in `fields`; it serves both the duplicate and the
  // missing check.
  std::vector<bool> met(fields.size(), false);
  for (const json::Member& m : members) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (m.key != fields[i].name) continue;
      if (met[i]) return util::fail(fmt::format("duplicate field `{}`", fields[i].name));
      met[i] = true;
      if (auto st = fields[i].read(m.value); !st) return st;
      break;
    }
  }
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !met[i]) return util::fail(fmt::format("missing field `{}`", fields[i].name));
  return {};
}

// The parameter ends in an underscore because the plain name would hide the `elements` function
// called below.
util::Status from_elements(std::span<const json::Value> elements_, std::span<const Field> fields,
                           std::string_view expecting) {
  for (size_t i = 0; i < fields.size(); ++i) {
    // Tested per position, so a bad earlier element is reported before a short array. With three
    // fields and two elements, both are read and then index 2 fails with "invalid length 2".
    if (i >= elements_.size())
      return util::fail(fmt::format("invalid length {}, expected {}", elements_.size(), expecting));
    if (auto st = fields[i].read(elements_[i]); !st) return st;
  }
  // Reached after every field was read: four elements for three fields give "invalid length 4,
  // expected 3 elements in sequence".
  if (elements_.size() > fields.size())
    return util::fail(
        fmt::format("invalid length {}, expected {} in sequence", elements_.size(), elements(fields.size())));
  return {};
}

std::string elements(size_t n) { return fmt::format("{} element{}", n, n == 1 ? "" : "s"); }

util::Result<bool> read_bool(const json::Value& v) {
  if (v.is_bool()) return v.as_bool();
  return util::fail(fmt::format("invalid type: {}, expected a boolean", json::describe(v)));
}

util::Result<std::string> read_string(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  return util::fail(fmt::format("invalid type: {}, expected a string", json::describe(v)));
}

util::Result<std::optional<std::string>> read_optional_string(const json::Value& v) {
  // Null gives an empty optional, distinct from an empty string.
  if (v.is_null()) return std::optional<std::string>();
  if (v.is_string()) return std::optional<std::string>(v.as_string());
  return util::fail(fmt::format("invalid type: {}, expected a string", json::describe(v)));
}

util::Result<uint16_t> read_port(const json::Value& v) {
  if (v.is_number()) {
    const json::Number& n = v.as_number();
    if (n.is_u64()) {
      // 65535 passes and 65536 is an invalid value. A negative integer gets the same kind of error
      // below, while a fraction such as 80.5 falls through to the type error.
      if (n.as_u64() <= std::numeric_limits<uint16_t>::max()) return static_cast<uint16_t>(n.as_u64());
      return util::fail(fmt::format("invalid value: integer `{}`, expected u16", n.as_u64()));
    }
    if (n.is_i64()) return util::fail(fmt::format("invalid value: integer `{}`, expected u16", n.as_i64()));
  }
  return util::fail(fmt::format("invalid type: {}, expected u16", json::describe(v)));
}

util::Result<std::filesystem::path> read_path(const json::Value& v) {
  if (v.is_string()) return std::filesystem::path(v.as_string());
  return util::fail(fmt::format("invalid type: {}, expected path string", json::describe(v)));
}

}  // namespace control::protocol::fields
