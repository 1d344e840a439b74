/*
 * Builds and parses temporary file names. The parser cuts off the expected prefix and suffix,
 * reads two numbers from what is left, and accepts them only if the builder turns them back into
 * the identical name.
 */
#include "util/temp_name.h"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "util/text.h"

namespace util {

std::string temp_name_for(std::string_view name, pid_t pid, uint64_t n) {
  return fmt::format(".{}.{}.{}.tmp", lossy_utf8(name), static_cast<long>(pid), n);
}

std::optional<TempName> parse_temp_name(std::string_view file_name, std::string_view name) {
  const std::string prefix = "." + lossy_utf8(name) + ".";
  constexpr std::string_view suffix = ".tmp";
  // The length test keeps prefix and suffix from sharing a dot: for the name "a", ".a.tmp" has 6
  // bytes where at least 7 are needed, and the subtraction below would wrap.
  if (file_name.size() < prefix.size() + suffix.size() || !file_name.starts_with(prefix) ||
      !file_name.ends_with(suffix))
    return std::nullopt;
  // "{pid}.{n}" between them; whatever temp_name_for would not write back is refused
  // (a sign, leading zeros, more dots).
  const std::string_view middle = file_name.substr(prefix.size(), file_name.size() - prefix.size() - suffix.size());
  const auto dot = middle.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  TempName parsed;
  const std::string_view pid_text = middle.substr(0, dot), n_text = middle.substr(dot + 1);
  if (std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), parsed.pid).ec != std::errc() ||
      std::from_chars(n_text.data(), n_text.data() + n_text.size(), parsed.n).ec != std::errc() || parsed.pid <= 0)
    return std::nullopt;
  // from_chars stops quietly at the first non-digit, so "12x" parses as 12; writing the name again
  // exposes the difference.
  if (temp_name_for(name, parsed.pid, parsed.n) != file_name) return std::nullopt;
  return parsed;
}

}  // namespace util
