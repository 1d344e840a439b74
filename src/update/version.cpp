#include "update/version.h"

#include <algorithm>
#include <limits>

namespace update::version {
namespace {

// Byte comparisons only: std::isdigit on a plain char depends on the locale and is
// undefined for negative values.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of ASCII digits as an unsigned 32-bit number; none when the run is
// empty, holds anything else, or exceeds 4294967295.
std::optional<std::uint32_t> read_u32(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::uint8_t kind_rank(std::string_view kind) {
  if (kind == "dev") return RANK_DEV;
  if (kind == "a" || kind == "alpha") return RANK_ALPHA;
  if (kind == "b" || kind == "beta") return RANK_BETA;
  if (kind == "c" || kind == "rc" || kind == "pre" || kind == "preview") return RANK_RC;
  return RANK_OTHER;
}

std::optional<VersionPart> parse_piece(std::string_view piece) {
  std::size_t digits_end = 0;
  while (digits_end < piece.size() && is_ascii_digit(piece[digits_end])) ++digits_end;
  if (digits_end == 0) return std::nullopt;  // r1, post1, dev3, the empty piece
  auto release = read_u32(piece.substr(0, digits_end));
  if (!release) return std::nullopt;  // too large: the piece is dropped, not clamped

  std::string_view rest = piece.substr(digits_end);
  if (rest.empty()) return VersionPart{*release, RANK_FINAL, 0};
  if (rest.front() == '-') rest.remove_prefix(1);
  if (rest.empty()) return VersionPart{*release, RANK_OTHER, 0};

  std::size_t kind_end = 0;
  while (kind_end < rest.size() && !is_ascii_digit(rest[kind_end])) ++kind_end;
  std::string_view kind = rest.substr(0, kind_end);
  std::uint32_t number = read_u32(rest.substr(kind_end)).value_or(0);
  return VersionPart{*release, kind_rank(kind), number};
}

}  // namespace

ParsedVersion parse_version(std::string_view text) {
  // The development marker becomes the kind of the piece before it; on its own it would
  // form a piece without leading digits and be dropped.
  std::string normalised(text);
  if (auto pos = normalised.find(".dev"); pos != std::string::npos) normalised[pos] = '-';

  ParsedVersion parts;
  std::string_view rest = normalised;
  while (true) {
    auto dot = rest.find('.');
    if (auto part = parse_piece(rest.substr(0, dot))) parts.push_back(*part);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts;
}

bool is_newer_version(std::string_view candidate, std::string_view reference) {
  ParsedVersion a = parse_version(candidate);
  ParsedVersion b = parse_version(reference);
  if (a.empty() || b.empty()) return false;
  // Lexicographic: the first differing part decides, else the longer list is newer.
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

bool is_release_key(std::string_view key) { return !key.empty() && is_ascii_digit(key.front()); }

bool is_beta_key(std::string_view key) {
  for (std::size_t i = 0; i + 2 < key.size(); ++i) {
    if (is_ascii_digit(key[i]) && key[i + 1] == 'b' && is_ascii_digit(key[i + 2])) return true;
  }
  return false;
}

}  // namespace update::version
