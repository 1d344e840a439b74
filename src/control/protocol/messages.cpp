/*
 * Converts control-channel requests and replies to JSON text and back. Decoding has two stages:
 * read_tagged takes the whole value off the json::Reader into a Tagged, then request_from or
 * reply_from switches on the variant index and fills the fields from values already parsed.
 * Encoding goes the other way: begin_line writes the tag from the name table, std::visit appends
 * the fields, and the encoder closes the brace. The name tables, the std::variant alternatives and
 * the switch cases share one order, so a new variant must take the same position in each of them.
 */
#include "control/protocol/messages.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "control/protocol/fields.h"
#include "json/reader.h"
#include "json/writer.h"

namespace control::protocol {

namespace {

// Tag names in variant order.
constexpr std::array<std::string_view, 12> REQUEST_NAMES = {
    "open",        "get_backend", "set_backend", "get_channel", "set_channel", "get_startup",
    "set_startup", "update",      "check_update", "restart",    "quit",        "status"};
// Position is meaning here: "status" at index 3 is what reply_from handles as case 3 and what
// encode_reply writes for the fourth alternative of Reply::Value.
constexpr std::array<std::string_view, 5> REPLY_NAMES = {"ok", "err", "progress", "status", "update_check"};

// These checks compare counts only. Two names swapped within a table still compile, and both
// encoding and decoding would then pair them with the wrong variants.
static_assert(REQUEST_NAMES.size() == std::variant_size_v<Request::Value>);
static_assert(REPLY_NAMES.size() == std::variant_size_v<Reply::Value>);

// Holds views only, so the strings and the name table must outlive it; the two constants below
// point at literals and namespace-scope arrays.
struct TagForm {
  std::string_view key;   // "cmd" / "type"
  std::string_view name;  // "Request" / "Reply"
  std::span<const std::string_view> variants;
};

constexpr TagForm REQUEST_TAG{"cmd", "Request", REQUEST_NAMES};
constexpr TagForm REPLY_TAG{"type", "Reply", REPLY_NAMES};

// A message whose tag has been read: the variant's index and what remains of the value
// (the other members of an object, or the elements after the first of an array).
struct Tagged {
  size_t variant = 0;
  // Tells which of the two containers below was filled; the other stays empty.
  bool array_form = false;
  json::Object members;
  json::Array elements;
};

std::string unknown_variant_message(std::string_view value, std::span<const std::string_view> names) {
  std::string out = fmt::format("unknown variant `{}`, expected one of ", value);
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// Reads the tag's value, which the reader is at; failures are positioned just past it.
util::Result<size_t> read_tag_value(json::Reader& r, const TagForm& tag) {
  // The value is read whole before its type is checked, so the reader already stands past it when
  // r.error takes the position.
  auto v = r.read_value();
  if (!v) return tl::unexpected(std::move(v.error()));
  if (!v->is_string())
    return tl::unexpected(r.error(fmt::format("invalid type: {}, expected variant identifier", json::describe(*v))));
  // The match is exact and case-sensitive, and the result is the table position: "set_backend"
  // gives 2 with REQUEST_TAG.
  for (size_t i = 0; i < tag.variants.size(); ++i)
    if (tag.variants[i] == v->as_string()) return i;
  return tl::unexpected(r.error(unknown_variant_message(v->as_string(), tag.variants)));
}

// Steps 1 to 3 of decoding: the value's shape and its tag.
util::Result<Tagged> read_tagged(json::Reader& r, const TagForm& tag) {
  // Peeking picks the branch without consuming anything; each branch then reads the value from its
  // start.
  auto type = r.peek();
  if (!type) return tl::unexpected(std::move(type.error()));
  Tagged t;
  if (*type == json::Type::Object) {
    if (auto st = r.begin_object(); !st) return tl::unexpected(std::move(st.error()));
    bool have_tag = false;
    for (;;) {
      auto key = r.next_key();
      if (!key) return tl::unexpected(std::move(key.error()));
      // An empty key means the closing brace has been reached.
      if (!*key) break;
      // The tag is decoded as soon as it is met, so a bad tag is reported ahead of a syntax error
      // further on. Members before it are simply stored: {"enable":true,"cmd":"set_startup"} keeps
      // enable, then sets variant to 6.
      if (**key == tag.key) {
        if (have_tag) return tl::unexpected(r.error(fmt::format("duplicate field `{}`", tag.key)));
        auto index = read_tag_value(r, tag);
        if (!index) return tl::unexpected(std::move(index.error()));
        t.variant = *index;
        have_tag = true;
      } else {
        auto v = r.read_value();
        if (!v) return tl::unexpected(std::move(v.error()));
        // Repeated or unknown keys are not checked here, because which fields count depends on a
        // variant that may not be known yet.
        t.members.push_back(std::move(**key), std::move(*v));
      }
    }
    // Only the end of the object can prove the tag absent, since it may stand in any position.
    if (!have_tag) return tl::unexpected(r.error(fmt::format("missing field `{}`", tag.key)));
    return t;
  }
  if (*type == json::Type::Array) {
    t.array_form = true;
    if (auto st = r.begin_array(); !st) return tl::unexpected(std::move(st.error()));
    auto more = r.next_element();
    if (!more) return tl::unexpected(std::move(more.error()));
    // An empty array has no first element to hold the tag, so it fails with the same text as an
    // object without one.
    if (!*more) return tl::unexpected(r.error(fmt::format("missing field `{}`", tag.key)));
    auto index = read_tag_value(r, tag);
    if (!index) return tl::unexpected(std::move(index.error()));
    t.variant = *index;
    for (;;) {
      more = r.next_element();
      if (!more) return tl::unexpected(std::move(more.error()));
      if (!*more) break;
      auto v = r.read_value();
      if (!v) return tl::unexpected(std::move(v.error()));
      t.elements.push_back(std::move(*v));
    }
    return t;
  }
  // A scalar is still parsed in full: a syntax error in it wins over the type error, and
  // json::describe needs the value to name it.
  auto v = r.read_value();
  if (!v) return tl::unexpected(std::move(v.error()));
  return tl::unexpected(
      r.error(fmt::format("invalid type: {}, expected internally tagged enum {}", json::describe(*v), tag.name)));
}

// Step 4: the variant's fields from what remains. `variant` names it in the too-short
// message, e.g. "Request::SetBackend".
util::Status read_variant_fields(const Tagged& t, std::span<const fields::Field> list, std::string_view variant) {
  // t.elements no longer holds the tag, so lengths and positions count from the first field.
  if (t.array_form)
    return fields::from_elements(t.elements, list,
                                 fmt::format("struct variant {} with {}", variant, fields::elements(list.size())));
  return fields::from_members(t.members.members(), list);
}

// What remains of a tagged value, as the value a record reader takes.
json::Value remainder(Tagged&& t) {
  // The tag is already gone in both forms. ["status", ...] with eleven further elements becomes a
  // plain array of eleven, which is just what StatusReply::deserialize expects.
  if (t.array_form) return json::Value(std::move(t.elements));
  return json::Value(std::move(t.members));
}

// Serves the variants without fields, whose list is empty. A variant with fields needs its list
// bound to the very object that is returned, and `value` is a separate copy, so those variants are
// built in their own cases below.
template <class T>
util::Result<T> decode_fields(const Tagged& t, std::string_view variant, T value, std::span<const fields::Field> list) {
  if (auto st = read_variant_fields(t, list, variant); !st) return tl::unexpected(std::move(st.error()));
  return value;
}

// The case numbers are positions in REQUEST_NAMES; read_tag_value returns no index outside that
// table.
util::Result<Request> request_from(Tagged&& t) {
  using namespace fields;
  switch (t.variant) {
    case 0: return decode_fields<Request>(t, "Request::Open", Request::Open{}, {});
    case 1: return decode_fields<Request>(t, "Request::GetBackend", Request::GetBackend{}, {});
    case 2: {
      // The starting value is never seen by a caller: the field is marked required, so decoding
      // either overwrites it or fails.
      Request::SetBackend v{settings::Backend::VantorStable};
      // The list refers to v.backend and the read fills v in place, so v must be declared first
      // and returned only after the status check.
      const std::array<Field, 1> list{{{"backend", true, into(v.backend, settings::backend_from_json)}}};
      if (auto st = read_variant_fields(t, list, "Request::SetBackend"); !st)
        return tl::unexpected(std::move(st.error()));
      return Request(v);
    }
    case 3: return decode_fields<Request>(t, "Request::GetChannel", Request::GetChannel{}, {});
    case 4: {
      Request::SetChannel v{settings::ReleaseChannel::Stable};
      const std::array<Field, 1> list{{{"channel", true, into(v.channel, settings::release_channel_from_json)}}};
      if (auto st = read_variant_fields(t, list, "Request::SetChannel"); !st)
        return tl::unexpected(std::move(st.error()));
      return Request(v);
    }
    case 5: return decode_fields<Request>(t, "Request::GetStartup", Request::GetStartup{}, {});
    case 6: {
      Request::SetStartup v{false};
      const std::array<Field, 1> list{{{"enable", true, into(v.enable, read_bool)}}};
      if (auto st = read_variant_fields(t, list, "Request::SetStartup"); !st)
        return tl::unexpected(std::move(st.error()));
      return Request(v);
    }
    case 7: return decode_fields<Request>(t, "Request::Update", Request::Update{}, {});
    case 8: return decode_fields<Request>(t, "Request::CheckUpdate", Request::CheckUpdate{}, {});
    case 9: return decode_fields<Request>(t, "Request::Restart", Request::Restart{}, {});
    case 10: return decode_fields<Request>(t, "Request::Quit", Request::Quit{}, {});
    // Reached for index 11, "status", the one table position without a case of its own.
    default: return decode_fields<Request>(t, "Request::Status", Request::Status{}, {});
  }
}

// The inverse of json_name for ErrCode. Nothing ties the two together at compile time, so a new
// code has to be added to both and to the message below.
std::optional<ErrCode> err_code_named(std::string_view name) {
  if (name == "busy") return ErrCode::Busy;
  if (name == "failed") return ErrCode::Failed;
  if (name == "exiting") return ErrCode::Exiting;
  return std::nullopt;
}

std::string unknown_err_code_message(std::string_view name) {
  return fmt::format("unknown variant `{}`, expected one of `busy`, `failed`, `exiting`", name);
}

util::Result<ErrCode> read_err_code(const json::Value& v) {
  return settings::unit_enum_from_json<ErrCode>(v, &err_code_named, &unknown_err_code_message);
}

util::Result<Reply> reply_from(Tagged&& t) {
  using namespace fields;
  switch (t.variant) {
    case 0: {
      Reply::Ok v;
      const std::array<Field, 1> list{{{"message", true, into(v.message, read_string)}}};
      if (auto st = read_variant_fields(t, list, "Reply::Ok"); !st) return tl::unexpected(std::move(st.error()));
      return Reply(std::move(v));
    }
    case 1: {
      Reply::Err v;
      // List order is also the array order: ["err","disk full","failed"] puts the first text in
      // message and the second in code. The code is required, so its default in Reply::Err does
      // not stand in for a missing one.
      const std::array<Field, 2> list{{
          {"message", true, into(v.message, read_string)},
          {"code", true, into(v.code, read_err_code)},
      }};
      if (auto st = read_variant_fields(t, list, "Reply::Err"); !st) return tl::unexpected(std::move(st.error()));
      return Reply(std::move(v));
    }
    case 2: {
      Reply::Progress v;
      const std::array<Field, 2> list{{
          {"step", true, into(v.step, read_string)},
          {"detail", true, into(v.detail, read_string)},
      }};
      if (auto st = read_variant_fields(t, list, "Reply::Progress"); !st)
        return tl::unexpected(std::move(st.error()));
      return Reply(std::move(v));
    }
    case 3: {
      // The record reads itself, so its failures name "struct StatusReply" and not a Reply
      // variant. remainder moves the contents out of t, which must not be read afterwards.
      auto s = StatusReply::deserialize(remainder(std::move(t)));
      if (!s) return tl::unexpected(std::move(s.error()));
      return Reply(std::move(*s));
    }
    // Reached for index 4, "update_check".
    default: {
      auto u = UpdateCheckReply::deserialize(remainder(std::move(t)));
      if (!u) return tl::unexpected(std::move(u.error()));
      return Reply(std::move(*u));
    }
  }
}

// Leaves the object open for write_member and the caller's closing brace. The tag is copied
// without escaping, so it must be a plain literal such as "cmd"; the name goes through
// json::write_string.
void begin_line(std::string& out, std::string_view tag, std::string_view name) {
  out += "{\"";
  out += tag;
  out += "\":";
  json::write_string(out, name);
}

// The leading comma is right even for the first field, because begin_line has already written the
// tag member.
void write_member(std::string& out, std::string_view key) {
  out += ',';
  json::write_string(out, key);
  out += ':';
}

}  // namespace

std::string_view json_name(ErrCode code) {
  // Without a default label the compiler can warn when a new enumerator is not handled. Failed
  // shares the final return with values outside the enum.
  switch (code) {
    case ErrCode::Busy: return "busy";
    case ErrCode::Exiting: return "exiting";
    case ErrCode::Failed: break;
  }
  return "failed";
}

Reply Reply::ok(std::string_view message) { return Reply(Ok{std::string(message)}); }

Reply Reply::failed(std::string_view message) { return Reply(Err{std::string(message), ErrCode::Failed}); }

const StatusReply* Reply::status() const {
  // Two cases give nullptr: another variant is held, or the reply was moved from and its pointer
  // is empty.
  auto* p = std::get_if<std::unique_ptr<StatusReply>>(&value_);
  return p ? p->get() : nullptr;
}

const UpdateCheckReply* Reply::update_check() const {
  auto* p = std::get_if<std::unique_ptr<UpdateCheckReply>>(&value_);
  return p ? p->get() : nullptr;
}

bool operator==(const Reply& a, const Reply& b) {
  // Equal indexes are what let std::get in the visitor succeed; with different ones it would
  // throw.
  if (a.value_.index() != b.value_.index()) return false;
  return std::visit(
      [&b](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.value_);
        if constexpr (std::is_same_v<T, std::unique_ptr<StatusReply>> ||
                      std::is_same_v<T, std::unique_ptr<UpdateCheckReply>>) {
          // Comparing unique_ptrs compares addresses, so records are dereferenced. If either
          // pointer is empty, the replies are equal only when both are.
          if (!x || !y) return x == y;
          return *x == *y;
        } else {
          return x == y;
        }
      },
      a.value_);
}

std::string encode_request(const Request& request) {
  std::string out;
  begin_line(out, "cmd", REQUEST_NAMES[request.value().index()]);
  std::visit(
      [&out](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        // Variants without fields match no branch and add nothing, leaving just the tag:
        // {"cmd":"quit"}. SetStartup with enable true gives {"cmd":"set_startup","enable":true}.
        if constexpr (std::is_same_v<T, Request::SetBackend>) {
          write_member(out, "backend");
          json::write_string(out, settings::json_name(r.backend));
        } else if constexpr (std::is_same_v<T, Request::SetChannel>) {
          write_member(out, "channel");
          json::write_string(out, settings::json_name(r.channel));
        } else if constexpr (std::is_same_v<T, Request::SetStartup>) {
          write_member(out, "enable");
          out += r.enable ? "true" : "false";
        }
      },
      request.value());
  out += '}';
  return out;
}

util::Result<std::string> encode_reply(const Reply& reply) {
  std::string out;
  begin_line(out, "type", REPLY_NAMES[reply.value().index()]);
  util::Status st = std::visit(
      [&out](const auto& r) -> util::Status {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Reply::Ok>) {
          write_member(out, "message");
          json::write_string(out, r.message);
        } else if constexpr (std::is_same_v<T, Reply::Err>) {
          write_member(out, "message");
          json::write_string(out, r.message);
          write_member(out, "code");
          json::write_string(out, json_name(r.code));
        } else if constexpr (std::is_same_v<T, Reply::Progress>) {
          write_member(out, "step");
          json::write_string(out, r.step);
          write_member(out, "detail");
          json::write_string(out, r.detail);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<StatusReply>>) {
          // A moved-from reply has no record; it writes as the default record.
          return r ? r->serialize_members(out) : StatusReply{}.serialize_members(out);
        } else {
          // This branch is UpdateCheckReply, whose writer cannot fail; it shares the success
          // return below with the text variants.
          if (r) r->serialize_members(out);
          else UpdateCheckReply{}.serialize_members(out);
        }
        return {};
      },
      reply.value());
  // On failure the text built so far is dropped, so the caller never receives half a line.
  if (!st) return tl::unexpected(std::move(st.error()));
  out += '}';
  return out;
}

util::Result<Request> decode_request(std::string_view text) {
  json::Reader r(text);
  auto t = read_tagged(r, REQUEST_TAG);
  if (!t) return tl::unexpected(std::move(t.error()));
  auto request = request_from(std::move(*t));
  if (!request) return request;
  // Runs after the fields are decoded, which fixes the order of failures: {"cmd":"set_backend"} x
  // reports the missing field `backend`, not the trailing characters.
  if (auto st = r.finish(); !st) return tl::unexpected(std::move(st.error()));
  return request;
}

// Keeps the same order as decode_request: tag, fields, then trailing text.
util::Result<Reply> decode_reply(std::string_view text) {
  json::Reader r(text);
  auto t = read_tagged(r, REPLY_TAG);
  if (!t) return tl::unexpected(std::move(t.error()));
  auto reply = reply_from(std::move(*t));
  if (!reply) return reply;
  if (auto st = r.finish(); !st) return tl::unexpected(std::move(st.error()));
  return reply;
}

}  // namespace control::protocol
