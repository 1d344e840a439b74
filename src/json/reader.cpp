/*
 * Turns JSON text into values in a single forward pass, either whole through parse or step by step
 * through the pull calls. Both routes share the byte offset pos_ and the nesting count depth_, and
 * the recursive parse_ functions do the real work beneath read_value and skip_value. The pull
 * calls also keep after_, which records what was consumed last and so decides whether a colon, a
 * comma or a closing bracket may come next. Failures come back as error results, leaving pos_ and
 * depth_ as they stood, so reading is not meant to resume after one.
 */
#include "json/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "util/text.h"

namespace json {

namespace {

// Just the four bytes JSON counts as white space; std::isspace would also accept vertical tab and
// form feed.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is no hex digit, which parse_hex4 turns into an error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Position position_of(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  Position p;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = offset - line_start;
  return p;
}

util::Error Reader::error_at(std::string_view message, size_t offset) const {
  Position p = position_of(text_, offset);
  return util::Error(fmt::format("{} at line {} column {}", message, p.line, p.column));
}

util::Error Reader::error(std::string_view message) const { return error_at(message, pos_); }

// Counts the offending byte as consumed. If that byte is a line feed, as with a raw one inside a
// string, the reported point is column 0 of the following line.
util::Error Reader::error_past(std::string_view message) const {
  return error_at(message, std::min(pos_ + 1, text_.size()));
}

util::Error Reader::eof_error(std::string_view message) const { return error_at(message, text_.size()); }

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Consumes the colon after a key, when one is pending.
util::Status Reader::before_value() {
  if (after_ == After::Key) {
    skip_ws();
    if (pos_ >= text_.size()) return tl::unexpected(eof_error("EOF while parsing an object"));
    if (text_[pos_] != ':') return tl::unexpected(error_past("expected `:`"));
    ++pos_;
    after_ = After::Value;  // the colon is taken; a repeated peek must not look for it again
  }
  skip_ws();
  return {};
}

// Looks at the first byte only, so a type is no promise that the value is well formed: "nope"
// peeks as Null and fails once it is read.
util::Result<Type> Reader::peek() {
  if (auto st = before_value(); !st) return tl::unexpected(st.error());
  if (pos_ >= text_.size()) return tl::unexpected(eof_error("EOF while parsing a value"));
  switch (text_[pos_]) {
    case 'n': return Type::Null;
    case 't':
    case 'f': return Type::Bool;
    case '"': return Type::String;
    case '[': return Type::Array;
    case '{': return Type::Object;
    case '-': return Type::Number;
    default:
      if (is_digit(text_[pos_])) return Type::Number;
      return tl::unexpected(error_past("expected value"));
  }
}

// The nested parse functions never touch after_, so it is updated here once the whole value is
// consumed. What follows must then be a comma or a closing bracket, as after any other value.
util::Result<Value> Reader::read_value() {
  if (auto st = before_value(); !st) return tl::unexpected(st.error());
  auto v = parse_value(true);
  if (v) after_ = After::Value;
  return v;
}

// Runs the same parser with keep off, so a skipped value meets the same syntax, UTF-8 and depth
// checks without its arrays and objects being built.
util::Status Reader::skip_value() {
  if (auto st = before_value(); !st) return tl::unexpected(st.error());
  auto v = parse_value(false);
  if (!v) return tl::unexpected(v.error());
  after_ = After::Value;
  return {};
}

// The caller has already seen the opening bracket at pos_. The pull calls and the recursive parser
// share this count, so it also bounds the recursion: with 100 containers opened by begin_ calls,
// read_value can go 28 levels deeper. Each successful close must decrement depth_ once to match.
util::Status Reader::enter() {
  if (depth_ >= kMaxDepth) return tl::unexpected(error_past("recursion limit exceeded"));
  ++depth_;
  ++pos_;
  return {};
}

util::Status Reader::begin_object() {
  auto t = peek();
  if (!t) return tl::unexpected(t.error());
  if (*t != Type::Object) return tl::unexpected(error_past("expected `{`"));
  if (auto st = enter(); !st) return st;
  after_ = After::OpenObject;
  return {};
}

util::Status Reader::begin_array() {
  auto t = peek();
  if (!t) return tl::unexpected(t.error());
  if (*t != Type::Array) return tl::unexpected(error_past("expected `[`"));
  if (auto st = enter(); !st) return st;
  after_ = After::OpenArray;
  return {};
}

util::Result<std::optional<std::string>> Reader::next_key() {
  // A caller that skipped reading the previous member's value gets an error, not a
  // misreading of the value as a key.
  if (after_ == After::Key) return tl::unexpected(error("member value not read"));
  skip_ws();
  if (pos_ >= text_.size()) return tl::unexpected(eof_error("EOF while parsing an object"));
  char c = text_[pos_];
  // Right after '{' a key may come without a comma; in any other state a member has gone before,
  // so a comma or '}' is required.
  if (after_ == After::OpenObject) {
    if (c == '}') {
      ++pos_;
      --depth_;
      // The closed object now counts as a finished value of whatever encloses it, so the outer
      // next_key or next_element expects a separator next.
      after_ = After::Value;
      return std::optional<std::string>();
    }
  } else {
    if (c == '}') {
      ++pos_;
      --depth_;
      after_ = After::Value;
      return std::optional<std::string>();
    }
    if (c != ',') return tl::unexpected(error_past("expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return tl::unexpected(eof_error("EOF while parsing a value"));
    c = text_[pos_];
    // The comma is already consumed, so '}' here has to be refused explicitly; otherwise it would
    // be reported as a bad key.
    if (c == '}') return tl::unexpected(error_past("trailing comma"));
  }
  if (c != '"') return tl::unexpected(error_past("key must be a string"));
  auto key = parse_string();
  if (!key) return tl::unexpected(key.error());
  // From here before_value demands the colon, and next_key refuses to run until the value has been
  // read.
  after_ = After::Key;
  return std::optional<std::string>(std::move(*key));
}

util::Result<bool> Reader::next_element() {
  skip_ws();
  if (pos_ >= text_.size()) return tl::unexpected(eof_error("EOF while parsing a list"));
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    after_ = After::Value;
    return false;
  }
  // The first element has no comma before it. Moving to After::Value makes the following call ask
  // for one, while pos_ stays at the element for the caller to read.
  if (after_ == After::OpenArray) {
    after_ = After::Value;
    return true;
  }
  if (c != ',') return tl::unexpected(error_past("expected `,` or `]`"));
  ++pos_;
  skip_ws();
  if (pos_ >= text_.size()) return tl::unexpected(eof_error("EOF while parsing a value"));
  if (text_[pos_] == ']') return tl::unexpected(error_past("trailing comma"));
  return true;
}

util::Status Reader::finish() {
  skip_ws();
  if (pos_ < text_.size()) return tl::unexpected(error_past("trailing characters"));
  return {};
}

// Expects white space to be skipped already and dispatches on the first byte. With keep false a
// successful result carries no usable value, only the news that the text was valid.
util::Result<Value> Reader::parse_value(bool keep) {
  if (pos_ >= text_.size()) return tl::unexpected(eof_error("EOF while parsing a value"));
  switch (text_[pos_]) {
    case 'n':
      if (auto st = parse_literal("null"); !st) return tl::unexpected(st.error());
      return Value();
    case 't':
      if (auto st = parse_literal("true"); !st) return tl::unexpected(st.error());
      return Value(true);
    case 'f':
      if (auto st = parse_literal("false"); !st) return tl::unexpected(st.error());
      return Value(false);
    case '"': {
      auto s = parse_string();
      if (!s) return tl::unexpected(s.error());
      // The string was still decoded in full above, since that is how its escapes and UTF-8 are
      // checked.
      if (!keep) return Value();
      return Value(std::move(*s));
    }
    case '[': return parse_array(keep);
    case '{': return parse_object(keep);
    default: {
      char c = text_[pos_];
      if (c == '-' || is_digit(c)) {
        auto n = parse_number();
        if (!n) return tl::unexpected(n.error());
        return Value(*n);
      }
      return tl::unexpected(error_past("expected value"));
    }
  }
}

util::Result<Value> Reader::parse_array(bool keep) {
  if (auto st = enter(); !st) return tl::unexpected(st.error());
  Array items;
  skip_ws();
  if (pos_ >= text_.size()) return tl::unexpected(eof_error("EOF while parsing a list"));
  // An empty array skips the loop, so the trailing comma test inside it is reached only after a
  // real comma.
  if (text_[pos_] != ']') {
    for (;;) {
      auto v = parse_value(keep);
      if (!v) return v;
      if (keep) items.push_back(std::move(*v));
      skip_ws();
      if (pos_ >= text_.size()) return tl::unexpected(eof_error("EOF while parsing a list"));
      char c = text_[pos_];
      if (c == ']') break;
      if (c != ',') return tl::unexpected(error_past("expected `,` or `]`"));
      ++pos_;
      skip_ws();
      // When the text ends after the comma, as in "[1,", this test is passed over and parse_value
      // reports the end of input on the next turn.
      if (pos_ < text_.size() && text_[pos_] == ']') return tl::unexpected(error_past("trailing comma"));
    }
  }
  ++pos_;  // ']'
  --depth_;
  return keep ? Value(std::move(items)) : Value();
}

util::Result<Value> Reader::parse_object(bool keep) {
  if (auto st = enter(); !st) return tl::unexpected(st.error());
  Object obj;
  skip_ws();
  if (pos_ >= text_.size()) return tl::unexpected(eof_error("EOF while parsing an object"));
  if (text_[pos_] != '}') {
    for (;;) {
      // Matters after a comma: the first turn has had its end check above, but later turns arrive
      // here straight from skip_ws.
      if (pos_ >= text_.size()) return tl::unexpected(eof_error("EOF while parsing a value"));
      if (text_[pos_] != '"') return tl::unexpected(error_past("key must be a string"));
      auto key = parse_string();
      if (!key) return tl::unexpected(key.error());
      skip_ws();
      if (pos_ >= text_.size()) return tl::unexpected(eof_error("EOF while parsing an object"));
      if (text_[pos_] != ':') return tl::unexpected(error_past("expected `:`"));
      ++pos_;
      skip_ws();
      auto v = parse_value(keep);
      if (!v) return v;
      // No lookup for an existing key is made, so duplicates stay in the object in text order.
      if (keep) obj.push_back(std::move(*key), std::move(*v));
      skip_ws();
      if (pos_ >= text_.size()) return tl::unexpected(eof_error("EOF while parsing an object"));
      char c = text_[pos_];
      if (c == '}') break;
      if (c != ',') return tl::unexpected(error_past("expected `,` or `}`"));
      ++pos_;
      skip_ws();
      if (pos_ < text_.size() && text_[pos_] == '}') return tl::unexpected(error_past("trailing comma"));
    }
  }
  ++pos_;  // '}'
  --depth_;
  return keep ? Value(std::move(obj)) : Value();
}

// Compares byte by byte so that the error lands on the first mismatch: "nulx" fails at offset 3
// and is reported at column 4. What follows the word is left to the caller, so "nullx" fails in
// finish as trailing characters.
util::Status Reader::parse_literal(std::string_view word) {
  for (char w : word) {
    if (pos_ >= text_.size()) return tl::unexpected(eof_error("EOF while parsing a value"));
    if (text_[pos_] != w) return tl::unexpected(error_past("invalid literal"));
    ++pos_;
  }
  return {};
}

// Reads exactly four digits, most significant first, and leaves pos_ after them. For "00e9" v goes
// 0, 0, 14, 233. Surrogates are passed through for parse_string to pair up.
util::Result<unsigned> Reader::parse_hex4() {
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ >= text_.size()) return tl::unexpected(eof_error("EOF while parsing a string"));
    int h = hex_value(text_[pos_]);
    if (h < 0) return tl::unexpected(error_past("invalid escape"));
    v = v * 16 + static_cast<unsigned>(h);
    ++pos_;
  }
  return v;
}

util::Result<std::string> Reader::parse_string() {
  ++pos_;  // the opening quote
  std::string out;
  for (;;) {
    // Copy a run of plain ASCII at once.
    size_t run = pos_;
    // The run stops at a quote, a backslash, a control byte or a non-ASCII byte, each of which is
    // handled separately below. An empty run is fine and appends nothing.
    while (run < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    out.append(text_.substr(pos_, run - pos_));
    pos_ = run;
    if (pos_ >= text_.size()) return tl::unexpected(eof_error("EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) return tl::unexpected(error_past("control character (\\u0000-\\u001F) found while parsing a string"));
    if (c >= 0x80) {
      char32_t cp;
      // k is the length of the sequence in bytes, with 0 taken as malformed. The original bytes
      // are copied rather than encoded again from cp.
      size_t k = util::decode_utf8(text_, pos_, cp);
      if (k == 0) return tl::unexpected(error_past("invalid UTF-8 in string"));
      out.append(text_.substr(pos_, k));
      pos_ += k;
      continue;
    }
    // A backslash escape.
    ++pos_;
    if (pos_ >= text_.size()) return tl::unexpected(eof_error("EOF while parsing a string"));
    char e = text_[pos_];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        ++pos_;
        auto hi = parse_hex4();
        if (!hi) return tl::unexpected(hi.error());
        char32_t cp = *hi;
        // A trailing surrogate is legal only as the second half of a pair, which is consumed
        // below, so meeting one first is an error. pos_ is already past the four digits, hence
        // error_at and not error_past.
        if (cp >= 0xDC00 && cp <= 0xDFFF)
          return tl::unexpected(error_at("lone trailing surrogate in hex escape", pos_));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A leading surrogate must be followed by an escaped trailing one.
          if (pos_ >= text_.size() || (text_[pos_] == '\\' && pos_ + 1 >= text_.size()))
            return tl::unexpected(eof_error("EOF while parsing a string"));
          // The end check above guarantees that pos_ + 1 is in range whenever the byte at pos_ is
          // a backslash; for another byte the test stops before reading it.
          if (text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
            return tl::unexpected(error_at("lone leading surrogate in hex escape", pos_));
          pos_ += 2;
          auto lo = parse_hex4();
          if (!lo) return tl::unexpected(lo.error());
          if (*lo < 0xDC00 || *lo > 0xDFFF)
            return tl::unexpected(error_at("lone leading surrogate in hex escape", pos_));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
        }
        util::append_utf8(out, cp);
        continue;  // pos_ is already past the escape
      }
      default: return tl::unexpected(error_past("invalid escape"));
    }
    ++pos_;
  }
}

// Checks the JSON grammar by hand first, because std::from_chars accepts forms that JSON forbids,
// such as "01" or "1.". Only then is the token converted, as an exact integer if possible and
// otherwise as a double.
util::Result<Number> Reader::parse_number() {
  const size_t start = pos_;
  const size_t n = text_.size();
  bool minus = false, fraction = false, exponent = false;
  // JSON wants at least one digit after the minus sign, the decimal point and the exponent mark;
  // this tests for it without consuming it.
  auto need_digit = [&]() -> util::Status {
    if (pos_ >= n) return tl::unexpected(eof_error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return tl::unexpected(error_past("invalid number"));
    return {};
  };
  if (text_[pos_] == '-') {
    minus = true;
    ++pos_;
  }
  if (auto st = need_digit(); !st) return tl::unexpected(st.error());
  const size_t int_start = pos_;
  // A leading zero must stand alone, so "0" and "0.5" pass while "01" fails at the 1.
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < n && is_digit(text_[pos_])) return tl::unexpected(error_past("invalid number"));
  } else {
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  const size_t int_end = pos_;
  if (pos_ < n && text_[pos_] == '.') {
    fraction = true;
    ++pos_;
    if (auto st = need_digit(); !st) return tl::unexpected(st.error());
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  const size_t frac_end = pos_;
  long long exp_value = 0;
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    exponent = true;
    ++pos_;
    bool exp_minus = false;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) {
      exp_minus = text_[pos_] == '-';
      ++pos_;
    }
    if (auto st = need_digit(); !st) return tl::unexpected(st.error());
    while (pos_ < n && is_digit(text_[pos_])) {
      // Stops accumulating at a billion so that a very long exponent can't overflow, though its
      // digits are still consumed. The value stays below ten billion, far outside the range of a
      // double either way.
      if (exp_value < 1000000000) exp_value = exp_value * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (exp_minus) exp_value = -exp_value;
  }
  std::string_view token = text_.substr(start, pos_ - start);

  if (!fraction && !exponent) {
    // An integer: exact when it fits.
    uint64_t mag = 0;
    bool overflow = false;
    for (size_t i = int_start; i < int_end; ++i) {
      uint64_t d = static_cast<uint64_t>(text_[i] - '0');
      // Tests before multiplying, as unsigned arithmetic would wrap silently. With mag at
      // 1844674407370955161 a last digit of 5 still fits, giving UINT64_MAX, while 6 lowers the
      // limit to ...160 and counts as overflow.
      if (mag > (UINT64_MAX - d) / 10) {
        overflow = true;
        break;
      }
      mag = mag * 10 + d;
    }
    if (!overflow) {
      if (!minus) return Number::written(Number::Kind::U64, mag, 0, 0.0, false, false, false);
      // "-0" is no integer of either kind: it reads as the float -0.0.
      if (mag == 0) return Number::written(Number::Kind::F64, 0, 0, -0.0, true, false, false);
      if (mag <= static_cast<uint64_t>(INT64_MAX) + 1) {
        // The magnitude of INT64_MIN is one more than INT64_MAX, so it can't be converted to
        // int64_t and negated; that single case is given directly.
        int64_t v = mag == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
        return Number::written(Number::Kind::I64, 0, v, 0.0, true, false, false);
      }
    }
    // Too big for both: a float, below.
  }

  double value = 0.0;
  auto res = std::from_chars(token.data(), token.data() + token.size(), value);
  // The range error covers values both too large and too small, and the two are treated
  // differently: the first is refused, the second becomes zero.
  if (res.ec == std::errc::result_out_of_range || (res.ec == std::errc() && std::isinf(value))) {
    // Decide between overflow and underflow from the decimal exponent of the first
    // significant digit.
    long long first = -1;  // index of the first non-zero digit among the significand digits
    long long idx = 0;
    for (size_t i = int_start; i < frac_end; ++i) {
      if (text_[i] == '.') continue;
      if (text_[i] != '0') {
        first = idx;
        break;
      }
      ++idx;
    }
    const long long int_digits = static_cast<long long>(int_end - int_start);
    // For 0.001e-400 the first non-zero digit has index 3 and int_digits is 1, so the result is 1
    // - 1 - 3 - 400 = -403, an underflow. For 12e400 it is 2 - 1 - 0 + 400 = 401, an overflow.
    // Leading zeros thus don't mislead the decision.
    const long long magnitude = first < 0 ? -1 : (int_digits - 1 - first) + exp_value;
    if (first >= 0 && magnitude > 0) {
      return tl::unexpected(error_at("number out of range", start + token.size()));
    }
    // Underflow keeps the sign, so a tiny negative number reads as -0.0.
    value = minus ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || res.ptr != token.data() + token.size()) {
    return tl::unexpected(error_at("invalid number", start + token.size()));
  }
  // An integer too big for 64 bits also ends here, with F64 as its kind but both the fraction and
  // exponent flags false.
  return Number::written(Number::Kind::F64, 0, 0, value, minus, fraction, exponent);
}

util::Result<Value> parse(std::string_view text) {
  Reader r(text);
  auto v = r.read_value();
  if (!v) return v;
  // Without this check "1 2" would succeed as 1, since read_value stops at the end of the first
  // value.
  if (auto st = r.finish(); !st) return tl::unexpected(st.error());
  return v;
}

}  // namespace json
