/*
 * Turns version text into its parts under strict rules and writes it back. Parsing cuts from the
 * right inwards: build metadata at the first "+", the pre-release at the first "-" of what is
 * left, then three numbers at the dots. The helpers return an error text, empty on success, which
 * the parser wraps in one message quoting the whole input.
 */
#include "manifest/semver.h"

#include "util/text.h"

namespace manifest {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric part: digits only, no leading zero, fits in 64 bits. Empty string on success.
std::string parse_number(std::string_view s, const char* what, uint64_t& out) {
  if (s.empty()) return fmt::format("empty {} version number", what);
  for (char c : s)
    if (!is_digit(c)) return fmt::format("unexpected character in {} version number", what);
  if (s.size() > 1 && s[0] == '0') return fmt::format("leading zero in {} version number", what);
  uint64_t v = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v * 10 + d cannot wrap. With v at 1844674407370955161, a digit
    // 5 gives the same limit and passes; a 6 gives a limit one lower and is refused.
    if (v > (UINT64_MAX - d) / 10) return fmt::format("{} version number is too large", what);
    v = v * 10 + d;
  }
  out = v;
  return {};
}

// Dot-separated identifiers; numeric pre-release identifiers have no leading zero.
std::string check_identifiers(std::string_view s, const char* what, bool numeric_rule) {
  if (s.empty()) return fmt::format("empty {}", what);
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return fmt::format("empty identifier in {}", what);
    bool all_digits = true;
    for (char c : id) {
      if (!is_ident_char(c)) return fmt::format("unexpected character in {}", what);
      all_digits = all_digits && is_digit(c);
    }
    // As a pre-release "01" is refused, while "0" and "0a" pass; build metadata may be "001".
    if (numeric_rule && all_digits && id.size() > 1 && id[0] == '0')
      return fmt::format("leading zero in numeric identifier of {}", what);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return {};
}

}  // namespace

util::Result<SemVer> SemVer::parse(std::string_view text) {
  auto bad = [&](const std::string& why) {
    return util::fail(fmt::format("invalid semantic version {}: {}", util::quoted(text), why));
  };
  SemVer v;
  std::string_view rest = text;
  // The "+" has to be cut first because build metadata may itself hold hyphens: "1.2.3+a-b" has no
  // pre-release.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    if (auto e = check_identifiers(v.build, "build metadata", false); !e.empty()) return bad(e);
  }
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (auto e = check_identifiers(v.pre, "pre-release", true); !e.empty()) return bad(e);
  }
  size_t d1 = rest.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos)
    return bad("expected major.minor.patch");
  if (auto e = parse_number(rest.substr(0, d1), "major", v.major); !e.empty()) return bad(e);
  if (auto e = parse_number(rest.substr(d1 + 1, d2 - d1 - 1), "minor", v.minor); !e.empty()) return bad(e);
  if (auto e = parse_number(rest.substr(d2 + 1), "patch", v.patch); !e.empty()) return bad(e);
  return v;
}

// Parsing refuses an empty part after "-" or "+", so an empty field means the sign was absent and
// parsed text comes back unchanged.
std::string SemVer::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

}  // namespace manifest
