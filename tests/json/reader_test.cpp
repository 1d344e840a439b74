/*
 * Checks the JSON reader from two sides: whole-text parsing through json::parse, and the pull
 * interface of json::Reader, where the caller steps through objects and arrays itself. Most tests
 * are tables of input and expected result, and the expected error texts are compared in full,
 * wording and position included. The small tagged decoder turns each outcome, good or bad, into
 * one string, so that a table can hold both. Pull calls must alternate: next_key or next_element
 * first, then a read or skip of the value, and finish once the outer container is closed.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace {

// Gives a marker text for accepted input, so that a case which should fail shows up as a plain
// mismatch and error() is not called on a good result.
std::string parse_error(std::string_view text) {
  auto v = json::parse(text);
  if (v) return "(accepted)";
  return v.error().message();
}

TEST(JsonReader, SyntaxErrorTextsAndPositions) {
  struct Case {
    // A std::string rather than a C string, because the last case holds a NUL byte. Its explicit
    // length of 4 makes the NUL the fourth byte, refused as a trailing character.
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,2]\n\n  x", "trailing characters at line 3 column 3"},
      {"5 5", "trailing characters at line 1 column 3"},
      {"\"a\"\n}", "trailing characters at line 2 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,\n", "EOF while parsing a value at line 2 column 0"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[tru]", "invalid literal at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[\f]", "expected value at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // a byte-order mark is not white space
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"\xFF\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"ok\xC3\"", "invalid UTF-8 in string at line 1 column 4"},
      {"\"\xED\xA0\x80\"", "invalid UTF-8 in string at line 1 column 2"},  // a surrogate in UTF-8
      {std::string("[1]\0", 4), "trailing characters at line 1 column 4"},
  };
  // The {:?} format prints the input escaped, so control characters and broken UTF-8 stay readable
  // in a failure message.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << fmt::format("{:?}", c.text);
}

// The container that goes over the limit is the one reported: 128 levels pass, and the 129th
// opening bracket fails at its own column.
TEST(JsonReader, DepthLimitIs128NestedContainers) {
  std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(json::parse(ok));
  std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 129");

  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  // Each opening is 5 bytes, so the 129th brace is byte 128 * 5 + 1 = 641. The text is never
  // closed, yet the depth error wins because it is met before the end of input.
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 641");

  // Far deeper input fails the same way, without exhausting the stack.
  EXPECT_EQ(parse_error(std::string(100000, '[')), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonReader, ReadsValuesAndKeepsMemberOrderAndDuplicates) {
  auto v = json::parse(" {\"b\":[1,-2,3.5,true,false,null],\"a\":{\"x\":\"y\"},\"b\":\"again\"} \r\n\t");
  ASSERT_TRUE(v) << v.error().message();
  const auto& o = v->as_object();
  // Both "b" members are stored, giving three members for two distinct keys. find returns the
  // first match and find_last the last, so a caller chooses which duplicate counts.
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o.members()[0].key, "b");
  EXPECT_EQ(o.members()[1].key, "a");
  EXPECT_EQ(o.count("b"), 2u);
  EXPECT_TRUE(o.find("b")->is_array());
  EXPECT_EQ(o.find_last("b")->as_string(), "again");
  const auto& a = o.find("b")->as_array();
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a[0].as_number().as_u64(), 1u);
  EXPECT_EQ(a[1].as_number().as_i64(), -2);
  EXPECT_EQ(a[2].as_number().as_f64(), 3.5);
  EXPECT_TRUE(a[3].as_bool());
  EXPECT_FALSE(a[4].as_bool());
  EXPECT_TRUE(a[5].is_null());
  EXPECT_EQ(o.find("a")->as_object().find("x")->as_string(), "y");
}

TEST(JsonReader, UnescapesStrings) {
  struct Case {
    std::string text, value;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0063md")", "cmd"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud834\udd1e")", "\xF0\x9D\x84\x9E"},
      {R"("\u0000")", std::string("\0", 1)},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\"\x7F\"", "\x7F"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message();
    EXPECT_EQ(v->as_string(), c.value) << c.text;
  }
}

// The kind follows from sign and range. Integers without a minus that fit 64 bits are U64,
// negative ones that fit are I64, and the rest fall back to F64. One past either limit is
// therefore F64 although it has no fraction or exponent. "-0" is F64 too, as an integer could not
// keep its sign.
TEST(JsonReader, NumbersRememberHowTheyWereWritten) {
  using K = json::Number::Kind;
  struct Case {
    std::string text;
    K kind;
    // plain_unsigned is more than the absence of the other three flags: 18446744073709551616 has
    // none of them, but it does not fit U64 and so is not plain.
    bool minus, fraction, exponent, plain_unsigned;
  } cases[] = {
      {"8080", K::U64, false, false, false, true},
      {"0", K::U64, false, false, false, true},
      {"18446744073709551615", K::U64, false, false, false, true},
      {"8080.0", K::F64, false, true, false, false},
      {"8080.5", K::F64, false, true, false, false},
      {"8e3", K::F64, false, false, true, false},
      {"8.08E+3", K::F64, false, true, true, false},
      {"-1", K::I64, true, false, false, false},
      {"-9223372036854775808", K::I64, true, false, false, false},
      {"-9223372036854775809", K::F64, true, false, false, false},
      {"18446744073709551616", K::F64, false, false, false, false},
      {"-0.0", K::F64, true, true, false, false},
      {"-0", K::F64, true, false, false, false},
      {"1e-400", K::F64, false, false, true, false},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message();
    const auto& n = v->as_number();
    EXPECT_EQ(n.kind(), c.kind) << c.text;
    EXPECT_EQ(n.has_minus(), c.minus) << c.text;
    EXPECT_EQ(n.has_fraction(), c.fraction) << c.text;
    EXPECT_EQ(n.has_exponent(), c.exponent) << c.text;
    EXPECT_EQ(n.is_plain_unsigned(), c.plain_unsigned) << c.text;
  }
  EXPECT_EQ(json::parse("-9223372036854775808")->as_number().as_i64(), INT64_MIN);
  EXPECT_EQ(json::parse("18446744073709551615")->as_number().as_u64(), UINT64_MAX);
  // 2^64 is exactly representable as a double, so an exact comparison holds here.
  EXPECT_EQ(json::parse("18446744073709551616")->as_number().as_f64(), 18446744073709551616.0);
  // Underflow is accepted and becomes zero, whereas overflow such as 1e400 is refused as out of
  // range.
  EXPECT_EQ(json::parse("1e-400")->as_number().as_f64(), 0.0);
}

// The description is built from the stored value, not the source text: 6.052e3 is shown as 6052.0.
// Floats are spelled without an exponent and keep a ".0", unlike to_compact, which writes 1e20 as
// 1e+20. Strings are quoted and escaped again.
TEST(JsonReader, DescribesValuesForTypeErrors) {
  struct Case {
    std::string text, found;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"1.5", "floating point `1.5`"},
      {"6052.0", "floating point `6052.0`"},
      {"6.052e3", "floating point `6052.0`"},
      {"-0.0", "floating point `-0.0`"},
      {"1e20", "floating point `100000000000000000000.0`"},
      {"1e-7", "floating point `0.0000001`"},
      {"0.1", "floating point `0.1`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"\"Status\"", "string \"Status\""},
      {R"("a\"b\\c\n")", R"(string "a\"b\\c\n")"},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(json::describe(*v), c.found) << c.text;
  }
}

// A minimal decoder of a tagged message in the manner of the control protocol, built
// on the pull interface: the tag is checked as soon as it is met, everything else is
// set aside. It shows the positions the reader gives such a decoder.
std::string decode_tagged(std::string_view text) {
  json::Reader r(text);
  // peek reports the type without consuming the value, so the branch below can still read it whole
  // and describe it.
  auto t = r.peek();
  if (!t) return t.error().message();
  if (*t != json::Type::Object) {
    auto v = r.read_value();
    if (!v) return v.error().message();
    // error() adds the reader's current position. The value has been read by now, so "status" with
    // its quotes is reported at column 8, its last byte.
    return r.error(fmt::format("invalid type: {}, expected internally tagged enum Request", json::describe(*v)))
        .message();
  }
  if (auto st = r.begin_object(); !st) return st.error().message();
  std::optional<std::string> tag;
  json::Object rest;
  for (;;) {
    auto key = r.next_key();
    if (!key) return key.error().message();
    // An empty key means that the closing brace has been consumed. The missing-tag error for "{}"
    // therefore stands at column 2.
    if (!*key) break;
    if (**key == "cmd") {
      // Tested before the value is read, which puts the error at the closing quote of the second
      // key: column 19 for {"cmd":"open","cmd":"quit"}.
      if (tag) return r.error("duplicate field `cmd`").message();
      auto v = r.read_value();
      if (!v) return v.error().message();
      // Raised at once, so a syntax error later in the text is not reached: {"cmd":5,"x":} gives
      // the type error, while {"x":,"cmd":5} gives the syntax error.
      if (!v->is_string())
        return r.error(fmt::format("invalid type: {}, expected variant identifier", json::describe(*v))).message();
      if (v->as_string() != "open" && v->as_string() != "status")
        return r.error(fmt::format("unknown variant `{}`, expected `open` or `status`", v->as_string())).message();
      tag = v->as_string();
    } else {
      auto v = r.read_value();
      if (!v) return v.error().message();
      // push_back keeps repeated keys and their order, so both "json" members appear in the
      // result.
      rest.push_back(std::move(**key), std::move(*v));
    }
  }
  // Checked before finish, so a missing tag is reported ahead of any trailing characters.
  if (!tag) return r.error("missing field `cmd`").message();
  if (auto st = r.finish(); !st) return st.error().message();
  return "ok " + *tag + " " + json::to_compact(json::Value(std::move(rest)));
}

TEST(JsonReader, PullInterfaceGivesPositionsForTaggedDecoding) {
  struct Case {
    std::string text, result;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Request at line 1 column 1"},
      {"\"status\"", "invalid type: string \"status\", expected internally tagged enum Request at line 1 column 8"},
      {"{}", "missing field `cmd` at line 1 column 2"},
      {"{\"cmd\":5}", "invalid type: integer `5`, expected variant identifier at line 1 column 8"},
      {"{\"cmd\":\"Status\"}", "unknown variant `Status`, expected `open` or `status` at line 1 column 15"},
      {"{\"cmd\":\"open\",\"cmd\":\"quit\"}", "duplicate field `cmd` at line 1 column 19"},
      {"{\"cmd\" : \"open\", \"cmd\" :1}", "duplicate field `cmd` at line 1 column 22"},
      {"{\"cmd\":5,\"x\":}", "invalid type: integer `5`, expected variant identifier at line 1 column 8"},
      {"{\"x\":,\"cmd\":5}", "expected value at line 1 column 6"},
      {"{\"cmd\":\"open\"} x", "trailing characters at line 1 column 16"},
      {"{\"cmd\":\"open\"", "EOF while parsing an object at line 1 column 13"},
      {"{\"cmd\" \"open\"}", "expected `:` at line 1 column 8"},
      {"{\"\\u0063md\":\"open\"}", "ok open {}"},
      {"{\"json\":true,\"x\":[1],\"json\":false,\"cmd\":\"status\"}",
       "ok status {\"json\":true,\"x\":[1],\"json\":false}"},
      {"{\n  \"cmd\": 7\n}", "invalid type: integer `7`, expected variant identifier at line 2 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_tagged(c.text), c.result) << c.text;
}

TEST(JsonReader, PullInterfaceReadsArraysElementByElement) {
  json::Reader r(" [\"set_backend\", \"vantor_beta\" , {\"a\":[]} ] ");
  ASSERT_TRUE(r.begin_array());
  std::vector<json::Value> items;
  for (;;) {
    auto more = r.next_element();
    // Two layers: the result itself fails on a syntax error, and the bool inside it says whether
    // another element follows. False also means that the closing bracket has been consumed.
    ASSERT_TRUE(more) << more.error().message();
    if (!*more) break;
    auto v = r.read_value();
    ASSERT_TRUE(v) << v.error().message();
    items.push_back(std::move(*v));
  }
  EXPECT_TRUE(r.finish());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].as_string(), "vantor_beta");
  EXPECT_EQ(r.depth(), 0);

  json::Reader empty("[]");
  ASSERT_TRUE(empty.begin_array());
  EXPECT_EQ(empty.next_element().value(), false);
  EXPECT_EQ(empty.error("missing field `cmd`").message(), "missing field `cmd` at line 1 column 2");

  json::Reader unread("{\"a\":1,\"b\":2}");
  ASSERT_TRUE(unread.begin_object());
  ASSERT_EQ(unread.next_key().value(), "a");
  // Asking for the next key while a value is still unread is an error, placed at the end of the
  // key already returned: {"a" is 4 bytes.
  EXPECT_EQ(unread.next_key().error().message(), "member value not read at line 1 column 4");

  json::Reader bad("[1,]");
  ASSERT_TRUE(bad.begin_array());
  ASSERT_TRUE(bad.next_element().value());
  // Skipping a value counts as reading it, so next_element may go on to the comma and then refuse
  // the bracket after it.
  ASSERT_TRUE(bad.skip_value());
  EXPECT_EQ(bad.next_element().error().message(), "trailing comma at line 1 column 4");

  // Levels opened by begin_array and levels inside a skipped value share one limit. After 127
  // pulled levels the skipped [[]] adds two more, and its inner bracket is level 129.
  const std::string nested = std::string(127, '[') + "[[]]" + std::string(127, ']');
  json::Reader deep(nested);
  for (int i = 0; i < 127; ++i) {
    auto st = deep.begin_array();
    ASSERT_TRUE(st) << i << ": " << st.error().message();
    ASSERT_TRUE(deep.next_element().value());
  }
  EXPECT_EQ(deep.skip_value().error().message(), "recursion limit exceeded at line 1 column 129");
}

// The column counts the bytes between the last newline and the offset. In the first case the
// offset is the full 9 bytes, with 3 after the second newline, because the accented letter takes
// two. A carriage return does not start a line.
TEST(JsonReader, PositionCountsBytesFromTheLineStart) {
  EXPECT_EQ(json::position_of("ab\ncd\n\xC3\xA9x", 9), (json::Position{3, 3}));
  EXPECT_EQ(json::position_of("abc", 0), (json::Position{1, 0}));
  EXPECT_EQ(json::position_of("a\r\nb", 4), (json::Position{2, 1}));
}

}  // namespace
