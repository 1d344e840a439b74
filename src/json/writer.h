// Writing JSON text. Strings escape `"`, `\` and the control characters below 0x20
// (\n \r \t \b \f, the others as \u00xx in lower-case hex); every other character is
// written as raw UTF-8. A string holding bytes that are not UTF-8 is written with each
// invalid run replaced by U+FFFD, so the output is always valid JSON. Numbers: integers
// exactly; floats in their shortest round-trip form with ".0" added when the text
// would otherwise read back as an integer; non-finite floats as null.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"

namespace json {

// Compact: no white space, members in their stored order.
std::string to_compact(const Value& v);

// Compact, with the members of every object in ascending byte order of their keys
// (members with equal keys keep their stored order).
std::string to_sorted(const Value& v);

// Pretty: "{" or "[" alone, each member or element on its own line indented by two
// spaces per level (`"name": value`), a comma after all but the last, the closing
// bracket on its own line; empty containers as {} and []. No trailing line feed.
std::string to_pretty(const Value& v);

// Appends a string literal (quotes included).
void write_string(std::string& out, std::string_view s);
std::string quote_string(std::string_view s);

// Appends a number's text.
void write_number(std::string& out, const Number& n);

}  // namespace json
