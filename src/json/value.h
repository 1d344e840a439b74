// The JSON value: null, booleans, numbers that remember how they were written,
// UTF-8 strings, arrays, and objects that keep their members in order (duplicates
// included, so a reader of records can detect them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace json {

enum class Type { Null, Bool, Number, String, Array, Object };

// A JSON number. Integers written without fraction or exponent are kept exactly:
// as U64 when non-negative, as I64 when negative; an integer that fits neither, "-0",
// and every number with a fraction or an exponent, is an F64.
// The flags record how the number was written in the text it was read from (for
// numbers made in code: a minus sign for negative values, a fraction for F64).
class Number {
 public:
  enum class Kind { U64, I64, F64 };

  Number() = default;
  static Number from_u64(uint64_t v);
  static Number from_i64(int64_t v);  // U64 when v >= 0
  static Number from_f64(double v);
  // A number as read from text; the reader fills the written-form flags.
  static Number written(Kind kind, uint64_t u, int64_t i, double f, bool minus, bool fraction, bool exponent);

  Kind kind() const { return kind_; }
  bool is_u64() const { return kind_ == Kind::U64; }
  bool is_i64() const { return kind_ == Kind::I64; }
  bool is_f64() const { return kind_ == Kind::F64; }
  uint64_t as_u64() const { return u_; }  // meaningful for U64
  int64_t as_i64() const { return i_; }   // meaningful for I64
  double as_f64() const;                  // the value as a double, whatever the kind

  // How the number was written.
  bool has_minus() const { return minus_; }
  bool has_fraction() const { return fraction_; }
  bool has_exponent() const { return exponent_; }
  // Written as a bare run of digits: no sign, no fraction, no exponent, and in u64 range.
  bool is_plain_unsigned() const { return kind_ == Kind::U64 && !minus_ && !fraction_ && !exponent_; }

  // Same kind and value (the written-form flags are not compared).
  friend bool operator==(const Number& a, const Number& b);

 private:
  Kind kind_ = Kind::U64;
  uint64_t u_ = 0;
  int64_t i_ = 0;
  double f_ = 0.0;
  bool minus_ = false;
  bool fraction_ = false;
  bool exponent_ = false;
};

class Value;
struct Member;

// An object: members in the order they were read or added. Duplicate keys are kept
// as they were met; `find` gives the first, `find_last` the last.
class Object {
 public:
  Object() = default;
  Object(std::initializer_list<Member> members);

  std::vector<Member>& members() { return members_; }
  const std::vector<Member>& members() const { return members_; }
  size_t size() const;
  bool empty() const;

  // Appends a member (even when the key is present already).
  void push_back(std::string key, Value value);
  // Replaces the value of the first member with this key, or appends one.
  void set(std::string_view key, Value value);

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  const Value* find_last(std::string_view key) const;
  size_t count(std::string_view key) const;

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

using Array = std::vector<Value>;

class Value {
 public:
  // Constructors are defined below, once Member is complete.
  Value();  // null
  Value(std::nullptr_t);
  Value(bool b);
  Value(Number n);
  Value(int v);
  Value(int64_t v);
  Value(uint64_t v);
  Value(unsigned v);
  Value(double v);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_number() const { return type() == Type::Number; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Accessors; calling the wrong one throws std::bad_variant_access.
  bool as_bool() const { return std::get<bool>(v_); }
  const Number& as_number() const { return std::get<Number>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member& a, const Member& b) = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(Number n) : v_(n) {}
inline Value::Value(int v) : v_(Number::from_i64(v)) {}
inline Value::Value(int64_t v) : v_(Number::from_i64(v)) {}
inline Value::Value(uint64_t v) : v_(Number::from_u64(v)) {}
inline Value::Value(unsigned v) : v_(Number::from_u64(v)) {}
inline Value::Value(double v) : v_(Number::from_f64(v)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}

inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }

// How a value is named in "invalid type: {found}, expected ..." texts: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"text\"" (quoted
// form), "sequence", "map".
std::string describe(const Value& v);
std::string describe(const Number& n);

// A double in its shortest round-trip digits, positional (never an exponent), with
// ".0" added when no decimal point is written: 6052.0 -> "6052.0", 1e20 ->
// "100000000000000000000.0". Non-finite values: "NaN", "inf", "-inf".
std::string float_display(double v);

}  // namespace json
