// A strict pull reader over a JSON text (RFC 8259, no extensions), with byte positions.
//
// Errors are util::Error values whose message ends in " at line L column C": lines
// count from 1 and advance at each line feed; the column is the number of bytes from
// the start of that line to the point of failure. A syntax error found at a byte is
// reported just past that byte; the end of input is reported at the end of the text.
// Errors that a caller raises about a value it has read (`Reader::error`) are reported
// at the reader's current point, i.e. just past the last byte consumed.
//
// Fixed texts: "EOF while parsing a value", "trailing characters",
// "recursion limit exceeded" (more than 128 nested arrays and objects). The other
// syntax errors: "EOF while parsing a list", "EOF while parsing an object",
// "EOF while parsing a string", "expected value", "invalid literal", "invalid number",
// "number out of range", "expected `,` or `]`", "expected `,` or `}`", "expected `:`",
// "key must be a string", "trailing comma", "invalid escape",
// "lone leading surrogate in hex escape", "lone trailing surrogate in hex escape",
// "control character (\u0000-\u001F) found while parsing a string",
// "invalid UTF-8 in string"; begin_object / begin_array on another value:
// "expected `{`" / "expected `[`".
//
// Usage for a decoder that watches members as they come:
//   json::Reader r(text);
//   auto t = r.peek();                // the next value's type (or the EOF error)
//   r.begin_object();                 // consumes '{'
//   for (;;) {
//     auto key = r.next_key();        // Result<optional<string>>
//     if (!key) ...                   // a syntax error, positioned
//     if (!*key) break;               // the '}' has been consumed
//     r.read_value() / r.skip_value() / r.begin_object() ...   (each consumes ':' first)
//   }
//   r.finish();                       // only white space may follow
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "util/error.h"

namespace json {

inline constexpr int kMaxDepth = 128;

struct Position {
  size_t line = 1;
  size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// The line and column of a byte offset in a text.
Position position_of(std::string_view text, size_t offset);

class Reader {
 public:
  // The reader keeps a view of the text, which must outlive it.
  explicit Reader(std::string_view text) : text_(text) {}

  // The type of the next value, after white space (and, right after a key, the
  // colon). Consumes nothing else.
  util::Result<Type> peek();

  // Reads the next value whole.
  util::Result<Value> read_value();
  // Reads and discards the next value (still fully checked).
  util::Status skip_value();

  // Consumes the '{' of the next value, which must be an object.
  util::Status begin_object();
  // The next member's key (unescaped), leaving the reader just past the key's closing
  // quote; the colon is consumed by the next read of the member's value. At the end of
  // the object the '}' is consumed and nullopt is returned. After a key, the member's
  // value must be read (or skipped) before next_key is called again ("member value not
  // read" otherwise).
  util::Result<std::optional<std::string>> next_key();

  // Consumes the '[' of the next value, which must be an array.
  util::Status begin_array();
  // True when another element follows (read it next); false when the ']' has been
  // consumed.
  util::Result<bool> next_element();

  // Succeeds when only white space remains; else "trailing characters".
  util::Status finish();

  // An error at the current point: "{message} at line L column C".
  util::Error error(std::string_view message) const;
  Position position() const { return position_of(text_, pos_); }
  size_t offset() const { return pos_; }
  // Open arrays and objects.
  int depth() const { return depth_; }

 private:
  enum class After { Value, Key, OpenObject, OpenArray };

  util::Error error_at(std::string_view message, size_t offset) const;
  util::Error error_past(std::string_view message) const;  // past the byte at pos_
  util::Error eof_error(std::string_view message) const;
  void skip_ws();
  util::Status before_value();
  util::Status enter();
  util::Result<Value> parse_value(bool keep);
  util::Result<Value> parse_array(bool keep);
  util::Result<Value> parse_object(bool keep);
  util::Result<std::string> parse_string();
  util::Result<Number> parse_number();
  util::Status parse_literal(std::string_view word);
  util::Result<unsigned> parse_hex4();

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  // What was consumed last at the pull interface's level.
  After after_ = After::Value;
};

// Parses a whole text holding one JSON value (white space around it allowed).
util::Result<Value> parse(std::string_view text);

}  // namespace json
