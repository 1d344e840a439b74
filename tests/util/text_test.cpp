/*
 * Checks the text helpers: quoting, UTF-8 repair, trimming, splitting at NUL, printing of
 * durations, and the error value that gathers context. Expected results are exact bytes, with
 * non-ASCII text written as hex escapes.
 */
#include "util/error.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

TEST(QuotedForm, EscapesAsSpecified) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("nul\0x", 5), "\"nul\\u{0}x\""},
      {"\x1b[1m", "\"\\u{1b}[1m\""},
      {"caf\xC3\xA9 \xE2\x80\xA6", "\"caf\xC3\xA9 \xE2\x80\xA6\""},
      {"bad\xFF\xFE", "\"bad\\xFF\\xFE\""},
      {"trunc\xE2\x80", "\"trunc\\xE2\\x80\""},
      {"\xE2\x80\xAE", "\"\\u{202e}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::quoted(c.in), c.out) << c.out;
}

TEST(LossyUtf8, ReplacesEachMaximalInvalidRun) {
  EXPECT_EQ(util::lossy_utf8("ok"), "ok");
  // The literal is split because b is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(util::lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated 3-byte sequence is one replacement, not two.
  EXPECT_EQ(util::lossy_utf8("a\xE2\x80" "b"), "a\xEF\xBF\xBD" "b");
  // Surrogates encoded in UTF-8 are invalid.
  EXPECT_FALSE(util::is_valid_utf8("\xED\xA0\x80"));
  EXPECT_FALSE(util::is_valid_utf8("\xC0\xAF"));
  EXPECT_TRUE(util::is_valid_utf8("\xF0\x9F\x98\x80"));
}

TEST(Trim, UsesUnicodeWhiteSpace) {
  EXPECT_EQ(util::trim(" \t\nx y\r\n"), "x y");
  EXPECT_EQ(util::trim("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8"), "x");  // NBSP, ideographic space, LS
  EXPECT_EQ(util::trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");          // zero-width space is not white space
  EXPECT_EQ(util::trim("   "), "");
  EXPECT_EQ(util::trim("x\xFF "), "x\xFF");
}

TEST(NulSeparated, AFinalNulEndsTheLastFieldAndStartsNone) {
  using V = std::vector<std::string>;
  // Of these seven bytes, the two NULs in a row give an empty field, while the last one only
  // closes "b c".
  const std::string both("a\0\0b c\0", 7);
  EXPECT_EQ(util::split_nul_separated(both), (V{"a", "", "b c"}));
  EXPECT_EQ(util::split_nul_separated(std::string_view("a\0b", 3)), (V{"a", "b"}));
  EXPECT_EQ(util::split_nul_separated(""), V{});
}

TEST(Durations, WholeSecondsAndOneDecimal) {
  EXPECT_EQ(util::format_secs(60s), "60s");
  EXPECT_EQ(util::format_secs(300s), "300s");
  // The unit is the largest one that gives at least 1, so 12345 ms becomes 12.3 s and 850 ms stays
  // in milliseconds.
  EXPECT_EQ(util::format_duration_1dp(12345ms), "12.3s");
  EXPECT_EQ(util::format_duration_1dp(850ms), "850.0ms");
  EXPECT_EQ(util::format_duration_1dp(4us), "4.0\xC2\xB5s");
  // The waits of the stops: whole seconds as such, anything else in milliseconds.
  EXPECT_EQ(util::describe_wait(30s), "30 s");
  EXPECT_EQ(util::describe_wait(3000ms), "3 s");
  EXPECT_EQ(util::describe_wait(250ms), "250 ms");
  EXPECT_EQ(util::describe_wait(1500ms), "1500 ms");
}

TEST(ErrorValue, OutermostAndChain) {
  // Each context call wraps what was there before, so the last one added is the outermost. Plain
  // {} prints that one, {:#} the whole chain.
  util::Error e = util::Error("inner").context("middle").context("outer");
  EXPECT_EQ(fmt::format("{}", e), "outer");
  EXPECT_EQ(fmt::format("{:#}", e), "outer: middle: inner");
  util::Result<int> r = util::fail("boom");
  r = util::with_context(std::move(r), "while testing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "while testing: boom");
  EXPECT_EQ(util::Error::from_errno(2).message(), "No such file or directory (os error 2)");
}
