/*
 * Checks the text that the JSON writers produce: string quoting, number formats, and the compact,
 * sorted and pretty layouts. The three layouts are run on one shared sample value, so their
 * expected texts differ only in member order and white space. Expected output is compared byte for
 * byte.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7F", "\"\x7F\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
      // Bytes that are not UTF-8 never reach the output as such.
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::quote_string(c.in), c.out) << c.out;
}

// An integral double keeps its ".0", so it reads back as a float and not as an integer. Infinity
// and NaN have no JSON form and become null. The smallest int64_t is written as a subtraction
// because its digits alone do not fit the type.
TEST(JsonWriter, WritesNumbers) {
  struct Case {
    json::Value v;
    std::string out;
  } cases[] = {
      {json::Value(0), "0"},
      {json::Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {json::Value(int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {json::Value(6052.0), "6052.0"},
      {json::Value(1.5), "1.5"},
      {json::Value(0.1), "0.1"},
      {json::Value(-0.0), "-0.0"},
      {json::Value(1e20), "1e+20"},
      {json::Value(1.7976931348623157e308), "1.7976931348623157e+308"},
      {json::Value(5e-324), "5e-324"},
      {json::Value(std::numeric_limits<double>::infinity()), "null"},
      {json::Value(std::nan("")), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_compact(c.v), c.out) << c.out;
}

// The keys are deliberately out of byte order at both levels, and an empty object and an empty
// array are included, so that each layout has something to show.
json::Value sample() {
  json::Object inner;
  inner.push_back("z", json::Value(1));
  inner.push_back("a", json::Value(json::Array{json::Value(true), json::Value(nullptr)}));
  json::Object o;
  o.push_back("type", json::Value("status"));
  o.push_back("b\xC3\xA9", json::Value(json::Object{}));
  o.push_back("app", json::Value(std::move(inner)));
  o.push_back("list", json::Value(json::Array{}));
  o.push_back("Z", json::Value("x"));
  return json::Value(std::move(o));
}

TEST(JsonWriter, CompactKeepsStoredOrder) {
  EXPECT_EQ(json::to_compact(sample()),
            "{\"type\":\"status\",\"b\xC3\xA9\":{},\"app\":{\"z\":1,\"a\":[true,null]},\"list\":[],\"Z\":\"x\"}");
  EXPECT_EQ(json::to_compact(json::Value("a\"b")), R"("a\"b")");
}

TEST(JsonWriter, SortedOrdersKeysByBytesAtEveryLevel) {
  // Bytes decide the order, so uppercase "Z" (0x5A) comes before "app". Array elements keep their
  // places.
  EXPECT_EQ(json::to_sorted(sample()),
            "{\"Z\":\"x\",\"app\":{\"a\":[true,null],\"z\":1},\"b\xC3\xA9\":{},\"list\":[],\"type\":\"status\"}");
  // A member added later takes its sorted place.
  json::Object o{{"port", json::Value(6052)}, {"app_version", json::Value("1.1.3")}};
  o.set("app_running", json::Value(true));
  // set replaces the value of an existing key, so the output has a single port, 8080; for the
  // absent app_running above it adds a member.
  o.set("port", json::Value(8080));
  EXPECT_EQ(json::to_sorted(json::Value(o)), R"({"app_running":true,"app_version":"1.1.3","port":8080})");
}

TEST(JsonWriter, PrettyIndentsByTwoSpacesWithoutTrailingNewline) {
  EXPECT_EQ(json::to_pretty(sample()),
            "{\n"
            "  \"type\": \"status\",\n"
            "  \"b\xC3\xA9\": {},\n"
            "  \"app\": {\n"
            "    \"z\": 1,\n"
            "    \"a\": [\n"
            "      true,\n"
            "      null\n"
            "    ]\n"
            "  },\n"
            "  \"list\": [],\n"
            "  \"Z\": \"x\"\n"
            "}");
  // Empty containers stay on one line, at the top level as well as inside the sample.
  EXPECT_EQ(json::to_pretty(json::Value(json::Object{})), "{}");
  EXPECT_EQ(json::to_pretty(json::Value(5)), "5");
}

}  // namespace
