/*
 * Decodes, checks, repairs, quotes and trims UTF-8 text, and formats durations. Validation, lossy
 * conversion, quoting and trimming step through the bytes with one strict decoder, whose result 0
 * marks bytes that start no valid sequence. Lossy conversion and quoting then ask a second
 * function how many bad bytes to pass over, so both functions must keep the same lead and
 * second-byte ranges.
 */
#include "util/text.h"

#include <fmt/format.h>

namespace util {

// Gives 0 at the end of the text as well as for ill-formed bytes, and leaves out unwritten then,
// so a caller must test the result before using out.
size_t decode_utf8(std::string_view s, size_t i, char32_t& out) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const size_t n = s.size();
  if (i >= n) return 0;
  unsigned char c0 = b(i);
  if (c0 < 0x80) {
    out = c0;
    return 1;
  }
  auto cont = [&](size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 are left out because they could only encode values below 0x80, which take
  // one byte.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(i + 1)) return 0;
    out = (char32_t(c0 & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (i + 1 >= n) return 0;
    unsigned char c1 = b(i + 1);
    unsigned char lo = 0x80, hi = 0xBF;
    // After E0 a second byte below A0 would encode a value under U+0800, which fits in two bytes.
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
    if (c1 < lo || c1 > hi) return 0;
    if (!cont(i + 2)) return 0;
    // The lead byte gives 4 bits and the others 6 each: E2 82 AC becomes 0x2000 | 0x80 | 0x2C,
    // which is U+20AC.
    out = (char32_t(c0 & 0x0F) << 12) | (char32_t(c1 & 0x3F) << 6) | (b(i + 2) & 0x3F);
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (i + 1 >= n) return 0;
    unsigned char c1 = b(i + 1);
    unsigned char lo = 0x80, hi = 0xBF;
    // These two limits refuse values below U+10000, which need fewer bytes, and values above
    // U+10FFFF.
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
    if (c1 < lo || c1 > hi) return 0;
    if (!cont(i + 2) || !cont(i + 3)) return 0;
    out = (char32_t(c0 & 0x07) << 18) | (char32_t(c1 & 0x3F) << 12) | (char32_t(b(i + 2) & 0x3F) << 6) |
          (b(i + 3) & 0x3F);
    return 4;
  }
  return 0;
}

// Length of the maximal prefix of an ill-formed sequence at i (at least 1), following
// the "maximal subpart" rule so that lossy decoding matches common practice.
static size_t invalid_len(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) need = 1;
  else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t k = i + 1;
  // A second byte outside the lead's range is not part of the bad run and is examined afresh: E0
  // 80 gives 1, while E2 82 followed by "A" gives 2.
  if (k >= s.size() || b(k) < lo || b(k) > hi) return 1;
  ++k;
  for (size_t j = 1; j < need; ++j, ++k) {
    if (k >= s.size() || (b(k) & 0xC0) != 0x80) break;
  }
  return k - i;
}

// Takes the length from the size of the value and expects a Unicode scalar value: U+00E9 is below
// 0x800 and becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool starts_with_ascii_ci(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    const char c = text[i];
    // Only text is folded, so an upper-case letter in lower_prefix can never match.
    if (((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c) != lower_prefix[i]) return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  char32_t c;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t k = decode_utf8(s, i, c);
    if (k == 0) return false;
    i += k;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  char32_t c;
  while (i < s.size()) {
    size_t k = decode_utf8(s, i, c);
    if (k) {
      out.append(s.substr(i, k));
      i += k;
    } else {
      out += "\xEF\xBF\xBD";
      // The length is at least 1, so the loop moves on even over a lone stray byte.
      i += invalid_len(s, i);
    }
  }
  return out;
}

// Characters that are shown escaped in the quoted form: controls, line and paragraph
// separators, and invisible formatting and bidirectional controls.
static bool needs_escape(char32_t c) {
  if (c < 0x20 || c == 0x7F) return true;
  if (c >= 0x80 && c <= 0x9F) return true;
  if (c == 0xAD) return true;
  if (c >= 0x200B && c <= 0x200F) return true;
  if (c >= 0x2028 && c <= 0x202E) return true;
  if (c >= 0x2060 && c <= 0x2064) return true;
  if (c >= 0x2066 && c <= 0x2069) return true;
  if (c == 0xFEFF) return true;
  return false;
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  char32_t c;
  while (i < s.size()) {
    size_t k = decode_utf8(s, i, c);
    if (k == 0) {
      size_t bad = invalid_len(s, i);
      for (size_t j = 0; j < bad; ++j) out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i + j]));
      i += bad;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (needs_escape(c)) out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        else out.append(s.substr(i, k));
    }
    i += k;
  }
  out += '"';
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  char32_t c;
  while (i < s.size()) {
    size_t k = decode_utf8(s, i, c);
    if (k == 0 || !is_unicode_white_space(c)) break;
    i += k;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last code point (at most 4 bytes).
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t c;
    size_t k = decode_utf8(s, start, c);
    // The decoded length must reach exactly to end. For C2 A0 80 the step back lands on C2, but
    // the no-break space there takes only 2 of the 3 bytes, so the stray 80 stops the trim.
    if (k == 0 || start + k != end || !is_unicode_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string> split_nul_separated(std::string_view rest) {
  std::vector<std::string> fields;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    // Without a NUL, nul is npos and substr takes the whole remainder. Empty fields in the middle
    // are kept: "a", NUL, NUL, "b", NUL gives "a", "" and "b".
    fields.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return fields;
}

std::string format_secs(std::chrono::nanoseconds d) {
  // The cast drops the fraction: 1.9 seconds gives "1s".
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::string describe_wait(std::chrono::milliseconds wait) {
  // Zero counts as whole seconds and gives "0 s"; 1500 gives "1500 ms".
  if (wait.count() % 1000 == 0) return fmt::format("{} s", wait.count() / 1000);
  return fmt::format("{} ms", wait.count());
}

std::string format_duration_1dp(std::chrono::nanoseconds d) {
  // A negative duration is shown as zero, "0.0ns".
  const int64_t ns = d.count() < 0 ? 0 : d.count();
  if (ns >= 1'000'000'000) return fmt::format("{:.1f}s", static_cast<double>(ns) / 1e9);
  if (ns >= 1'000'000) return fmt::format("{:.1f}ms", static_cast<double>(ns) / 1e6);
  if (ns >= 1'000) return fmt::format("{:.1f}\xC2\xB5s", static_cast<double>(ns) / 1e3);
  return fmt::format("{:.1f}ns", static_cast<double>(ns));
}

}  // namespace util
