// Reading the fields of a control-channel message or record from a JSON object's
// members or from an array's elements. Shared by the message and record decoders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/value.h"
#include "util/error.h"

namespace control::protocol::fields {

// One field: its JSON key, whether it must be present, and how its value is checked
// and stored.
struct Field {
  std::string_view name;
  bool required;
  std::function<util::Status(const json::Value&)> read;
};

// Members in their order: a field's key met twice fails with "duplicate field `{}`"
// before its value is looked at; each value is read when its key is met; other keys
// are skipped. At the end the first required field not met fails with "missing field
// `{}`".
util::Status from_members(std::span<const json::Member> members, std::span<const Field> fields);

// Elements in field order, every position required. Too few: "invalid length {n},
// expected {expecting}"; too many: "invalid length {n}, expected {m} elements in
// sequence" ("1 element" for one field).
util::Status from_elements(std::span<const json::Value> elements, std::span<const Field> fields,
                           std::string_view expecting);

// Value checks.
util::Result<bool> read_bool(const json::Value& v);
util::Result<std::string> read_string(const json::Value& v);
util::Result<std::optional<std::string>> read_optional_string(const json::Value& v);
util::Result<uint16_t> read_port(const json::Value& v);
util::Result<std::filesystem::path> read_path(const json::Value& v);

// "1 element", "2 elements"
std::string elements(size_t n);

// Sets `target` from `read(value)`.
template <class T, class Read>
std::function<util::Status(const json::Value&)> into(T& target, Read read) {
  return [&target, read](const json::Value& v) -> util::Status {
    auto r = read(v);
    if (!r) return tl::unexpected(std::move(r.error()));
    target = std::move(*r);
    return {};
  };
}

}  // namespace control::protocol::fields
