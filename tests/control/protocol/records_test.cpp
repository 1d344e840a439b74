/*
 * Pins how the status and update-check records are written and read as reply lines, and how they
 * behave as standalone JSON values. Small helpers build reply lines from raw JSON fragments, so a
 * table row can drop, replace or repeat a single member of a good line. outcome() then decodes
 * that line and encodes it again, giving one string to compare. Other tests build records directly
 * and check encoding, conversion to JSON values and failure on paths that aren't UTF-8. The sample
 * builders and the constant lines describe the same data and have to be changed together.
 */
#include "control/protocol/records.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "control/protocol/messages.h"
#include "json/json.h"

namespace {

using control::protocol::ComponentUpdate;
using control::protocol::Reply;
using control::protocol::StatusReply;
using control::protocol::UpdateCheckReply;

// A status reply line built from members (key, raw JSON value) in the given order.
using Members = std::vector<std::pair<std::string, std::string>>;

// The values are raw JSON, so strings carry their own quotes while numbers, booleans and null
// don't. The order is the one the encoder writes, which lets an edited copy serve as input and as
// expected output.
const Members STATUS_MEMBERS = {
    {"app_version", "\"1.1.3\""},
    {"backend_running", "true"},
    {"backend_healthy", "false"},
    {"port", "6052"},
    {"korvane_version", "\"2.4.0\""},
    {"vantor_version", "null"},
    {"release_channel", "\"beta\""},
    {"backend", "\"vantor_stable\""},
    {"launch_at_startup", "true"},
    {"config_dir", "\"/home/u/korvane\""},
    {"logs_dir", "\"/home/u/.local/share/io.korvane.desktop/logs\""},
};

// Written out by hand as well as built from STATUS_MEMBERS, so that a mistake in object_line can't
// hide in both the input and the expectation. The first status test checks that the two agree.
const std::string STATUS_LINE =
    "{\"type\":\"status\",\"app_version\":\"1.1.3\",\"backend_running\":true,\"backend_healthy\":false,"
    "\"port\":6052,\"korvane_version\":\"2.4.0\",\"vantor_version\":null,\"release_channel\":\"beta\","
    "\"backend\":\"vantor_stable\",\"launch_at_startup\":true,\"config_dir\":\"/home/u/korvane\","
    "\"logs_dir\":\"/home/u/.local/share/io.korvane.desktop/logs\"}";

// Puts the tag first and then the members in the order given. Nothing is escaped or checked, which
// is what lets rows contain wrong types and repeated keys. For example, "status" with the one
// member port and "0" gives `{"type":"status","port":0}`, and an empty list gives
// `{"type":"status"}`. Doubled braces in the format string stand for single ones.
std::string object_line(std::string_view type, const Members& members) {
  std::string out = fmt::format("{{\"type\":\"{}\"", type);
  for (const auto& [k, v] : members) out += fmt::format(",\"{}\":{}", k, v);
  return out + "}";
}

// Works on its own copy, so the shared constant stays intact and calls can be nested. A key that
// isn't in the list is silently ignored, so a misspelt key leaves the line complete.
Members without(Members m, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) std::erase_if(m, [&](const auto& kv) { return kv.first == key; });
  return m;
}

// Replaces the value in place, keeping the member's position. It doesn't add a key that isn't
// there; plus() does that. The value is copied, not moved, because a list with repeated keys gets
// it more than once.
Members with(Members m, std::string_view key, std::string value) {
  for (auto& kv : m)
    if (kv.first == key) kv.second = value;
  return m;
}

// Appends without looking for an existing key. That is how the duplicate rows are made: adding
// "port" to STATUS_MEMBERS puts a second port at the end, after the valid first one.
Members plus(Members m, std::string key, std::string value) {
  m.emplace_back(std::move(key), std::move(value));
  return m;
}

// Errors come back as bare text and successes as "= " and the line encoded again, so a row can
// also show what normalising does, such as absent versions turning into null.
std::string outcome(const std::string& line) {
  auto r = control::protocol::decode_reply(line);
  if (!r) return r.error().message();
  auto back = control::protocol::encode_reply(*r);
  return back ? "= " + *back : "encode failed: " + back.error().message();
}

// The typed counterpart of STATUS_LINE. vantor_version is left unset on purpose of the data: the
// line has null there, so filling it in here would break the comparisons.
StatusReply sample_status() {
  StatusReply s;
  s.app_version = "1.1.3";
  s.backend_running = true;
  s.backend_healthy = false;
  s.port = 6052;
  s.korvane_version = "2.4.0";
  s.release_channel = settings::ReleaseChannel::Beta;
  s.backend = settings::Backend::VantorStable;
  s.launch_at_startup = true;
  s.config_dir = "/home/u/korvane";
  s.logs_dir = "/home/u/.local/share/io.korvane.desktop/logs";
  return s;
}

TEST(ControlStatusReply, WritesEveryMemberInDeclarationOrderAfterType) {
  auto line = control::protocol::encode_reply(Reply(sample_status()));
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, STATUS_LINE);
  // Ties the member list to the literal. The table rows below rely on this when they build their
  // expected output from STATUS_MEMBERS.
  EXPECT_EQ(object_line("status", STATUS_MEMBERS), STATUS_LINE);

  // Both versions absent: written as null, never left out.
  StatusReply s = sample_status();
  s.korvane_version.reset();
  s.vantor_version.reset();
  line = control::protocol::encode_reply(Reply(s));
  ASSERT_TRUE(line);
  // The search text holds both members and the comma after each, so it also shows that they stay
  // next to each other and that more members follow.
  EXPECT_NE(line->find("\"korvane_version\":null,\"vantor_version\":null,"), std::string::npos) << *line;
}

// Fixes the order of the checks as well as their texts. Values are checked as they are met and
// missing fields at the end, so a line without app_version but with the port "x" reports the port.
TEST(ControlStatusReply, ReadTable) {
  const std::string port_u16 = "expected u16";
  // The port rows sit on the edges of the number types. 65535 is the largest u16, so 65536 is an
  // integer out of range. 18446744073709551615 still fits an unsigned 64-bit integer, but one more
  // is read as floating point and gets the "invalid type" text instead. In the array row without
  // versions, "beta" lands in korvane_version and "vantor_stable" in vantor_version, so `true`
  // reaches release_channel and is refused there.
  const struct {
    std::string line, outcome;
  } cases[] = {
      {STATUS_LINE, "= " + STATUS_LINE},
      // Versions are optional: absent reads the same as null.
      {object_line("status", without(STATUS_MEMBERS, {"korvane_version", "vantor_version"})),
       "= " + object_line("status", with(with(STATUS_MEMBERS, "korvane_version", "null"), "vantor_version", "null"))},
      // Unknown members (the client's own, a later version's) are skipped and gone when written again.
      {object_line("status", plus(plus(STATUS_MEMBERS, "app_running", "true"), "future", "{\"x\":[1,{\"y\":null}]}")),
       "= " + STATUS_LINE},
      {object_line("status", plus(plus(STATUS_MEMBERS, "extra", "1"), "extra", "2")), "= " + STATUS_LINE},
      // Members in another order.
      {"{\"logs_dir\":\"/l\",\"type\":\"status\",\"config_dir\":\"/c\",\"launch_at_startup\":false,"
       "\"backend\":\"vantor_beta\",\"release_channel\":\"dev\",\"port\":0,\"backend_healthy\":true,"
       "\"backend_running\":true,\"app_version\":\"\"}",
       "= {\"type\":\"status\",\"app_version\":\"\",\"backend_running\":true,\"backend_healthy\":true,\"port\":0,"
       "\"korvane_version\":null,\"vantor_version\":null,\"release_channel\":\"dev\",\"backend\":\"vantor_beta\","
       "\"launch_at_startup\":false,\"config_dir\":\"/c\",\"logs_dir\":\"/l\"}"},
      // Missing fields are checked at the end, in declaration order.
      {object_line("status", without(STATUS_MEMBERS, {"port"})), "missing field `port`"},
      {object_line("status", without(STATUS_MEMBERS, {"app_version", "logs_dir"})), "missing field `app_version`"},
      {object_line("status", with(without(STATUS_MEMBERS, {"app_version"}), "port", "\"x\"")),
       "invalid type: string \"x\", expected u16"},
      // Duplicates fail at once, before the second value is looked at.
      {object_line("status", plus(STATUS_MEMBERS, "port", "6052")), "duplicate field `port`"},
      {object_line("status", plus(STATUS_MEMBERS, "port", "\"x\"")), "duplicate field `port`"},
      {object_line("status", plus(with(STATUS_MEMBERS, "port", "\"x\""), "port", "1")),
       "invalid type: string \"x\", expected u16"},
      {object_line("status", plus(STATUS_MEMBERS, "korvane_version", "null")), "duplicate field `korvane_version`"},
      // The port.
      {object_line("status", with(STATUS_MEMBERS, "port", "0")), "= " + object_line("status", with(STATUS_MEMBERS, "port", "0"))},
      {object_line("status", with(STATUS_MEMBERS, "port", "65535")),
       "= " + object_line("status", with(STATUS_MEMBERS, "port", "65535"))},
      {object_line("status", with(STATUS_MEMBERS, "port", "65536")), "invalid value: integer `65536`, " + port_u16},
      {object_line("status", with(STATUS_MEMBERS, "port", "-1")), "invalid value: integer `-1`, " + port_u16},
      {object_line("status", with(STATUS_MEMBERS, "port", "-9223372036854775808")),
       "invalid value: integer `-9223372036854775808`, " + port_u16},
      {object_line("status", with(STATUS_MEMBERS, "port", "18446744073709551615")),
       "invalid value: integer `18446744073709551615`, " + port_u16},
      {object_line("status", with(STATUS_MEMBERS, "port", "18446744073709551616")),
       "invalid type: floating point `18446744073709552000.0`, " + port_u16},
      {object_line("status", with(STATUS_MEMBERS, "port", "6052.0")), "invalid type: floating point `6052.0`, " + port_u16},
      {object_line("status", with(STATUS_MEMBERS, "port", "6.052e3")), "invalid type: floating point `6052.0`, " + port_u16},
      {object_line("status", with(STATUS_MEMBERS, "port", "\"6052\"")), "invalid type: string \"6052\", " + port_u16},
      {object_line("status", with(STATUS_MEMBERS, "port", "null")), "invalid type: null, " + port_u16},
      // Other value kinds.
      {object_line("status", with(STATUS_MEMBERS, "app_version", "null")), "invalid type: null, expected a string"},
      {object_line("status", with(STATUS_MEMBERS, "korvane_version", "5")), "invalid type: integer `5`, expected a string"},
      {object_line("status", with(STATUS_MEMBERS, "vantor_version", "[]")), "invalid type: sequence, expected a string"},
      {object_line("status", with(STATUS_MEMBERS, "backend_running", "\"yes\"")),
       "invalid type: string \"yes\", expected a boolean"},
      {object_line("status", with(STATUS_MEMBERS, "launch_at_startup", "0")),
       "invalid type: integer `0`, expected a boolean"},
      {object_line("status", with(STATUS_MEMBERS, "config_dir", "5")), "invalid type: integer `5`, expected path string"},
      {object_line("status", with(STATUS_MEMBERS, "logs_dir", "null")), "invalid type: null, expected path string"},
      {object_line("status", with(STATUS_MEMBERS, "logs_dir", "{}")), "invalid type: map, expected path string"},
      {object_line("status", with(STATUS_MEMBERS, "backend", "\"classic\"")),
       "unknown variant `classic`, expected `vantor_stable` or `vantor_beta`"},
      {object_line("status", with(STATUS_MEMBERS, "release_channel", "\"Stable\"")),
       "unknown variant `Stable`, expected one of `stable`, `beta`, `dev`"},
      {object_line("status", with(STATUS_MEMBERS, "release_channel", "{\"stable\":null}")),
       "= " + object_line("status", with(STATUS_MEMBERS, "release_channel", "\"stable\""))},
      // Array form: positional, every position required.
      {"[\"status\",\"1.1.3\",true,false,6052,\"2.4.0\",null,\"beta\",\"vantor_stable\",true,\"/home/u/korvane\","
       "\"/home/u/.local/share/io.korvane.desktop/logs\"]",
       "= " + STATUS_LINE},
      {"[\"status\",\"1.1.3\",true,false,6052,\"beta\",\"vantor_stable\",true,\"/c\",\"/l\"]",
       "invalid type: boolean `true`, expected string or map"},  // the versions' places are taken
      {"[\"status\",\"1.1.3\",true,false,6052,null,null,\"beta\",\"vantor_stable\",true,\"/c\"]",
       "invalid length 10, expected struct StatusReply with 11 elements"},
      {"[\"status\"]", "invalid length 0, expected struct StatusReply with 11 elements"},
      {"[\"status\",\"1.1.3\",true,false,6052,null,null,\"beta\",\"vantor_stable\",true,\"/c\",\"/l\",null]",
       "invalid length 12, expected 11 elements in sequence"},
      {"[\"status\",1]", "invalid type: integer `1`, expected a string"},
  };
  // The whole line is streamed because most rows are built by helpers, and the source alone
  // doesn't show the text that failed.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.line), c.outcome) << c.line;
}

TEST(ControlStatusReply, ReadsTheRecordsFields) {
  auto r = control::protocol::decode_reply(STATUS_LINE);
  ASSERT_TRUE(r) << r.error().message();
  // Asserted before the dereference below, since status() returns null for other kinds of reply.
  ASSERT_NE(r->status(), nullptr);
  // Also shows that the null for vantor_version is read as an empty optional, equal to the unset
  // one in the sample.
  EXPECT_EQ(*r->status(), sample_status());
  EXPECT_EQ(r->update_check(), nullptr);
}

// JSON text has to be UTF-8, and a path changed on the way would name another file or none. A path
// that can't be written exactly is therefore an error, while a damaged version string is still
// worth showing and is repaired.
TEST(ControlStatusReply, NonUtf8PathsCannotBeWritten) {
  // Pass 0 spoils config_dir and pass 1 logs_dir, starting from a fresh sample, so that one bad
  // path can't hide the other. The byte FF can't occur in valid UTF-8.
  for (int which = 0; which < 2; ++which) {
    StatusReply s = sample_status();
    (which == 0 ? s.config_dir : s.logs_dir) = std::filesystem::path("/home/u/k\xFFr");
    auto line = control::protocol::encode_reply(Reply(s));
    ASSERT_FALSE(line) << *line;
    EXPECT_EQ(line.error().message(), "path contains invalid UTF-8 characters");
    std::string out = "prefix";
    // serialize_members appends to the caller's string, and the paths come after nine valid
    // members. On failure those must not be left behind, or the caller would hold half an object
    // after its prefix.
    EXPECT_FALSE(s.serialize_members(out));
    EXPECT_EQ(out, "prefix");  // nothing of the line
    // The conversion to a JSON value has to refuse the same paths with the same text, as it is a
    // separate way out of the record.
    auto value = s.to_json();
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message(), "path contains invalid UTF-8 characters");
  }
  // Other texts are never a reason to fail: they are written lossily.
  StatusReply s = sample_status();
  s.app_version = "1.\xFF";
  auto line = control::protocol::encode_reply(Reply(s));
  ASSERT_TRUE(line);
  // EF BF BD is U+FFFD, the Unicode replacement character, which takes the place of the single bad
  // byte.
  EXPECT_NE(line->find("\"app_version\":\"1.\xEF\xBF\xBD\""), std::string::npos) << *line;
}

// The standalone value has no `type` member and sorts its keys, unlike the reply line, which keeps
// declaration order. A key that is a prefix of another comes first, so `backend` precedes
// `backend_healthy`.
TEST(ControlStatusReply, JsonValueListsKeysInByteOrder) {
  StatusReply s = sample_status();
  // The quotes and the space show that the path is stored as plain text and escaped when the value
  // is written.
  s.config_dir = "/c \"q\"";
  auto value = s.to_json();
  ASSERT_TRUE(value) << value.error().message();
  const std::string sorted =
      "{\"app_version\":\"1.1.3\",\"backend\":\"vantor_stable\",\"backend_healthy\":false,\"backend_running\":true,"
      "\"config_dir\":\"/c \\\"q\\\"\",\"korvane_version\":\"2.4.0\",\"launch_at_startup\":true,"
      "\"logs_dir\":\"/home/u/.local/share/io.korvane.desktop/logs\",\"port\":6052,\"release_channel\":\"beta\","
      "\"vantor_version\":null}";
  EXPECT_EQ(json::to_sorted(*value), sorted);
  // to_sorted would hide a wrong storage order, so the compact form is compared with the same
  // text.
  EXPECT_EQ(json::to_compact(*value), sorted);  // stored in that order already
  // A member added afterwards takes its sorted place: the client's app_running comes first.
  value->as_object().push_back("app_running", json::Value(true));
  // push_back adds at the end of the object, yet the key must come out first: `app_running` sorts
  // before `app_version` because r comes before v. substr(1) drops the opening brace, which the
  // new prefix supplies.
  EXPECT_EQ(json::to_sorted(*value), "{\"app_running\":true," + sorted.substr(1));
}

// Update-check replies.

const std::string UPDATE_LINE =
    "{\"type\":\"update_check\",\"any_available\":true,"
    "\"app\":{\"available\":false,\"installed\":\"1.1.3\",\"latest\":\"1.1.3\",\"error\":null},"
    "\"korvane\":{\"available\":false,\"installed\":null,\"latest\":null,\"error\":null},"
    "\"vantor\":{\"available\":true,\"installed\":\"0.9.0\",\"latest\":\"1.0.0\",\"error\":null}}";

// The typed counterpart of UPDATE_LINE. The braces fill available, installed, latest and error in
// that order. korvane is left at its defaults, which is where the false and three nulls in the
// line come from.
UpdateCheckReply sample_update() {
  UpdateCheckReply u;
  u.any_available = true;
  u.app = {false, "1.1.3", "1.1.3", std::nullopt};
  u.vantor = {true, "0.9.0", "1.0.0", std::nullopt};
  return u;
}

// Builds an input line whose `vantor` is fixed at the shortest valid form, so a row varies just
// what it tests. The arguments are raw JSON and may be invalid. The members run in the order
// any_available, app, korvane, vantor, which decides the error reported when several are bad.
std::string update_line(std::string_view app, std::string_view korvane = "{\"available\":false}",
                        std::string_view any = "false") {
  return fmt::format(
      "{{\"type\":\"update_check\",\"any_available\":{},\"app\":{},\"korvane\":{},\"vantor\":{{\"available\":false}}}}",
      any, app, korvane);
}

// Builds the expected outcome for update_line, with the "= " prefix included. A component read
// from `{"available":false}` is written with its three texts as null, so `korvane` and `vantor`
// appear here in that longer form.
std::string update_out(std::string_view app, std::string_view any = "false") {
  const std::string none = "{\"available\":false,\"installed\":null,\"latest\":null,\"error\":null}";
  return fmt::format("= {{\"type\":\"update_check\",\"any_available\":{},\"app\":{},\"korvane\":{},\"vantor\":{}}}",
                     any, app, none, none);
}

TEST(ControlUpdateCheckReply, WritesComponentsAsNestedObjects) {
  auto line = control::protocol::encode_reply(Reply(sample_update()));
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, UPDATE_LINE);
  // A default component is complete: serialize writes the absent texts as null and keeps four
  // members, whatever is set.
  EXPECT_EQ(ComponentUpdate{}.serialize(), "{\"available\":false,\"installed\":null,\"latest\":null,\"error\":null}");
  EXPECT_EQ((ComponentUpdate{true, "1", "2", "index said \"no\""}).serialize(),
            "{\"available\":true,\"installed\":\"1\",\"latest\":\"2\",\"error\":\"index said \\\"no\\\"\"}");

  auto back = control::protocol::decode_reply(UPDATE_LINE);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_NE(back->update_check(), nullptr);
  // Reading the line must restore the untouched `korvane` to its defaults as well, or this
  // comparison fails.
  EXPECT_EQ(*back->update_check(), sample_update());
}

// Components are records inside a record, so an error from inside one comes out unchanged, without
// the component's name. `{}` for app gives just "missing field `available`".
TEST(ControlUpdateCheckReply, ReadTable) {
  // A component with its four members set, in the order they are written, so rows with other
  // orders or the array form can expect exactly this text. Paired with any_available false, it
  // shows that the flag isn't worked out again from the components. The row with insert(23, ...)
  // relies on `{"type":"update_check",` being 23 characters long: the bad `app` lands right after
  // that comma and fails before the good one is reached.
  const std::string all = "{\"available\":true,\"installed\":\"1\",\"latest\":\"2\",\"error\":\"e\"}";
  const struct {
    std::string line, outcome;
  } cases[] = {
      {UPDATE_LINE, "= " + UPDATE_LINE},
      // A component with "available" alone reads with its three texts absent.
      {update_line("{\"available\":false}"), update_out("{\"available\":false,\"installed\":null,\"latest\":null,\"error\":null}")},
      {update_line(all), update_out(all)},
      {update_line("{\"error\":\"e\",\"latest\":\"2\",\"installed\":\"1\",\"available\":true,\"x\":[]}"), update_out(all)},
      {update_line("[true,\"1\",\"2\",\"e\"]"), update_out(all)},
      // any_available is read as sent.
      {update_line(all, "{\"available\":false}", "false"), update_out(all, "false")},
      {update_line("{}"), "missing field `available`"},
      {update_line("{\"installed\":\"1\"}"), "missing field `available`"},
      {update_line("{\"available\":false,\"available\":false}"), "duplicate field `available`"},
      {update_line("{\"available\":\"no\"}"), "invalid type: string \"no\", expected a boolean"},
      {update_line("{\"available\":false,\"latest\":1}"), "invalid type: integer `1`, expected a string"},
      {update_line("null"), "invalid type: null, expected struct ComponentUpdate"},
      {update_line("\"x\""), "invalid type: string \"x\", expected struct ComponentUpdate"},
      {update_line("1.5"), "invalid type: floating point `1.5`, expected struct ComponentUpdate"},
      {update_line("[true]"), "invalid length 1, expected struct ComponentUpdate with 4 elements"},
      {update_line("[]"), "invalid length 0, expected struct ComponentUpdate with 4 elements"},
      {update_line("[true,null,null,null,null]"), "invalid length 5, expected 4 elements in sequence"},
      // A failing component is found before a later one is looked at.
      {update_line("null", "{}"), "invalid type: null, expected struct ComponentUpdate"},
      {"{\"type\":\"update_check\",\"any_available\":false,\"app\":{\"available\":false},"
       "\"korvane\":{\"available\":false}}",
       "missing field `vantor`"},
      {"{\"type\":\"update_check\"}", "missing field `any_available`"},
      {"{\"type\":\"update_check\",\"any_available\":null}", "invalid type: null, expected a boolean"},
      // A member's value is checked when met; a repeated one fails before its value is looked at.
      {update_line("{\"available\":false}").insert(23, "\"app\":1,"),
       "invalid type: integer `1`, expected struct ComponentUpdate"},
      {"{\"type\":\"update_check\",\"any_available\":false,\"app\":{\"available\":false},"
       "\"korvane\":{\"available\":false},\"vantor\":{\"available\":false},\"app\":1}",
       "duplicate field `app`"},
      {"[\"update_check\",true,[false,null,null,null],{\"available\":false},[false,null,null,null]]",
       update_out("{\"available\":false,\"installed\":null,\"latest\":null,\"error\":null}", "true")},
      {"[\"update_check\",true,[false,null,null,null]]",
       "invalid length 2, expected struct UpdateCheckReply with 4 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.line), c.outcome) << c.line;
}

TEST(ControlComponentUpdate, DeserializesFromAValue) {
  // Reads a component straight from a parsed value, without a reply line around it. `installed` is
  // null while `latest` and `error` are absent, and the three must come out as the same empty
  // optional.
  auto c = ComponentUpdate::deserialize(json::parse("{\"available\":true,\"installed\":null}").value());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(*c, (ComponentUpdate{true, std::nullopt, std::nullopt, std::nullopt}));
  // Anything but an object or array is refused with the record's own name in the text. The
  // messages have no position, since a parsed value is given here and not a line. Taking error()
  // directly relies on the call failing.
  EXPECT_EQ(ComponentUpdate::deserialize(json::Value(true)).error().message(),
            "invalid type: boolean `true`, expected struct ComponentUpdate");
  EXPECT_EQ(StatusReply::deserialize(json::Value(5)).error().message(),
            "invalid type: integer `5`, expected struct StatusReply");
  // Values are built directly here, so the three records are checked for the same wording without
  // going through the parser.
  EXPECT_EQ(UpdateCheckReply::deserialize(json::Value("x")).error().message(),
            "invalid type: string \"x\", expected struct UpdateCheckReply");
}

}  // namespace
