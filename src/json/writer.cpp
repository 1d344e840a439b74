/*
 * Turns a Value tree into text by recursion: write starts write_value at level 0, it picks a
 * writer by type, and the array and object writers call back into it one level deeper for each
 * child. All of them append to one string, so no partial results are joined. The style is passed
 * down unchanged and affects only line breaks, the blank after a colon and the member order;
 * strings and numbers look the same in every style.
 */
#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "util/text.h"

namespace json {

namespace {

enum class Style { Compact, Sorted, Pretty };

void write_value(std::string& out, const Value& v, Style style, int level);

void newline_indent(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<size_t>(level) * 2, ' ');
}

void write_array(std::string& out, const Array& a, Style style, int level) {
  out += '[';
  // Returns before the closing newline_indent, which would split an empty array over two lines in
  // Pretty style.
  if (a.empty()) {
    out += ']';
    return;
  }
  bool first = true;
  for (const auto& item : a) {
    if (!first) out += ',';
    first = false;
    if (style == Style::Pretty) newline_indent(out, level + 1);
    write_value(out, item, style, level + 1);
  }
  if (style == Style::Pretty) newline_indent(out, level);
  out += ']';
}

void write_object(std::string& out, const Object& o, Style style, int level) {
  out += '{';
  if (o.empty()) {
    out += '}';
    return;
  }
  std::vector<const Member*> members;
  members.reserve(o.size());
  for (const auto& m : o.members()) members.push_back(&m);
  if (style == Style::Sorted) {
    // Only the pointers move, so the object itself keeps its stored order. A key "Z" (0x5A) goes
    // before "a" (0x61).
    std::stable_sort(members.begin(), members.end(),
                     [](const Member* a, const Member* b) { return a->key < b->key; });
  }
  bool first = true;
  for (const Member* m : members) {
    if (!first) out += ',';
    first = false;
    if (style == Style::Pretty) newline_indent(out, level + 1);
    write_string(out, m->key);
    out += ':';
    if (style == Style::Pretty) out += ' ';
    write_value(out, m->value, style, level + 1);
  }
  if (style == Style::Pretty) newline_indent(out, level);
  out += '}';
}

void write_value(std::string& out, const Value& v, Style style, int level) {
  switch (v.type()) {
    case Type::Null: out += "null"; break;
    case Type::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Type::Number: write_number(out, v.as_number()); break;
    case Type::String: write_string(out, v.as_string()); break;
    case Type::Array: write_array(out, v.as_array(), style, level); break;
    case Type::Object: write_object(out, v.as_object(), style, level); break;
  }
}

std::string write(const Value& v, Style style) {
  std::string out;
  write_value(out, v, style, 0);
  return out;
}

void write_valid_string(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // With a signed char, the bytes of multi-byte characters (0x80 and up) would be negative, fall
    // below 0x20 and be escaped.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Unescaped bytes are copied in runs: for a"b the quote at index 1 flushes a, run becomes 2,
    // and the append after the loop writes b.
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(s.substr(run));
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  out += '"';
  if (util::is_valid_utf8(s)) write_valid_string(out, s);
  else write_valid_string(out, util::lossy_utf8(s));
  out += '"';
}

std::string quote_string(std::string_view s) {
  std::string out;
  write_string(out, s);
  return out;
}

void write_number(std::string& out, const Number& n) {
  // The longest 64-bit integer takes 20 characters and the longest shortest-form double 24, so
  // to_chars cannot run out of room and its error code is not read.
  char buf[64];
  switch (n.kind()) {
    case Number::Kind::U64: {
      auto r = std::to_chars(buf, buf + sizeof buf, n.as_u64());
      out.append(buf, r.ptr);
      return;
    }
    case Number::Kind::I64: {
      auto r = std::to_chars(buf, buf + sizeof buf, n.as_i64());
      out.append(buf, r.ptr);
      return;
    }
    case Number::Kind::F64: {
      double d = n.as_f64();
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
      out += text;
      // 3.0 is printed as 3 and becomes 3.0, while 1e+30 already reads back as a float and stays
      // as it is.
      if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
      return;
    }
  }
}

std::string to_compact(const Value& v) { return write(v, Style::Compact); }
std::string to_sorted(const Value& v) { return write(v, Style::Sorted); }
std::string to_pretty(const Value& v) { return write(v, Style::Pretty); }

}  // namespace json
