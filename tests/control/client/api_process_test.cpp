// The built client's `api` methods against a scripted control server: reply lines passed
// through as received, the client's own error lines, the exit statuses, and nothing on
// standard error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/client/fake_control_server.h"
#include "support/test_support.h"

namespace {

using namespace clienttest;
using testsupport::ProcessResult;

// The reply constants carry no line feed. The cases add it, so one constant serves both as the
// line the server sends and as the line expected back.
const std::string kProgress = "{\"type\":\"progress\",\"step\":\"korvane\",\"detail\":\"checking for an update\"}";
// The step app_restarting changes what an end of the connection means: after this line it gives
// status 0, after kProgress alone it gives status 1 and a connection_closed line.
const std::string kRestarting =
    "{\"type\":\"progress\",\"step\":\"app_restarting\",\"detail\":\"restarting the app\"}";
const std::string kOk = "{\"type\":\"ok\",\"message\":\"update finished\"}";
const std::string kBusy = "{\"type\":\"err\",\"message\":\"another operation is running\",\"code\":\"busy\"}";
const std::string kFailed = "{\"type\":\"err\",\"message\":\"install failed\",\"code\":\"failed\"}";
// The nulls and the escaped quotes inside one error text would show up a client that decoded the
// reply and wrote it anew in another form.
const std::string kUpdateCheck =
    "{\"type\":\"update_check\",\"any_available\":true,"
    "\"app\":{\"available\":true,\"installed\":\"1.1.3\",\"latest\":\"1.2.0\",\"error\":null},"
    "\"korvane\":{\"available\":false,\"installed\":null,\"latest\":null,\"error\":\"no \\\"index\\\"\"},"
    "\"vantor\":{\"available\":false,\"installed\":\"2025.2.0\",\"latest\":\"2025.2.0\",\"error\":null}}";

// Builds an error line of the client's own, with the keys in the order code, message, type.
// Nothing is escaped here, so a message that holds quotes or backslashes must not be passed in.
std::string client_err(const std::string& code, const std::string& message) {
  return "{\"code\":\"" + code + "\",\"message\":\"" + message + "\",\"type\":\"err\"}\n";
}

// One exchange: method is the word on the command line, script what the server does, and status
// and out what the client must end with and print. Standard error has no field because it must be
// empty in each case.
struct ApiCase {
  std::string name;
  std::string method;
  std::vector<Step> script;
  int status;
  std::string out;
  std::map<std::string, std::string> env = {};
};

// The statuses follow the final reply: 0 for ok, status and update_check, 4 for err with code
// busy, 1 for err with code failed. Other valid JSON is echoed and reading goes on, so the ok
// after it decides. A line that is not JSON ends the run at once, and the ok sent after it does
// not appear.
TEST(ApiProcess, PassesRepliesThroughAndEndsWithTheirStatus) {
  // The message alone is 16 MiB (16777216 bytes), and the JSON around it adds 26 more before the
  // line feed, so the line as a whole is longer than 16 MiB.
  const std::string huge = "{\"type\":\"ok\",\"message\":\"" + std::string(16 * 1024 * 1024, 'a') + "\"}\n";
  const std::vector<ApiCase> cases = {
      {"status", "status", {Step::send(std::string(kStatusReplyLine) + "\n")}, 0,
       std::string(kStatusReplyLine) + "\n"},
      {"check-update", "check-update", {Step::send(kUpdateCheck + "\n")}, 0, kUpdateCheck + "\n"},
      {"progress and ok", "update", {Step::send(kProgress + "\n"), Step::send(kOk + "\n")}, 0,
       kProgress + "\n" + kOk + "\n"},
      {"blank lines skipped, restart then eof",
       "update",
       {Step::send(kProgress + "\n\n \t \r\n"), Step::send(kRestarting + "\n")},
       0,
       kProgress + "\n" + kRestarting + "\n"},
      {"eof without a final reply", "update", {Step::send(kProgress + "\n")}, 1,
       kProgress + "\n" + client_err("connection_closed", "connection closed before the operation finished")},
      {"busy", "update", {Step::send(kBusy + "\n")}, 4, kBusy + "\n"},
      {"failed", "update", {Step::send(kFailed + "\n")}, 1, kFailed + "\n"},
      {"an err with an unknown code is echoed and reading goes on",
       "update",
       {Step::send("{\"type\":\"err\",\"message\":\"m\",\"code\":\"nope\"}\n"), Step::send(kOk + "\n")},
       0,
       "{\"type\":\"err\",\"message\":\"m\",\"code\":\"nope\"}\n" + kOk + "\n"},
      {"an unknown type is echoed", "update", {Step::send("{\"type\":\"weird\"}\n"), Step::send(kOk + "\n")}, 0,
       "{\"type\":\"weird\"}\n" + kOk + "\n"},
      {"any JSON is echoed", "status", {Step::send("5\n[]\n"), Step::send(kOk + "\n")}, 0, "5\n[]\n" + kOk + "\n"},
      {"not JSON ends the run unechoed",
       "update",
       {Step::send(kProgress + "\n"), Step::send("not json\n"), Step::send(kOk + "\n")},
       1,
       kProgress + "\n" + client_err("protocol_error", "the app sent a line that was not valid JSON")},
      {"the array form stays an array", "update", {Step::send("[\"ok\",\"done\"]\n")}, 0, "[\"ok\",\"done\"]\n"},
      {"trimmed, never re-encoded",
       "update",
       {Step::send("  {\"message\":\"done\", \"type\":\"ok\"} \r\n")},
       0,
       "{\"message\":\"done\", \"type\":\"ok\"}\n"},
      {"invalid utf-8", "status", {Step::send("{\"type\":\"ok\",\"message\":\"\xC3\"}\n")}, 1,
       client_err("read_failed", "stream did not contain valid UTF-8")},
      {"over the cap", "update", {Step::send(kProgress + "\n"), Step::send(huge)}, 1,
       kProgress + "\n" + client_err("read_failed", "reply line too long")},
      {"stalled",
       "check-update",
       {Step::stall()},
       1,
       client_err("timeout", "timed out waiting for the app's reply; the operation may still be running"),
       {{"KORVANE_DESKTOP_CLIENT_READ_TIMEOUT_MS", "300"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case keeps one case's socket out of the next. It is declared before the
    // server and so outlives it.
    testsupport::TempDir home("kva");
    // The server has to exist before the client runs, since a client that finds nothing listening
    // ends with status 3.
    FakeControlServer server(socket_in(home.path()), c.script);
    ProcessResult r = run_client(home.path(), {"api", c.method}, c.env);
    // A fatal check: a client that hangs ends the whole test here, and the cases after it do not
    // run.
    ASSERT_FALSE(r.timed_out);
    // The command line spells the method with a hyphen, the wire with an underscore. The other
    // methods read the same in both.
    const std::string cmd = c.method == "check-update" ? "check_update" : c.method;
    EXPECT_EQ(server.request_line(), "{\"cmd\":\"" + cmd + "\"}\n");
    EXPECT_EQ(r.exit_code, c.status);
    // Compared as whole strings, so an extra blank line or a missing line feed fails too.
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

// No server is created in this test, so the client finds no socket in the home.
TEST(ApiProcess, ErrorLinesWithoutTheApp) {
  testsupport::TempDir home("kva");
  for (const char* method : {"status", "check-update", "update"}) {
    ProcessResult r = run_client(home.path(), {"api", method});
    EXPECT_EQ(r.exit_code, 3) << method;
    EXPECT_EQ(r.out, "{\"code\":\"not_running\",\"message\":\"the app is not running\",\"type\":\"err\"}\n");
    EXPECT_EQ(r.err, "");
  }
  // version needs no app.
  ProcessResult v = run_client(home.path(), {"api", "version"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "{\"schema_version\":1}\n");

  // A socket path over the limit.
  const fs::path long_home = home.path() / std::string(60, 'h');
  // The message names the path and its length in bytes, so both are taken from the same helper
  // that places the socket for the server.
  const std::string sock = socket_in(long_home).string();
  ProcessResult bad = run_client(long_home, {"api", "status"});
  // A path that cannot be used is status 1, apart from the 3 that says nothing is running.
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, client_err("bad_path", "control socket path is too long for a unix socket (" +
                                                std::to_string(sock.size()) + " bytes): " + sock));
  EXPECT_EQ(bad.err, "");
}

}  // namespace
