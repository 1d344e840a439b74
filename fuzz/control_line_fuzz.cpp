// Fuzzes the control channel's line decoder: requests and replies. Whatever decodes must
// be valid JSON, encode to one line, and decode back to the same message; the encoded
// line is its own canonical form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "control/protocol/messages.h"
#include "json/json.h"

namespace {

[[noreturn]] void fail_check(const char* what) {
  (void)what;
  __builtin_trap();
}

#define CHECK(cond)                 \
  do {                              \
    if (!(cond)) fail_check(#cond); \
  } while (false)

using control::protocol::Reply;
using control::protocol::Request;

void check_request(std::string_view text, bool json_ok) {
  auto request = control::protocol::decode_request(text);
  if (!request) {
    CHECK(!request.error().message().empty());
    return;
  }
  CHECK(json_ok);
  const std::string line = control::protocol::encode_request(*request);
  CHECK(line.find('\n') == std::string::npos);
  auto back = control::protocol::decode_request(line);
  CHECK(back);
  CHECK(*back == *request);
  CHECK(control::protocol::encode_request(*back) == line);
}

void check_reply(std::string_view text, bool json_ok) {
  auto reply = control::protocol::decode_reply(text);
  if (!reply) {
    CHECK(!reply.error().message().empty());
    return;
  }
  CHECK(json_ok);
  // Paths read from JSON text are always UTF-8, so a decoded reply always encodes.
  auto line = control::protocol::encode_reply(*reply);
  CHECK(line);
  CHECK(line->find('\n') == std::string::npos);
  auto back = control::protocol::decode_reply(*line);
  CHECK(back);
  CHECK(*back == *reply);
  auto again = control::protocol::encode_reply(*back);
  CHECK(again && *again == *line);
  if (const auto* status = reply->status()) {
    auto value = status->to_json();
    CHECK(value);
    CHECK(json::parse(json::to_sorted(*value)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool json_ok = static_cast<bool>(json::parse(text));
  check_request(text, json_ok);
  check_reply(text, json_ok);
  return 0;
}
