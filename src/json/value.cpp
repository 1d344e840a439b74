/*
 * Builds and compares JSON values and renders them for messages. Numbers are brought to one of
 * three kinds when made, and equality depends on that kind, so the factories and the comparison
 * must agree. Objects are plain vectors of members searched in order, which preserves text order
 * and duplicates at the cost of linear lookups. The describe functions put a value into words,
 * relying on float_display for doubles.
 */
#include "json/value.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <system_error>

#include "util/text.h"

namespace json {

Number Number::from_u64(uint64_t v) {
  Number n;
  n.kind_ = Kind::U64;
  n.u_ = v;
  return n;
}

// Non-negative values become U64, the kind the reader gives them, so a 5 made in code equals a 5
// read from text.
Number Number::from_i64(int64_t v) {
  if (v >= 0) return from_u64(static_cast<uint64_t>(v));
  Number n;
  n.kind_ = Kind::I64;
  n.i_ = v;
  n.minus_ = true;
  return n;
}

// signbit is used rather than v < 0 so that -0.0 also records its minus sign.
Number Number::from_f64(double v) {
  Number n;
  n.kind_ = Kind::F64;
  n.f_ = v;
  n.minus_ = std::signbit(v);
  n.fraction_ = true;
  return n;
}

Number Number::written(Kind kind, uint64_t u, int64_t i, double f, bool minus, bool fraction, bool exponent) {
  Number n;
  n.kind_ = kind;
  n.u_ = u;
  n.i_ = i;
  n.f_ = f;
  n.minus_ = minus;
  n.fraction_ = fraction;
  n.exponent_ = exponent;
  return n;
}

// Integers of large magnitude, beyond 2^53, may be rounded here.
double Number::as_f64() const {
  switch (kind_) {
    case Kind::U64: return static_cast<double>(u_);
    case Kind::I64: return static_cast<double>(i_);
    case Kind::F64: return f_;
  }
  return f_;
}

// Kinds are compared first, so the integer 1 and the float 1.0 differ. Floats follow the usual
// rules: 0.0 equals -0.0 and NaN doesn't equal itself.
bool operator==(const Number& a, const Number& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Number::Kind::U64: return a.u_ == b.u_;
    case Number::Kind::I64: return a.i_ == b.i_;
    case Number::Kind::F64: return a.f_ == b.f_;
  }
  return false;
}

Object::Object(std::initializer_list<Member> members) : members_(members) {}

void Object::push_back(std::string key, Value value) {
  members_.push_back(Member{std::move(key), std::move(value)});
}

// Later duplicates of the key are left alone, so find_last may still return an older value
// afterwards.
void Object::set(std::string_view key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return;
  }
  members_.push_back(Member{std::string(key), std::move(value)});
}

const Value* Object::find(std::string_view key) const {
  for (const auto& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

// The pointer leads into the member vector, so adding a member may invalidate it.
Value* Object::find(std::string_view key) {
  for (auto& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

const Value* Object::find_last(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

size_t Object::count(std::string_view key) const {
  size_t n = 0;
  for (const auto& m : members_)
    if (m.key == key) ++n;
  return n;
}

// Member order counts: two objects with the same members in a different order are unequal.
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

Value::Value(Array a) : v_(std::move(a)) {}
Value::Value(Object o) : v_(std::move(o)) {}

const Array& Value::as_array() const { return std::get<Array>(v_); }
Array& Value::as_array() { return std::get<Array>(v_); }
const Object& Value::as_object() const { return std::get<Object>(v_); }
Object& Value::as_object() { return std::get<Object>(v_); }

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

std::string float_display(double v) {
  // Non-finite values must leave early, since the layout below depends on finding digits and an
  // 'e'.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02", then laid out
  // positionally.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  // std::from_chars accepts a minus sign but not a plus, so "+02" would otherwise fail and leave
  // exp at 0.
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // The value is 0.d1d2d3... * 10^(exp+1); the decimal point goes after exp+1 digits.
  const int point = exp + 1;
  const int nd = static_cast<int>(digits.size());
  // For 0.00125 the digits are 125 and exp is -3, so point is -2 and two zeros go in before the
  // digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= nd) {
    // For 1e20 there is one digit and point is 21, so 20 zeros follow it. Zero has the digit 0 and
    // point 1, giving "0.0".
    out += digits;
    out.append(static_cast<size_t>(point - nd), '0');
    out += ".0";
  } else {
    // For 123.45 the digits are 12345 and point is 3, which splits them into 123 and 45.
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string describe(const Number& n) {
  switch (n.kind()) {
    case Number::Kind::U64: return fmt::format("integer `{}`", n.as_u64());
    case Number::Kind::I64: return fmt::format("integer `{}`", n.as_i64());
    // float_display keeps a decimal point in whole floats, so 5.0 isn't shown like the integer 5.
    case Number::Kind::F64: return fmt::format("floating point `{}`", float_display(n.as_f64()));
  }
  return {};
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Type::Null: return "null";
    case Type::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::Number: return describe(v.as_number());
    case Type::String: return "string " + util::quoted(v.as_string());
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return {};
}

}  // namespace json
