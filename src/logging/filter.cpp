/*
 * Parses directive text into a list of targets, each with a maximum level, and decides from that
 * list whether a record passes. parse handles one comma-separated piece at a time and rejects the
 * whole text at the first bad one, so no partly filled Filter gets out. enabled compares levels as
 * integers, where a larger one is less severe and -1 for off lies below them all.
 */
#include "logging/filter.h"

#include <cstddef>

namespace logging {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Folds only a, so b must already be lower case: "WARN" matches "warn", but not the other way
// round.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// -1 for off, the Level's index otherwise; nullopt when not a level name.
std::optional<int> parse_level(std::string_view word) {
  if (equals_ignoring_case(word, "off")) return -1;
  if (equals_ignoring_case(word, "error")) return static_cast<int>(Level::Error);
  if (equals_ignoring_case(word, "warn")) return static_cast<int>(Level::Warn);
  if (equals_ignoring_case(word, "info")) return static_cast<int>(Level::Info);
  if (equals_ignoring_case(word, "debug")) return static_cast<int>(Level::Debug);
  if (equals_ignoring_case(word, "trace")) return static_cast<int>(Level::Debug);
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (is_blank(c) || c == ',' || c == '=') return false;
  return true;
}

bool target_matches(std::string_view target, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = target.substr(prefix.size());
  // The prefix must end at a module boundary: korvane_desktop covers korvane_desktop::settings,
  // but not korvane_desktop_x, where the rest is "_x".
  return rest.empty() || rest.substr(0, 2) == "::";
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  while (true) {
    size_t comma = text.find(',');
    // After the last comma, comma is npos and substr takes all the remaining text.
    std::string_view piece = trim_blanks(text.substr(0, comma));
    if (!piece.empty()) {
      // Splits at the first "=", so a=b=info yields the level word "b=info" and is rejected.
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(piece);
        if (!level) return std::nullopt;
        f.directives_.push_back({std::string(), *level});
      } else {
        std::string_view target = trim_blanks(piece.substr(0, eq));
        auto level = parse_level(trim_blanks(piece.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        f.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (f.directives_.empty()) return std::nullopt;
  return f;
}

Filter Filter::default_filter() {
  Filter f;
  f.directives_.push_back({"korvane_desktop", static_cast<int>(Level::Info)});
  return f;
}

bool Filter::enabled(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target_matches(target, d.target)) continue;
    // With >= a later directive of equal length replaces the earlier one: "info,debug" has two
    // empty targets and ends up at debug.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  return best && static_cast<int>(level) <= best->max_level;
}

}  // namespace logging
