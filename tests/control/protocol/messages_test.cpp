/*
 * Pins the wire text of the control protocol: which request and reply lines decode, the exact
 * error text when they don't, and the exact line a value encodes to. The two decode tables push
 * raw text through request_outcome or reply_outcome, which decode it and, on success, encode the
 * result again, so one string comparison covers both directions. The encode tests go the other
 * way: they start from typed values, compare the line, then decode it and compare with the
 * starting value. The tests share constants and helpers but no mutable state, so their order
 * doesn't matter.
 */
#include "control/protocol/messages.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace {

using control::protocol::ErrCode;
using control::protocol::Reply;
using control::protocol::Request;
using settings::Backend;
using settings::ReleaseChannel;

// Middle part of the error for an unknown `cmd`; the rows put the refused name before it and the
// position after it. The comparison is exact, so a request command that is added, renamed or moved
// in the decoder's list has to change here in the same way.
const std::string REQUEST_NAMES =
    "expected one of `open`, `get_backend`, `set_backend`, `get_channel`, `set_channel`, `get_startup`, "
    "`set_startup`, `update`, `check_update`, `restart`, `quit`, `status`";
// The same for an unknown `type` in a reply. The order counts here too, because the whole message
// is compared.
const std::string REPLY_NAMES = "expected one of `ok`, `err`, `progress`, `status`, `update_check`";

// "= <the decoded request encoded again>" or the error text.
std::string request_outcome(std::string_view text) {
  // Both the tag and the variant's own fields are decoded in this one call, so the error may or
  // may not carry a position, depending on which part failed.
  auto r = control::protocol::decode_request(text);
  if (!r) return r.error().message();
  // The "= " prefix keeps a successful decode apart from error text. Encoding again also shows
  // what was dropped or normalised: `{"json":true,"cmd":"status"}` comes back as `=
  // {"cmd":"status"}`.
  return "= " + control::protocol::encode_request(*r);
}

std::string reply_outcome(std::string_view text) {
  auto r = control::protocol::decode_reply(text);
  if (!r) return r.error().message();
  auto line = control::protocol::encode_reply(*r);
  // encode_reply returns a result that has to be checked, while encode_request hands back the
  // string itself. The separate label stops an encoding error from passing for a decoding error in
  // a table row.
  return line ? "= " + *line : "encode failed: " + line.error().message();
}

// One table row. `outcome` holds whatever the helper returns, either "= " and a line or an error
// text, so accepted and refused inputs can sit side by side.
struct Case {
  std::string text, outcome;
};

// Fixes which error wins when a line has several. Decoding stops at the first problem met from
// left to right: `{"cmd":5,"x":}` reports the bad tag at column 8, while `{"x":,"cmd":5}` reports
// the syntax error at column 6. Field errors come before the check for trailing text, so
// `{"cmd":"set_backend"} x` reports the missing field, but `{"cmd":"open"} x`, with no fields to
// fail, reports the `x` at column 16.
TEST(ControlRequestDecode, Table) {
  // Columns count from 1 and point at the last character read. A wrong tag that is an array or
  // object is read to its end first: in `{"cmd":["open"]}` the error sits at column 15, the
  // closing bracket. A repeated tag is refused at the end of its key, column 19, before its value
  // is seen. In the array form the lengths leave out the tag, so `["set_backend","vantor_beta",1]`
  // has length 2. Elements are decoded before the length is judged, which is why `"classic"`
  // followed by an extra 1 reports the unknown variant.
  const Case cases[] = {
      // Shape and syntax, positioned.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Request at line 1 column 1"},
      {"null", "invalid type: null, expected internally tagged enum Request at line 1 column 4"},
      {"\"status\"", "invalid type: string \"status\", expected internally tagged enum Request at line 1 column 8"},
      {R"("a\"b")", R"(invalid type: string "a\"b", expected internally tagged enum Request at line 1 column 6)"},
      {"{\"cmd\":\"open\"", "EOF while parsing an object at line 1 column 13"},
      {"{\"x\":,\"cmd\":5}", "expected value at line 1 column 6"},
      {"{\"cmd\":\"open\"} x", "trailing characters at line 1 column 16"},
      {"{\"cmd\":\"open\"}{\"cmd\":\"open\"}", "trailing characters at line 1 column 15"},
      {"{\"cmd\":\"open\"}\n", "= {\"cmd\":\"open\"}"},
      // The tag, checked as it is met.
      {"{}", "missing field `cmd` at line 1 column 2"},
      {"{\"x\":1}", "missing field `cmd` at line 1 column 7"},
      {"{\"cmd\":5}", "invalid type: integer `5`, expected variant identifier at line 1 column 8"},
      {"{\"cmd\":null}", "invalid type: null, expected variant identifier at line 1 column 11"},
      {"{\"cmd\":[\"open\"]}", "invalid type: sequence, expected variant identifier at line 1 column 15"},
      {"{\"cmd\":{\"open\":null}}", "invalid type: map, expected variant identifier at line 1 column 20"},
      {"{\"cmd\":\"Status\"}", "unknown variant `Status`, " + REQUEST_NAMES + " at line 1 column 15"},
      {R"({"cmd":"a\"b"})", "unknown variant `a\"b`, " + REQUEST_NAMES + " at line 1 column 13"},
      {"{\"cmd\":\"open\",\"cmd\":\"quit\"}", "duplicate field `cmd` at line 1 column 19"},
      {"{\"cmd\":\"open\",\"cmd\":\"open\"}", "duplicate field `cmd` at line 1 column 19"},
      {"{\"cmd\":5,\"x\":}", "invalid type: integer `5`, expected variant identifier at line 1 column 8"},
      {"{\n  \"cmd\": 7\n}", "invalid type: integer `7`, expected variant identifier at line 2 column 10"},
      {"{\"\\u0063md\":\"open\"}", "= {\"cmd\":\"open\"}"},
      {"{\"cmd\":\"\\u006fpen\"}", "= {\"cmd\":\"open\"}"},
      {"{\"CMD\":\"open\"}", "missing field `cmd` at line 1 column 14"},
      // Other members: set aside; a variant without fields ignores them all.
      {"{\"cmd\":\"status\",\"json\":true}", "= {\"cmd\":\"status\"}"},
      {"{\"json\":true,\"cmd\":\"status\"}", "= {\"cmd\":\"status\"}"},
      {"{\"cmd\":\"open\",\"x\":1,\"x\":[2,{}]}", "= {\"cmd\":\"open\"}"},
      {" \t{ \"cmd\" : \"quit\" } \r\n", "= {\"cmd\":\"quit\"}"},
      // Variant fields: no position.
      {"{\"backend\":\"vantor_beta\",\"cmd\":\"set_backend\"}", "= {\"cmd\":\"set_backend\",\"backend\":\"vantor_beta\"}"},
      {"{\"cmd\":\"set_backend\",\"x\":1,\"x\":2,\"backend\":\"vantor_stable\"}",
       "= {\"cmd\":\"set_backend\",\"backend\":\"vantor_stable\"}"},
      {"{\"cmd\":\"set_backend\"}", "missing field `backend`"},
      {"{\"cmd\":\"set_backend\"} x", "missing field `backend`"},
      {"{\"cmd\":\"set_backend\",\"backend\":\"vantor_beta\",\"backend\":\"vantor_beta\"}", "duplicate field `backend`"},
      {"{\"cmd\":\"set_backend\",\"backend\":\"vantor_beta\",\"backend\":5}", "duplicate field `backend`"},
      {"{\"cmd\":\"set_backend\",\"backend\":\"classic\"}",
       "unknown variant `classic`, expected `vantor_stable` or `vantor_beta`"},
      {"{\"cmd\":\"set_backend\",\"backend\":{\"vantor_beta\":{}}}",
       "= {\"cmd\":\"set_backend\",\"backend\":\"vantor_beta\"}"},
      {"{\"cmd\":\"set_channel\",\"channel\":\"Stable\"}",
       "unknown variant `Stable`, expected one of `stable`, `beta`, `dev`"},
      {"{\"cmd\":\"set_channel\",\"channel\":{\"beta\":null}}", "= {\"cmd\":\"set_channel\",\"channel\":\"beta\"}"},
      {"{\"cmd\":\"set_channel\",\"channel\":{\"beta\":1}}", "invalid type: integer `1`, expected unit"},
      {"{\"cmd\":\"set_channel\",\"channel\":{\"beta\":null,\"dev\":null}}",
       "invalid value: map, expected map with a single key"},
      {"{\"cmd\":\"set_channel\",\"channel\":{}}", "invalid value: map, expected map with a single key"},
      {"{\"cmd\":\"set_channel\",\"channel\":null}", "invalid type: null, expected string or map"},
      {"{\"cmd\":\"set_startup\",\"enable\":1}", "invalid type: integer `1`, expected a boolean"},
      {"{\"cmd\":\"set_startup\",\"enable\":\"true\"}", "invalid type: string \"true\", expected a boolean"},
      {"{\"cmd\":\"set_startup\",\"enable\":false}", "= {\"cmd\":\"set_startup\",\"enable\":false}"},
      // Array form.
      {"[\"set_backend\",\"vantor_beta\"]", "= {\"cmd\":\"set_backend\",\"backend\":\"vantor_beta\"}"},
      {"[\"set_backend\"]", "invalid length 0, expected struct variant Request::SetBackend with 1 element"},
      {"[\"set_channel\"]", "invalid length 0, expected struct variant Request::SetChannel with 1 element"},
      {"[\"set_startup\"]", "invalid length 0, expected struct variant Request::SetStartup with 1 element"},
      {"[\"set_backend\",\"vantor_beta\",1]", "invalid length 2, expected 1 element in sequence"},
      {"[\"set_backend\",\"classic\",1]", "unknown variant `classic`, expected `vantor_stable` or `vantor_beta`"},
      {"[\"set_startup\",true]", "= {\"cmd\":\"set_startup\",\"enable\":true}"},
      {"[\"open\"]", "= {\"cmd\":\"open\"}"},
      {"[\"open\",1]", "invalid length 1, expected 0 elements in sequence"},
      {"[\"open\",1,2]", "invalid length 2, expected 0 elements in sequence"},
      {"[]", "missing field `cmd` at line 1 column 2"},
      {"[5]", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {"[\"Status\"]", "unknown variant `Status`, " + REQUEST_NAMES + " at line 1 column 9"},
      {"[\"open\",]", "trailing comma at line 1 column 9"},
      {"[\"open\"", "EOF while parsing a list at line 1 column 7"},
  };
  // EXPECT_EQ lets the loop go on after a failing row, so one run shows all the mismatches. The
  // `{:?}` format prints the input with quotes and escapes, which makes tabs and newlines in it
  // visible.
  for (const auto& c : cases) EXPECT_EQ(request_outcome(c.text), c.outcome) << fmt::format("{:?}", c.text);
}

// Unclosed input far deeper than the limit has to end in an ordinary error, not in exhausted stack
// space. The limit is 128 open containers, and the error is raised at the opening character of the
// 129th.
TEST(ControlRequestDecode, DeepNestingFailsAtTheDepthLimit) {
  // A bracket is one character wide, so the 129th one is at column 129. Requests and replies must
  // give the same text.
  const std::string limit = "recursion limit exceeded at line 1 column 129";
  EXPECT_EQ(request_outcome(std::string(10000, '[')), limit);
  EXPECT_EQ(reply_outcome(std::string(10000, '[')), limit);
  std::string objects;
  for (int i = 0; i < 10000; ++i) objects += "{\"a\":";
  // A level of `{"a":` is five characters wide. 128 levels fill columns 1 to 640, and the next
  // brace, at column 641, is refused.
  EXPECT_EQ(request_outcome(objects), "recursion limit exceeded at line 1 column 641");
  // A set-aside member nested up to the limit is fine.
  std::string deep_member = "{\"cmd\":\"open\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  // The outer object counts as one level and the 127 arrays bring the total to exactly 128, the
  // deepest nesting accepted. One more bracket would fail although `x` is ignored, because skipped
  // members are still parsed.
  EXPECT_EQ(request_outcome(deep_member), "= {\"cmd\":\"open\"}");
}

// Replies follow the request rules with `type` as the tag. Once the tag is known, the remaining
// members are checked by the chosen variant and its errors have no position.
TEST(ControlReplyDecode, Table) {
  // Array elements follow the order in which the variant writes its fields: for `err` that is
  // message, then code. So `["err",5]` fails on the message before the short length is noticed,
  // while `["err","m"]` has a good message and reports length 1. For the status and update_check
  // records the length also leaves out the tag: `["status","1.1.3",true]` counts as 2.
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected internally tagged enum Reply at line 1 column 1"},
      {"{}", "missing field `type` at line 1 column 2"},
      {"[]", "missing field `type` at line 1 column 2"},
      {"{\"cmd\":\"open\"}", "missing field `type` at line 1 column 14"},
      {"{\"type\":\"Ok\"}", "unknown variant `Ok`, " + REPLY_NAMES + " at line 1 column 12"},
      {"{\"type\":true}", "invalid type: boolean `true`, expected variant identifier at line 1 column 12"},
      {"{\"type\":\"ok\",\"message\":\"m\",\"type\":\"ok\"}", "duplicate field `type` at line 1 column 33"},
      {"{\"type\":\"ok\",\"message\":\"quitting\"}", "= {\"type\":\"ok\",\"message\":\"quitting\"}"},
      {"{\"message\":\"quitting\",\"type\":\"ok\",\"extra\":null}", "= {\"type\":\"ok\",\"message\":\"quitting\"}"},
      {"{\"type\":\"ok\"}", "missing field `message`"},
      {"{\"type\":\"ok\",\"message\":null}", "invalid type: null, expected a string"},
      {"{\"type\":\"err\",\"message\":\"m\"}", "missing field `code`"},
      {"{\"type\":\"err\",\"code\":\"busy\"}", "missing field `message`"},
      {"{\"type\":\"err\",\"message\":\"m\",\"code\":\"nope\"}",
       "unknown variant `nope`, expected one of `busy`, `failed`, `exiting`"},
      {"{\"type\":\"err\",\"message\":\"m\",\"code\":\"Busy\"}",
       "unknown variant `Busy`, expected one of `busy`, `failed`, `exiting`"},
      {"{\"type\":\"err\",\"message\":\"m\",\"code\":5}", "invalid type: integer `5`, expected string or map"},
      {"{\"type\":\"err\",\"message\":\"m\",\"code\":{\"busy\":null}}",
       "= {\"type\":\"err\",\"message\":\"m\",\"code\":\"busy\"}"},
      {"{\"type\":\"err\",\"message\":\"m\",\"code\":\"busy\",\"code\":\"busy\"}", "duplicate field `code`"},
      {"{\"type\":\"err\",\"message\":5,\"code\":\"busy\"}", "invalid type: integer `5`, expected a string"},
      {"{\"type\":\"progress\",\"step\":\"s\",\"detail\":\"d\"}",
       "= {\"type\":\"progress\",\"step\":\"s\",\"detail\":\"d\"}"},
      {"{\"type\":\"progress\",\"step\":\"s\"}", "missing field `detail`"},
      {"{\"type\":\"progress\",\"detail\":[],\"step\":\"s\"}", "invalid type: sequence, expected a string"},
      // Array form.
      {"[\"err\",\"m\",\"busy\"]", "= {\"type\":\"err\",\"message\":\"m\",\"code\":\"busy\"}"},
      {"[\"err\",\"m\",\"busy\",\"x\"]", "invalid length 3, expected 2 elements in sequence"},
      {"[\"err\",\"m\"]", "invalid length 1, expected struct variant Reply::Err with 2 elements"},
      {"[\"err\",5]", "invalid type: integer `5`, expected a string"},
      {"[\"ok\"]", "invalid length 0, expected struct variant Reply::Ok with 1 element"},
      {"[\"ok\",\"a\",\"b\"]", "invalid length 2, expected 1 element in sequence"},
      {"[\"progress\",\"s\"]", "invalid length 1, expected struct variant Reply::Progress with 2 elements"},
      {"[\"Err\"]", "unknown variant `Err`, " + REPLY_NAMES + " at line 1 column 6"},
      // The records' own rules start once the tag is known.
      {"{\"type\":\"status\"}", "missing field `app_version`"},
      {"{\"type\":\"update_check\"}", "missing field `any_available`"},
      {"[\"status\",\"1.1.3\",true]", "invalid length 2, expected struct StatusReply with 11 elements"},
      {"[\"update_check\",false]", "invalid length 1, expected struct UpdateCheckReply with 4 elements"},
      {"[\"update_check\",false,[false,null,null,null],[false,null,null,null],[false,null,null,null],1]",
       "invalid length 5, expected 4 elements in sequence"},
      {"{\"type\":\"status\"} x", "missing field `app_version`"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_outcome(c.text), c.outcome) << fmt::format("{:?}", c.text);
}

// Holds a row for each command named in REQUEST_NAMES, with both values of the boolean and the
// backends and channels named in the decoder's messages. A new command needs a row here as well.
TEST(ControlEncode, RequestLines) {
  const std::pair<Request, std::string> cases[] = {
      {Request::Open{}, R"({"cmd":"open"})"},
      {Request::GetBackend{}, R"({"cmd":"get_backend"})"},
      {Request::SetBackend{Backend::VantorStable}, R"({"cmd":"set_backend","backend":"vantor_stable"})"},
      {Request::SetBackend{Backend::VantorBeta}, R"({"cmd":"set_backend","backend":"vantor_beta"})"},
      {Request::GetChannel{}, R"({"cmd":"get_channel"})"},
      {Request::SetChannel{ReleaseChannel::Stable}, R"({"cmd":"set_channel","channel":"stable"})"},
      {Request::SetChannel{ReleaseChannel::Beta}, R"({"cmd":"set_channel","channel":"beta"})"},
      {Request::SetChannel{ReleaseChannel::Dev}, R"({"cmd":"set_channel","channel":"dev"})"},
      {Request::GetStartup{}, R"({"cmd":"get_startup"})"},
      {Request::SetStartup{true}, R"({"cmd":"set_startup","enable":true})"},
      {Request::SetStartup{false}, R"({"cmd":"set_startup","enable":false})"},
      {Request::Update{}, R"({"cmd":"update"})"},
      {Request::CheckUpdate{}, R"({"cmd":"check_update"})"},
      {Request::Restart{}, R"({"cmd":"restart"})"},
      {Request::Quit{}, R"({"cmd":"quit"})"},
      {Request::Status{}, R"({"cmd":"status"})"},
  };
  for (const auto& [request, line] : cases) {
    // Compared as plain text, so member order, with `cmd` first, and the absence of spaces are
    // part of what is pinned.
    EXPECT_EQ(control::protocol::encode_request(request), line);
    auto back = control::protocol::decode_request(line);
    // ASSERT leaves the test at once, which keeps the dereference below from touching a failed
    // result. The streamed error() is evaluated only when the assertion fails.
    ASSERT_TRUE(back) << line << ": " << back.error().message();
    // Comparing typed values catches a decoder that accepts the line but picks another variant or
    // field value.
    EXPECT_EQ(*back, request) << line;
  }
}

TEST(ControlEncode, ReplyLines) {
  std::vector<std::pair<Reply, std::string>> cases;
  cases.emplace_back(Reply::ok("quitting"), R"({"type":"ok","message":"quitting"})");
  // Reply::failed takes just a message and fills in the code `failed`. The other codes are set by
  // building Reply::Err directly.
  cases.emplace_back(Reply::failed("x"), R"({"type":"err","message":"x","code":"failed"})");
  // Reply::Err is initialised with the message first and the code second, the same order as on the
  // wire.
  cases.emplace_back(Reply::Err{"another operation is in progress", ErrCode::Busy},
                     R"({"type":"err","message":"another operation is in progress","code":"busy"})");
  cases.emplace_back(Reply::Err{"the app is exiting", ErrCode::Exiting},
                     R"({"type":"err","message":"the app is exiting","code":"exiting"})");
  // The three bytes E2 80 A6 are the UTF-8 form of an ellipsis. The expected line is an ordinary
  // literal because a raw string would keep `\xE2` as four characters.
  cases.emplace_back(Reply::Progress{"install", "Installing\xE2\x80\xA6"},
                     "{\"type\":\"progress\",\"step\":\"install\",\"detail\":\"Installing\xE2\x80\xA6\"}");
  // Quotes, backslashes and controls are escaped; everything else stays raw UTF-8.
  cases.emplace_back(Reply::ok("say \"hi\" C:\\dir \x01\x1F\n\t\r\b\f caf\xC3\xA9 \xF0\x9F\x98\x80 /"),
                     "{\"type\":\"ok\",\"message\":\"say \\\"hi\\\" C:\\\\dir \\u0001\\u001f\\n\\t\\r\\b\\f "
                     "caf\xC3\xA9 \xF0\x9F\x98\x80 /\"}");
  // An empty message is still written and reads back as present. Leaving the member out would make
  // decoding fail with "missing field `message`".
  cases.emplace_back(Reply::ok(""), R"({"type":"ok","message":""})");
  for (const auto& [reply, line] : cases) {
    auto encoded = control::protocol::encode_reply(reply);
    // encode_reply can fail, so its result is tested before it is dereferenced.
    ASSERT_TRUE(encoded) << encoded.error().message();
    EXPECT_EQ(*encoded, line);
    auto back = control::protocol::decode_reply(line);
    ASSERT_TRUE(back) << line << ": " << back.error().message();
    // Decodes the expected literal, not the encoder's output, so reading is tested on its own even
    // where the two differ.
    EXPECT_TRUE(*back == reply) << line;
  }
}

TEST(ControlEncode, ConstructorsAndAccessors) {
  Reply ok = Reply::ok("done");
  // std::get throws when the variant holds another alternative, so the kind is asserted before the
  // message is read.
  ASSERT_TRUE(std::holds_alternative<Reply::Ok>(ok.value()));
  EXPECT_EQ(std::get<Reply::Ok>(ok.value()).message, "done");
  // The accessor reports a reply of another kind with a null pointer, so callers have to test it
  // before use.
  EXPECT_EQ(ok.status(), nullptr);
  Reply failed = Reply::failed("broken");
  ASSERT_TRUE(std::holds_alternative<Reply::Err>(failed.value()));
  EXPECT_EQ(std::get<Reply::Err>(failed.value()).code, ErrCode::Failed);
  EXPECT_FALSE(ok == failed);
  // Two replies of the same kind still differ when their messages do; comparing the alternative
  // alone would not be enough.
  EXPECT_FALSE(Reply::ok("a") == Reply::ok("b"));
  // json_name gives the bare word without JSON quotes. `exiting` is covered by the encoded line in
  // ReplyLines.
  EXPECT_EQ(control::protocol::json_name(ErrCode::Busy), "busy");
  EXPECT_EQ(control::protocol::json_name(ErrCode::Failed), "failed");
}

}  // namespace
