// Text helpers shared by every module: the quoted and plain forms of texts and paths,
// UTF-8 checks and lossy decoding, Unicode white-space trimming, NUL-separated fields, and
// durations as text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Whether `text` begins with `lower_prefix`, ASCII letters of `text` compared without
// case (`lower_prefix` is given in lower case): header names, URL schemes.
bool starts_with_ascii_ci(std::string_view text, std::string_view lower_prefix);

// The bytes as UTF-8, each maximal invalid subsequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The quoted form: the text between double quotes, with `"` and `\` escaped, tab,
// carriage return and line feed as \t \r \n, other characters that cannot be printed
// as \u{hex} (lower-case hex), and each byte that is not valid UTF-8 as \xNN
// (upper-case hex).
std::string quoted(std::string_view bytes);
inline std::string quoted(const std::filesystem::path& p) { return quoted(std::string_view(p.native())); }
inline std::string quoted(const char* s) { return quoted(std::string_view(s)); }
inline std::string quoted(const std::string& s) { return quoted(std::string_view(s)); }

// The plain form of a path: its characters as they are, invalid UTF-8 replaced by U+FFFD.
inline std::string plain(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

// True for the code points of Unicode's White_Space property.
bool is_unicode_white_space(char32_t c);

// The text without leading and trailing Unicode white space. Invalid UTF-8 bytes are
// never white space and stop the trim where they stand.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The fields of a NUL-separated list such as /proc/PID/cmdline: a final NUL ends the last
// field and starts none; empty text gives no field.
std::vector<std::string> split_nul_separated(std::string_view text);

// A duration in whole seconds followed by "s": "60s".
std::string format_secs(std::chrono::nanoseconds d);

// A wait as the log lines about stops name it: "30 s" when it is whole seconds, else
// "250 ms".
std::string describe_wait(std::chrono::milliseconds wait);

// A duration with one decimal in the largest fitting unit: "12.3s", "850.0ms", "4.0µs", "12.0ns".
std::string format_duration_1dp(std::chrono::nanoseconds d);

// Decodes one UTF-8 code point at bytes[pos]. Returns the number of bytes consumed
// (1..4), or 0 when the bytes there do not start a valid sequence.
size_t decode_utf8(std::string_view bytes, size_t pos, char32_t& out);

// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t c);

}  // namespace util
