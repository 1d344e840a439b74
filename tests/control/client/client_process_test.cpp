// The built client against a scripted control server on a temporary socket: the request
// line it writes, what it prints for each reply and the exit status.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/client/fake_control_server.h"
#include "platform/process/process.h"
#include "support/test_support.h"

namespace {

using namespace clienttest;
using testsupport::ProcessResult;

// Goes to standard error with status 3. The open command is the exception, since it starts the app
// instead.
constexpr const char* kNotRunning =
    "Korvane Vantor is not running.\nStart it by launching the app, or run: korvane-desktop open\n";
// Goes to standard error with status 1. Progress printed before the time-out stays on standard
// output.
constexpr const char* kTimedOut =
    "timed out waiting for the app's reply; the operation may still be running in the app, check "
    "`korvane-desktop status`\n";

// Builds a progress reply with its line feed. Neither argument is escaped, so they must hold no
// quotes or backslashes. The client prints only the detail, indented by two spaces, and leaves the
// step out.
std::string progress(const std::string& step, const std::string& detail) {
  return "{\"type\":\"progress\",\"step\":\"" + step + "\",\"detail\":\"" + detail + "\"}\n";
}
// A final reply: the client prints the message on standard output and ends with status 0.
std::string ok(const std::string& message) { return "{\"type\":\"ok\",\"message\":\"" + message + "\"}\n"; }
// A final reply whose code picks the exit status: busy gives 4, failed gives 1. The message goes
// to standard error.
std::string err(const std::string& message, const std::string& code) {
  return "{\"type\":\"err\",\"message\":\"" + message + "\",\"code\":\"" + code + "\"}\n";
}
// A well-formed reply of a type that get_backend does not expect, so the case tests the refusal of
// the type and not a parse error.
const std::string kUpdateCheckLine =
    "{\"type\":\"update_check\",\"any_available\":false,"
    "\"app\":{\"available\":false,\"installed\":\"1.1.3\",\"latest\":null,\"error\":null},"
    "\"korvane\":{\"available\":false,\"installed\":null,\"latest\":null,\"error\":null},"
    "\"vantor\":{\"available\":false,\"installed\":null,\"latest\":null,\"error\":null}}\n";

// One run of the client: args lead to request on the wire, script is the server's side, and
// status, out and err are what the user sees. A case without a script has the server close the
// connection with no reply.
struct ExchangeCase {
  std::string name;
  std::vector<std::string> args;
  std::vector<Step> script;
  std::string request;  // the line the client must send
  int status;
  std::string out;
  std::string err;
};

// Each case checks both directions of one exchange: the exact request line made from the
// arguments, and the output and status made from the scripted replies.
TEST(ClientProcess, RepliesRequestsAndStatuses) {
  // Two expected texts depend on counted columns. The blank line reports column 0 although three
  // white space characters were sent, because the line is trimmed before it is parsed. For
  // {"type":"weird"} the column is 15, the closing quote of the value: the brace is 1, the key
  // ends at 7, the colon is 8 and the value runs from 9 to 15. Changing the sent text moves these
  // numbers.
  const std::vector<ExchangeCase> cases = {
      {"ok", {"quit"}, {Step::send(ok("quitting"))}, "{\"cmd\":\"quit\"}\n", 0, "quitting\n", ""},
      {"progress then ok",
       {"backend", "beta"},
       {Step::send(progress("stop", "stopping the backend")),
        Step::send(progress("install", "installing korvane-vantor (Korvane Vantor (beta))")),
        Step::send(ok("switched backend to Korvane Vantor (beta)"))},
       "{\"cmd\":\"set_backend\",\"backend\":\"vantor_beta\"}\n",
       0,
       "  stopping the backend\n  installing korvane-vantor (Korvane Vantor (beta))\n"
       "switched backend to Korvane Vantor (beta)\n",
       ""},
      {"busy",
       {"release-channel", "dev"},
       {Step::send(err("another update or switch is in progress", "busy"))},
       "{\"cmd\":\"set_channel\",\"channel\":\"dev\"}\n",
       4,
       "",
       "another update or switch is in progress\n"},
      {"failed",
       {"startup", "off"},
       {Step::send(err("could not disable", "failed"))},
       "{\"cmd\":\"set_startup\",\"enable\":false}\n",
       1,
       "",
       "could not disable\n"},
      {"startup on", {"startup", "on"}, {Step::send(ok("on"))}, "{\"cmd\":\"set_startup\",\"enable\":true}\n", 0,
       "on\n", ""},
      {"get requests", {"backend"}, {Step::send(ok("beta"))}, "{\"cmd\":\"get_backend\"}\n", 0, "beta\n", ""},
      {"get channel", {"release-channel"}, {Step::send(ok("dev"))}, "{\"cmd\":\"get_channel\"}\n", 0, "dev\n", ""},
      {"get startup", {"startup"}, {Step::send(ok("off"))}, "{\"cmd\":\"get_startup\"}\n", 0, "off\n", ""},
      {"open while running", {"open"}, {Step::send(ok("opened"))}, "{\"cmd\":\"open\"}\n", 0, "opened\n", ""},
      {"restarting then eof",
       {"update"},
       {Step::send(progress("desktop", "installing desktop update 1.2.0")),
        Step::send(progress("app_restarting", "restarting the app"))},
       "{\"cmd\":\"update\"}\n",
       0,
       "  installing desktop update 1.2.0\n  restarting the app\ndesktop update installed; the app is restarting\n",
       ""},
      {"restarting then ok",
       {"update"},
       {Step::send(progress("app_restarting", "restarting the app")), Step::send(ok("updated"))},
       "{\"cmd\":\"update\"}\n",
       0,
       "  restarting the app\nupdated\n",
       ""},
      {"closed early",
       {"restart"},
       {Step::send(progress("restart", "restarting the dashboard"))},
       "{\"cmd\":\"restart\"}\n",
       1,
       "  restarting the dashboard\n",
       "connection closed before the operation finished\n"},
      {"closed without any reply", {"quit"}, {}, "{\"cmd\":\"quit\"}\n", 1, "",
       "connection closed before the operation finished\n"},
      {"update check reply", {"backend"}, {Step::send(kUpdateCheckLine)}, "{\"cmd\":\"get_backend\"}\n", 1, "",
       "unexpected update-check reply\n"},
      {"white space line",
       {"release-channel"},
       {Step::send(" \t \n")},
       "{\"cmd\":\"get_channel\"}\n",
       1,
       "",
       "could not parse server reply: EOF while parsing a value at line 1 column 0\n"},
      {"unknown reply type",
       {"quit"},
       {Step::send("{\"type\":\"weird\"}\n")},
       "{\"cmd\":\"quit\"}\n",
       1,
       "",
       "could not parse server reply: unknown variant `weird`, expected one of `ok`, `err`, `progress`, `status`, "
       "`update_check` at line 1 column 15\n"},
      {"invalid utf-8",
       {"startup"},
       {Step::send("{\"type\":\"ok\",\"message\":\"\xFF\"}\n")},
       "{\"cmd\":\"get_startup\"}\n",
       1,
       "",
       "error reading reply: stream did not contain valid UTF-8\n"},
      {"status reply to a mutating request", {"restart"}, {Step::send(std::string(kStatusReplyLine) + "\n")},
       "{\"cmd\":\"restart\"}\n", 0, kStatusHuman, ""},
      {"surrounding white space and CRLF", {"quit"}, {Step::send("  {\"type\":\"ok\",\"message\":\"bye\"}\r\n")},
       "{\"cmd\":\"quit\"}\n", 0, "bye\n", ""},
      {"array form", {"quit"}, {Step::send("[\"ok\",\"bye\"]\n")}, "{\"cmd\":\"quit\"}\n", 0, "bye\n", ""},
      {"final line without line feed", {"quit"}, {Step::send("{\"type\":\"ok\",\"message\":\"bye\"}")},
       "{\"cmd\":\"quit\"}\n", 0, "bye\n", ""},
      {"a line split across writes",
       {"quit"},
       {Step::send("{\"type\":\"ok\","), Step::pause_for(100ms), Step::send("\"message\":\"bye\"}\n")},
       "{\"cmd\":\"quit\"}\n",
       0,
       "bye\n",
       ""},
      {"nothing read after the final reply", {"quit"}, {Step::send(ok("first") + ok("second"))},
       "{\"cmd\":\"quit\"}\n", 0, "first\n", ""},
      {"status --json with an err reply",
       {"status", "--json"},
       {Step::send(err("the app is still starting", "failed"))},
       "{\"cmd\":\"status\"}\n",
       1,
       "",
       "the app is still starting\n"},
      {"status", {"status"}, {Step::send(std::string(kStatusReplyLine) + "\n")}, "{\"cmd\":\"status\"}\n", 0,
       kStatusHuman, ""},
      {"status --json", {"status", "--json"}, {Step::send(std::string(kStatusReplyLine) + "\n")},
       "{\"cmd\":\"status\"}\n", 0, kStatusJson, ""},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own home and socket, so a server that has served its one script cannot
    // answer the next client.
    testsupport::TempDir home("kvc");
    // Has to come before the client starts, or the client would report that nothing is running.
    FakeControlServer server(socket_in(home.path()), c.script);
    ProcessResult r = run_client(home.path(), c.args);
    // Fatal, as the checks below mean nothing for a client that was stopped by the time limit.
    ASSERT_FALSE(r.timed_out);
    // The request includes its line feed, which is what ends a message in this protocol.
    EXPECT_EQ(server.request_line(), c.request);
    // On a mismatch the client's standard error is shown, since it usually holds the reason.
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Covers two ways of finding nothing: no socket file at all, and a file left over from a server
// that is gone.
TEST(ClientProcess, NothingRunningIsStatusThreeWithAdvice) {
  testsupport::TempDir home("kvc");
  // The commands range from plain questions to changes, with and without a value, since the answer
  // must not depend on what was asked.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"quit"}, {"backend", "beta"}, {"update"}, {"restart"}, {"startup"}}) {
    ProcessResult r = run_client(home.path(), args);
    EXPECT_EQ(r.exit_code, 3) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kNotRunning);
  }
  // A socket file that nobody listens on any more counts the same.
  {
    // Bound, then closed: the file stays behind.
    const fs::path sock = socket_in(home.path());
    // bind creates the socket file but not the directories above it.
    fs::create_directories(sock.parent_path());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-filled, which gives the path its terminating null, as the copy below writes at most one
    // byte less than the array holds.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    // There is no listen call after this. Binding alone makes the file, and connecting to it once
    // the descriptor is closed is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  // Makes sure the file really is there. Without it the run below would only repeat the case of a
  // missing socket.
  ASSERT_TRUE(fs::exists(socket_in(home.path())));
  ProcessResult r = run_client(home.path(), {"quit"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, kNotRunning);
}

TEST(ClientProcess, AnUnusableSocketPathIsStatusOne) {
  // HOME + 53 bytes of data directory and socket name: a 60-byte HOME passes 100.
  testsupport::TempDir tmp("kvc");
  // The temporary directory's own path and a slash come before these 60 characters, so the full
  // socket path is well over 113 bytes.
  const fs::path home = tmp.path() / std::string(60, 'h');
  const std::string sock = socket_in(home).string();
  ProcessResult r = run_client(home, {"quit"});
  // Not 3: the client cannot tell whether an app is running, so the advice to start it would be
  // out of place.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The length in the message is that of the full path in bytes, without a terminating null.
  EXPECT_EQ(r.err, "control socket path is too long for a unix socket (" + std::to_string(sock.size()) +
                       " bytes): " + sock + "\n");
  // status and open report it the same way instead of their not-running forms.
  EXPECT_EQ(run_client(home, {"status"}).exit_code, 1);
  EXPECT_EQ(run_client(home, {"open"}).exit_code, 1);
}

// A control socket served by another user (uid 65534, through setpriv): the client checks
// the server's uid before it sends anything, says whose it is and ends with status 1. The
// server answers any request it gets with a fake reply and reports how many bytes each
// connection brought.
TEST(ClientProcess, AServerOfAnotherUserIsNeverTalkedTo) {
  // Only root may switch the server to uid 65534. The client then runs as uid 0, so the two
  // differ.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve the socket as another uid";
  if (!fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/bin/python3"))
    GTEST_SKIP() << "needs setpriv and /usr/bin/python3";
  testsupport::TempDir home("kvc");
  const fs::path sock = socket_in(home.path());
  // The script creates this file after listen, so once it exists a client can connect.
  const fs::path ready = sock.parent_path() / "ready";
  fs::create_directories(sock.parent_path());
  // Walks from the socket's directory up to and including the temporary home, and stops at the
  // home's parent. Mode 0755 lets uid 65534 pass through each of these directories, and without
  // that it could not reach the path to bind.
  for (fs::path p = sock.parent_path(); p != home.path().parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms(0755));
  // The server creates the socket and the ready file in this directory, which under mode 0755 only
  // its owner or root can do.
  ASSERT_EQ(::chown(sock.parent_path().c_str(), 65534, 65534), 0);

  // The script accepts one connection per entry, and the output expected at the end has one line
  // per entry, so a new entry here needs another "got 0" there.
  const std::vector<std::vector<std::string>> runs = {{"status"}, {"quit"}, {"open"}, {"api", "status"}};
  // Each connection is read until a line feed or the client's close, and its byte count is
  // printed. A request would be answered with ok, so a client that skipped the check would end
  // with 0 and be caught. The accept wait of 20 s makes the script end by itself if a client does
  // not connect.
  const std::string script = R"(
import socket, sys
path, ready, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
s = socket.socket(socket.AF_UNIX)
s.bind(path)
s.listen(8)
open(ready, "w").close()
s.settimeout(20)
for _ in range(count):
    try:
        c, _ = s.accept()
    except OSError:
        break
    c.settimeout(10)
    data = b""
    try:
        while not data.endswith(b"\n"):
            chunk = c.recv(4096)
            if not chunk:
                break
            data += chunk
        if data:
            c.sendall(b'{"type":"ok","message":"quitting"}\n')
    except OSError:
        pass
    c.close()
    print("got", len(data), flush=True)
)";
  // Runs on its own thread because run_process returns only when the server has ended. The lambda
  // captures by reference, which holds because the future is declared after what it uses and its
  // destructor waits for the task, also when a fatal check leaves the test early.
  auto server = std::async(std::launch::async, [&] {
    testsupport::ProcessOptions po;
    po.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"HOME", "/"}};
    po.timeout = 60s;
    return testsupport::run_process({"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                                     "/usr/bin/python3", "-I", "-c", script, sock.native(), ready.native(),
                                     std::to_string(runs.size())},
                                    po);
  });
  // Starting setpriv and the interpreter takes time, and a client run before the socket listens
  // would give the not-running answer instead.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(ready)) << "the server of uid 65534 never listened";

  const std::string message =
      "the control socket \"" + sock.string() + "\" is served by another user (uid 65534); not talking to it";
  // Only quotes are escaped, which is enough while the socket path holds no backslash or control
  // character. The message has two, around the path, and each becomes a backslash and a quote.
  std::string api_message;  // the message as a JSON string
  for (char c : message) {
    if (c == '"') api_message += '\\';
    api_message += c;
  }
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0]);
    ProcessResult r = run_client(home.path(), args);
    EXPECT_EQ(r.exit_code, 1);
    // The api form reports the error as a JSON line on standard output and keeps standard error
    // empty. The other commands do the reverse.
    if (args[0] == "api") {
      EXPECT_EQ(r.out, "{\"code\":\"foreign_server\",\"message\":\"" + api_message + "\",\"type\":\"err\"}\n");
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, message + "\n");
    }
  }
  // Waits for the script to end, which it does after its last expected connection, so this has to
  // follow the loop of runs.
  ProcessResult served = server.get();
  EXPECT_EQ(served.exit_code, 0) << served.err;
  // Every connection closed without a byte sent.
  EXPECT_EQ(served.out, "got 0\ngot 0\ngot 0\ngot 0\n");
}

// The first reply arrives and then the server goes silent with the connection open, so only the
// client's own limit can end the run.
TEST(ClientProcess, TheReadTimeOutEndsAStalledExchange) {
  testsupport::TempDir home("kvc");
  FakeControlServer server(socket_in(home.path()),
                           {Step::send(progress("restart", "restarting the dashboard")), Step::stall()});
  const auto start = std::chrono::steady_clock::now();
  // The variable is in milliseconds and replaces the built-in wait, which would make the test
  // slow.
  ProcessResult r = run_client(home.path(), {"restart"}, {{"KORVANE_DESKTOP_CLIENT_READ_TIMEOUT_MS", "300"}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "  restarting the dashboard\n");
  EXPECT_EQ(r.err, kTimedOut);
  // A wide margin over the 300 ms, to leave room for starting the process on a busy machine.
  EXPECT_LT(took, 10s);
  // The client closed its end on the way out.
  EXPECT_TRUE(server.saw_client_close());
}

// Tells a limit on each wait from a limit on the whole exchange.
TEST(ClientProcess, EveryLineRestartsTheReadTimeOut) {
  // Five progress lines 150 ms apart outlast a 400 ms time-out as a whole, never per wait.
  testsupport::TempDir home("kvc");
  // The script and the expected output are built in the same loop, so they stay in step when the
  // number of ticks changes.
  std::vector<Step> script;
  std::string expected;
  for (int i = 0; i < 5; ++i) {
    script.push_back(Step::pause_for(150ms));
    script.push_back(Step::send(progress("wait", "tick " + std::to_string(i))));
    expected += "  tick " + std::to_string(i) + "\n";
  }
  // The sixth pause. Together they take 900 ms, more than twice the limit, while a single wait of
  // 150 ms leaves 250 ms to spare.
  script.push_back(Step::pause_for(150ms));
  script.push_back(Step::send(ok("restarted")));
  FakeControlServer server(socket_in(home.path()), script);
  ProcessResult r = run_client(home.path(), {"restart"}, {{"KORVANE_DESKTOP_CLIENT_READ_TIMEOUT_MS", "400"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, expected + "restarted\n");
}

// The reply would be a valid ok if it were shorter, so only its length can make the run fail.
TEST(ClientProcess, AReplyLineOverTheCapFails) {
  testsupport::TempDir home("kvc");
  const std::string huge = "{\"type\":\"ok\",\"message\":\"" + std::string(16 * 1024 * 1024, 'a') + "\"}\n";
  FakeControlServer server(socket_in(home.path()), {Step::send(huge)});
  ProcessResult r = run_client(home.path(), {"quit"});
  EXPECT_EQ(r.exit_code, 1);
  // Nothing of the long message is printed, not even the part that was read.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error reading reply: reply line too long\n");
}

// Reads the child's piped standard output until `text` has arrived (or the limit).
bool read_until(int fd, std::string& got, const std::string& text) {
  // One limit for the whole call. Data that trickles in does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Searches what has gathered so far and not just the last chunk, so a text split over two reads
  // is still found. The string may end up holding more than the text, and the caller has to keep
  // it.
  while (got.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked before poll because a negative time-out would make poll wait without limit.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // Zero means the time ran out and a negative value an error. Both count as not arrived.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // The writer closed its end, or the read failed, before the text came.
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Gathers what is left until the other side closes the pipe. A read error ends it the same way,
// with what was read so far. There is no time limit, so the writer must be able to finish by
// itself.
std::string read_to_end(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// Run once in the readable form and once in the api form, as the two print progress differently.
TEST(ClientProcess, ProgressReachesAPipeBeforeTheFinalReply) {
  // The server holds the final reply back until the test has read the progress line from
  // the client's output: a client that buffered its output would never let it through.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"restart"}, {"api", "update"}}) {
    SCOPED_TRACE(args[0]);
    testsupport::TempDir home("kvc");
    // The middle step blocks the server until release is called below.
    FakeControlServer server(socket_in(home.path()), {Step::send(progress("restart", "restarting the dashboard")),
                                                      Step::wait_release(), Step::send(ok("restarted"))});
    platform::process::Command cmd(testsupport::desktop_exe());
    // Spawned directly instead of through run_client, because the test has to read the output
    // while the client is still running.
    cmd.args(args).set_stdout(platform::process::Stdio::piped()).set_stderr(platform::process::Stdio::null());
    // The variables removed here could otherwise come from the environment of the test run and
    // change the socket's place, the read limit or how the client sees itself.
    cmd.env("HOME", home.path().string())
        .env_remove("XDG_DATA_HOME").env_remove("KORVANE_DESKTOP_CLIENT_READ_TIMEOUT_MS").env_remove("APPIMAGE");
    auto child = platform::process::spawn(cmd);
    ASSERT_TRUE(child) << child.error().message();
    // Taken out of the child, so the descriptor belongs to this scope.
    platform::process::UniqueFd out = child->take_stdout();
    std::string got;
    const bool arrived = read_until(out.get(), got, "restarting the dashboard");
    // Called before the result is checked and whether or not the line arrived. Otherwise the
    // client would go on waiting for its final reply and the read to the end below would hang with
    // it.
    server.release();
    EXPECT_TRUE(arrived) << got;
    // Appended, since the first read may already have taken in part of the output that follows.
    got += read_to_end(out.get());
    // Waits only after the output has been read to its end, so the client cannot be stuck on a
    // full pipe.
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 0);
    // The plain command prints the detail indented and then the message, while the api form passes
    // both reply lines on unchanged.
    if (args[0] == "restart") {
      EXPECT_EQ(got, "  restarting the dashboard\nrestarted\n");
    } else {
      EXPECT_EQ(got, progress("restart", "restarting the dashboard") + ok("restarted"));
    }
  }
}

TEST(ClientProcess, OpenStartsTheAppWhenNothingRuns) {
  // The app is started from the AppImage this client runs from ($APPIMAGE with the
  // client inside $APPDIR): here a probe that records how it was started.
  testsupport::TempDir home("kvc");
  // Lies in the temporary home and does not exist yet, so its appearance shows that the probe ran.
  const fs::path record = home.path() / "probe";
  // APPDIR is the directory of the client under test, which makes the client count as running from
  // inside the image that APPIMAGE names.
  const std::map<std::string, std::string> env = {
      {"APPIMAGE", (testsupport::helper_dir() / "opener_probe").string()},
      {"APPDIR", testsupport::desktop_exe().parent_path().string()},
      {"OPENER_PROBE_OUT", record.string()},
      {"OPENER_PROBE_TEST_SID", std::to_string(::getsid(0))},
  };
  // No server listens in this home, so open takes the path that starts the app.
  ProcessResult r = run_client(home.path(), {"open"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Korvane Vantor is not running; starting it. The dashboard will open once it is ready.\n");
  EXPECT_EQ(r.err, "");

  // The client may return before the probe has written its record, so the test waits for the file
  // and does not read it at once.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // If the file did not appear in time, the checks below fail and print what was read.
  const std::string seen = testsupport::read_file(record);
  EXPECT_NE(seen.find("argc=1\n"), std::string::npos) << seen;  // no arguments
  // In a session of its own the app does not depend on the terminal or shell the client was run
  // from.
  EXPECT_NE(seen.find("own_session=1\n"), std::string::npos) << seen;
  // Standard error is a pipe to the client, which reads the app's reason there.
  EXPECT_NE(seen.find("fd0=/dev/null\nfd1=/dev/null\nfd2=pipe:"), std::string::npos) << seen;
  // Descriptors the client had open must not leak into the long-lived app.
  EXPECT_NE(seen.find("extra_fds=0\n"), std::string::npos) << seen;
  // A blocked signal is inherited through exec, so the client has to start the app with an empty
  // mask.
  EXPECT_NE(seen.find("SigBlk=0000000000000000\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("SigIgn=0000000000000000\n"), std::string::npos) << seen;  // SIGPIPE at default
  // The request was never sent again: nothing listens, and nothing else was started.
}

TEST(ClientProcess, OpenWaitsForTheAppItStartedAndRelaysHowItFared) {
  // The app started is a stand-in (tests/helpers/fake_app.cpp), reached as the AppImage
  // this client runs from.
  const std::string starting =
      "Korvane Vantor is not running; starting it. The dashboard will open once it is ready.\n";
  // Contains quotes and a path, so the relay is shown to pass the reason on as it is, with a line
  // feed at the end.
  const std::string why = "Refusing to use the data directory: \"/h/logs\" is writable by other users (mode 0757)";
  struct Case {
    std::string name;
    std::string mode;
    bool exiting;  // a running app answers open with "exiting"
    int status;
    std::string out, err;
    bool sleeper;
    std::string wait_ms = "20000";  // returns at the answer or end; only "silent" waits it out
  };
  // The starting line is printed only when the start went well, so a refusal leaves it out and
  // gives status 1. Running out of the wait is no failure: status 0 with a text of its own. In the
  // exiting cases the line about the exit comes first, and then the outcome is the same as without
  // a running app.
  const Case cases[] = {
      {"it refused to run", "fail", false, 1, "", why + "\n", false},
      {"it answers", "serve", false, 0, starting, "", true},
      {"it handed over", "handover", false, 0, starting, "", false},
      {"no answer within the wait", "silent", false, 0,
       "Korvane Vantor is still starting; stopped waiting for it after 300 ms. The dashboard will open once it is "
       "ready.\n",
       "", true, "300"},
      {"the running app is exiting", "handover", true, 0,
       "Korvane Vantor is exiting; it will start again once that exit has ended.\n" + starting, "", false},
      {"the running app is exiting and the start is refused", "fail", true, 1,
       "Korvane Vantor is exiting; it will start again once that exit has ended.\n", why + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir home("kvc");
    const fs::path socket = socket_in(home.path());
    fs::create_directories(socket.parent_path());
    // Filled only for the exiting cases, and declared outside the condition so that it lives until
    // the client's request has been checked.
    std::optional<FakeControlServer> running;
    if (c.exiting)
      running.emplace(socket, std::vector<Step>{Step::send(err("the app is exiting", "exiting"))});
    ProcessResult r = run_client(home.path(), {"open"},
                                 {{"APPIMAGE", (testsupport::helper_dir() / "fake_app").string()},
                                  {"APPDIR", testsupport::desktop_exe().parent_path().string()},
                                  {"FAKE_APP_MODE", c.mode},
                                  {"FAKE_APP_REASON", why},
                                  {"FAKE_APP_SOCKET", socket.string()},
                                  {"FAKE_APP_PIDFILE", (home.path() / "pid").string()},
                                  {"KORVANE_DESKTOP_CLIENT_START_WAIT_MS", c.wait_ms}});
    // The running app must have been asked first, before the client started another.
    if (running) {
      EXPECT_EQ(running->request_line(), "{\"cmd\":\"open\"}\n");
    }
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    if (c.sleeper) {
      // Waits for content and not just for the file, which can exist while it is still empty. The
      // check is fatal because std::stol throws on an empty string.
      ASSERT_TRUE(testsupport::wait_until([&] { return !testsupport::read_file(home.path() / "pid").empty(); }, 10s));
      ::kill(static_cast<pid_t>(std::stol(testsupport::read_file(home.path() / "pid"))), SIGKILL);
    }
  }
}

TEST(ClientProcess, OpenReportsAnAppThatCannotBeStarted) {
  testsupport::TempDir home("kvc");
  // A file that exists but holds no program, so it is the start itself that fails and not the
  // search for the image.
  testsupport::write_file(home.path() / "not-executable", "image");
  ProcessResult r = run_client(home.path(), {"open"},
                               {{"APPIMAGE", (home.path() / "not-executable").string()},
                                {"APPDIR", testsupport::desktop_exe().parent_path().string()}});
  EXPECT_EQ(r.exit_code, 1);
  // The line that announces the start must not appear when the start failed.
  EXPECT_EQ(r.out, "");
  // Searching backwards from position 0 matches only at the start of the text, so this checks the
  // prefix and leaves the system's reason after it open.
  EXPECT_EQ(r.err.rfind("failed to start Korvane Vantor: ", 0), 0u) << r.err;
}

}  // namespace
