// The requests and replies of the control channel and their JSON line forms.
//
// A connection carries one exchange: the client writes one request line; the app
// answers with any number of progress lines and then one final line (ok, err, status or
// update_check). A line is one compact JSON object and a line feed, which the sender
// appends.
//
// Encoding: the tag first ("cmd" for requests, "type" for replies), then the variant's
// fields in declaration order; every field present, an absent text as null. The status
// and update-check records' members follow "type" in the same object.
//
// Decoding (the same rules for requests, tag "cmd" and name "Request", and replies,
// tag "type" and name "Reply"):
//   1. syntax errors of the JSON reader, positioned ("EOF while parsing a value at line
//      1 column 0", ...); at most 128 nested arrays and objects;
//   2. a value that is neither an object nor an array: "invalid type: {found}, expected
//      internally tagged enum Request", positioned just past the value;
//   3. the tag, checked as soon as it is met, in any position: a second tag key
//      "duplicate field `cmd`" (just past that key); a value that is not a string
//      "invalid type: {found}, expected variant identifier", an unknown name "unknown
//      variant `{name}`, expected one of `open`, …" (both just past the value); no tag
//      "missing field `cmd`" (just past the closing brace);
//   4. the variant's fields from the other members, without position: "missing field
//      `backend`", "duplicate field `backend`", value failures; other keys are ignored;
//   5. text after the value: "trailing characters at line L column C".
// In place of the object an array is read: the tag's value first, then the fields in
// declaration order. Too few: "invalid length {n}, expected struct variant
// Request::SetBackend with 1 element"; too many: "invalid length {n}, expected {m}
// elements in sequence" ({n} counted after the tag, "1 element" for one field).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "control/protocol/records.h"
#include "settings/enums.h"
#include "util/error.h"

namespace control::protocol {

// What an err reply says about the failure: busy, the operation guard was held by
// another operation and nothing was done; failed, every other failure; exiting, the app
// has begun to exit and did not act on a request that would show it (the client starts
// the app again once that exit has ended).
enum class ErrCode { Busy, Failed, Exiting };

// "busy", "failed", "exiting"
std::string_view json_name(ErrCode code);

// A request, tag "cmd".
class Request {
 public:
  struct Open {  // "open"
    friend bool operator==(const Open&, const Open&) = default;
  };
  struct GetBackend {  // "get_backend"
    friend bool operator==(const GetBackend&, const GetBackend&) = default;
  };
  struct SetBackend {  // "set_backend", "backend": "vantor_stable" or "vantor_beta"
    settings::Backend backend;
    friend bool operator==(const SetBackend&, const SetBackend&) = default;
  };
  struct GetChannel {  // "get_channel"
    friend bool operator==(const GetChannel&, const GetChannel&) = default;
  };
  struct SetChannel {  // "set_channel", "channel": "stable", "beta" or "dev"
    settings::ReleaseChannel channel;
    friend bool operator==(const SetChannel&, const SetChannel&) = default;
  };
  struct GetStartup {  // "get_startup"
    friend bool operator==(const GetStartup&, const GetStartup&) = default;
  };
  struct SetStartup {  // "set_startup", "enable": true turns launch at login on
    bool enable;
    friend bool operator==(const SetStartup&, const SetStartup&) = default;
  };
  struct Update {  // "update"
    friend bool operator==(const Update&, const Update&) = default;
  };
  struct CheckUpdate {  // "check_update"
    friend bool operator==(const CheckUpdate&, const CheckUpdate&) = default;
  };
  struct Restart {  // "restart"
    friend bool operator==(const Restart&, const Restart&) = default;
  };
  struct Quit {  // "quit"
    friend bool operator==(const Quit&, const Quit&) = default;
  };
  struct Status {  // "status"
    friend bool operator==(const Status&, const Status&) = default;
  };

  using Value = std::variant<Open, GetBackend, SetBackend, GetChannel, SetChannel, GetStartup, SetStartup, Update,
                             CheckUpdate, Restart, Quit, Status>;

  template <class T>
    requires std::is_constructible_v<Value, T&&>
  Request(T&& v) : value_(std::forward<T>(v)) {}

  const Value& value() const { return value_; }

  friend bool operator==(const Request&, const Request&) = default;

 private:
  Value value_;
};

// A reply, tag "type". Move-only: the status and update-check variants own their record.
class Reply {
 public:
  struct Ok {  // "ok": final, success
    std::string message;
    friend bool operator==(const Ok&, const Ok&) = default;
  };
  struct Err {  // "err": final, failure
    std::string message;
    ErrCode code = ErrCode::Failed;
    friend bool operator==(const Err&, const Err&) = default;
  };
  struct Progress {  // "progress": before the final reply
    std::string step;
    std::string detail;
    friend bool operator==(const Progress&, const Progress&) = default;
  };
  // "status" and "update_check" hold their record; the pointer is never null in a reply
  // that has not been moved from.
  using Value = std::variant<Ok, Err, Progress, std::unique_ptr<StatusReply>, std::unique_ptr<UpdateCheckReply>>;

  Reply(Ok v) : value_(std::move(v)) {}
  Reply(Err v) : value_(std::move(v)) {}
  Reply(Progress v) : value_(std::move(v)) {}
  Reply(StatusReply v) : value_(std::make_unique<StatusReply>(std::move(v))) {}
  Reply(UpdateCheckReply v) : value_(std::make_unique<UpdateCheckReply>(std::move(v))) {}

  // The Ok variant with a copy of the text.
  static Reply ok(std::string_view message);
  // The Err variant with a copy of the text and the code failed.
  static Reply failed(std::string_view message);

  const Value& value() const { return value_; }
  // The record of a status or update-check reply, or nullptr for another variant.
  const StatusReply* status() const;
  const UpdateCheckReply* update_check() const;

  // Same variant and equal contents (records compared by value).
  friend bool operator==(const Reply& a, const Reply& b);

 private:
  Value value_;
};

// The compact JSON text of a request, without line feed. Never fails.
std::string encode_request(const Request& request);
// The compact JSON text of a reply, without line feed. Fails only for a status record
// whose config_dir or logs_dir is not UTF-8: "path contains invalid UTF-8 characters".
util::Result<std::string> encode_reply(const Reply& reply);

// Decoding by the rules above. The caller trims the line first.
util::Result<Request> decode_request(std::string_view text);
util::Result<Reply> decode_reply(std::string_view text);

}  // namespace control::protocol
