// The client's parts in process: the subcommand table, the line reader, one exchange
// against a silent server, connecting, and the command that starts the app.
#include "control/client/client.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "control/client/fake_control_server.h"
#include "support/test_support.h"

namespace {

namespace client = control::client;
using namespace std::chrono_literals;
using cli::CliCommand;
using client::ReadLine;

// Calls the client's functions directly and checks what they return, without running the built
// program. Command tests turn a CliCommand into a plan, which pairs a request with a read
// time-out. Reader tests send raw bytes through a socket pair, so the test decides where writes
// split and when the stream ends; exchange tests go through a real socket path and a scripted
// server thread. Launch tests map an executable's path to the command that starts the app. The
// environment belongs to the whole process, so each override sits in a block of its own.
TEST(ClientPlan, RequestsAndReadTimeOuts) {
  struct Case {
    CliCommand command;
    std::string line;
    std::chrono::seconds timeout;
  };
  // Three lengths of wait appear here: 30 s for queries, open, quit and the startup switch, 180 s
  // for restart, and 600 s for update and for setting a backend or channel. The same subcommand
  // changes class with its argument: Backend{} asks and gets 30 s, Backend{Beta} switches and gets
  // 600 s.
  const std::vector<Case> cases = {
      {{CliCommand::Open{}}, "{\"cmd\":\"open\"}", 30s},
      {{CliCommand::Backend{}}, "{\"cmd\":\"get_backend\"}", 30s},
      {{CliCommand::Backend{cli::VantorChannelArg::Stable}}, "{\"cmd\":\"set_backend\",\"backend\":\"vantor_stable\"}",
       600s},
      {{CliCommand::Backend{cli::VantorChannelArg::Beta}}, "{\"cmd\":\"set_backend\",\"backend\":\"vantor_beta\"}",
       600s},
      {{CliCommand::ReleaseChannel{}}, "{\"cmd\":\"get_channel\"}", 30s},
      {{CliCommand::ReleaseChannel{cli::ReleaseChannelArg::Stable}}, "{\"cmd\":\"set_channel\",\"channel\":\"stable\"}",
       600s},
      {{CliCommand::ReleaseChannel{cli::ReleaseChannelArg::Dev}}, "{\"cmd\":\"set_channel\",\"channel\":\"dev\"}",
       600s},
      {{CliCommand::Startup{}}, "{\"cmd\":\"get_startup\"}", 30s},
      {{CliCommand::Startup{cli::OnOff::On}}, "{\"cmd\":\"set_startup\",\"enable\":true}", 30s},
      {{CliCommand::Startup{cli::OnOff::Off}}, "{\"cmd\":\"set_startup\",\"enable\":false}", 30s},
      {{CliCommand::Update{}}, "{\"cmd\":\"update\"}", 600s},
      {{CliCommand::Restart{}}, "{\"cmd\":\"restart\"}", 180s},
      {{CliCommand::Quit{}}, "{\"cmd\":\"quit\"}", 30s},
      {{CliCommand::Status{false}}, "{\"cmd\":\"status\"}", 30s},
      {{CliCommand::Status{true}}, "{\"cmd\":\"status\"}", 30s},
  };
  for (const auto& c : cases) {
    // The two Status rows have the same line, so this trace does not tell them apart.
    SCOPED_TRACE(c.line);
    auto plan = client::plan_for(c.command);
    ASSERT_TRUE(plan);
    // Compared as encoded text, so key order and spacing count as well as the values.
    EXPECT_EQ(control::protocol::encode_request(plan->request), c.line);
    EXPECT_EQ(plan->read_timeout, c.timeout);
  }
  // Logs and Api give an empty result, so a caller has to test the plan before using it.
  EXPECT_FALSE(client::plan_for({CliCommand::Logs{}}));
  EXPECT_FALSE(client::plan_for({CliCommand::Api{cli::ApiMethod::Status}}));
}

// The override replaces the command's own time-out and is not a limit on it: "250" turns 30 s into
// 250 ms. An unset or unusable value leaves the time-out that was passed in.
TEST(ClientPlan, TheTimeOutOverrideTakesOnlyPositiveMilliseconds) {
  {
    testsupport::ScopedEnv env(client::READ_TIMEOUT_ENV, std::nullopt);
    EXPECT_EQ(client::effective_read_timeout(30s), 30s);
  }
  {
    testsupport::ScopedEnv env(client::READ_TIMEOUT_ENV, "250");
    EXPECT_EQ(client::effective_read_timeout(30s), 250ms);
  }
  // The whole text has to be a number above zero. "12x" must not pass as 12, and " 12" fails on
  // its leading space, so a parser that skips blanks or stops at the first bad character would
  // break this.
  for (const char* bad : {"", "0", "-5", "abc", "12x", " 12"}) {
    testsupport::ScopedEnv env(client::READ_TIMEOUT_ENV, bad);
    EXPECT_EQ(client::effective_read_timeout(600s), 600s) << bad;
  }
}

// A connected pair: the test writes on `peer`, the reader reads `own`.
struct Pair {
  // -1 means there is nothing to close; the destructor and close_peer() both test for it.
  int own = -1, peer = -1;
  Pair() {
    int fds[2];
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and does not
    // compile in a constructor.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    own = fds[0];
    peer = fds[1];
  }
  // Goes through close_peer() so that a peer the test has already closed is not closed twice; by
  // then its number could belong to another descriptor.
  ~Pair() {
    if (own >= 0) ::close(own);
    close_peer();
  }
  // MSG_NOSIGNAL turns a write to a closed reader into a failed assertion instead of a SIGPIPE
  // that ends the test process.
  void write(const std::string& s) { ASSERT_EQ(::send(peer, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
  void close_peer() {
    if (peer >= 0) ::close(peer);
    peer = -1;
  }
};

TEST(ClientReader, LinesKeepTheirLineFeedAndTheLastMayLackIt) {
  Pair p;
  // A line longer than the reader's buffer, an empty line, and a last line without LF.
  const std::string long_line = std::string(20000, 'x') + "\n";
  // Writes from a second thread so that the reader is at work during the pauses. Each 20 ms gap
  // gives it time to take "tw" or a lone \xC3 as a read of its own, which it then has to join with
  // what follows.
  std::thread writer([&] {
    p.write("one\n");
    p.write("tw");
    std::this_thread::sleep_for(20ms);
    p.write("o\n\xC3");  // a character split across two writes
    std::this_thread::sleep_for(20ms);
    p.write("\xA9\n" + long_line + "\nlast");
    p.close_peer();
  });
  client::ReplyReader reader(p.own);
  std::string line;
  std::vector<std::string> got;
  for (;;) {
    ReadLine r = client::read_reply_line(reader, line);
    if (r.kind != ReadLine::Kind::Line) {
      // The first result that is not a line ends the loop; anything but Eof is a failure, shown
      // with its message.
      EXPECT_EQ(r.kind, ReadLine::Kind::Eof) << r.error.message();
      break;
    }
    got.push_back(line);
  }
  // Joined before the checks, since the thread uses `p` and `long_line` by reference.
  writer.join();
  // \xC3\xA9 arrives in two writes yet comes out whole, so UTF-8 must be judged on the finished
  // line and not on each read.
  EXPECT_EQ(got, (std::vector<std::string>{"one\n", "two\n", "\xC3\xA9\n", long_line, "\n", "last"}));
  // The end stays the end.
  EXPECT_EQ(client::read_reply_line(reader, line).kind, ReadLine::Kind::Eof);
  // The buffer still held "last" before this call; at the end it is emptied, so no stale line is
  // left for the caller.
  EXPECT_EQ(line, "");
}

TEST(ClientReader, TheCapCountsTheLineWithoutItsLineFeed) {
  {
    Pair p;
    p.write("0123456789\n" + std::string(11, 'y') + "\n");
    // The second argument is the cap in bytes. Ten digits and a line feed are 11 bytes and still
    // pass; eleven 'y' do not.
    client::ReplyReader reader(p.own, 10);
    std::string line;
    EXPECT_EQ(client::read_reply_line(reader, line).kind, ReadLine::Kind::Line);
    EXPECT_EQ(line, "0123456789\n");
    ReadLine r = client::read_reply_line(reader, line);
    EXPECT_EQ(r.kind, ReadLine::Kind::Failed);
    EXPECT_EQ(r.error.message(), "reply line too long");
  }
  {
    // Over the cap before any line feed has come: no waiting for the rest.
    Pair p;
    // The peer stays open and no read time-out is set, so a reader that waited for the line feed
    // would block here.
    p.write(std::string(11, 'z'));
    client::ReplyReader reader(p.own, 10);
    std::string line;
    ReadLine r = client::read_reply_line(reader, line);
    EXPECT_EQ(r.kind, ReadLine::Kind::Failed);
    EXPECT_EQ(r.error.message(), "reply line too long");
  }
}

TEST(ClientReader, InvalidUtf8AndTimeOuts) {
  {
    Pair p;
    // 0xFF cannot occur in UTF-8. The line is complete, so the failure comes from its content
    // alone.
    p.write("ok\xFF\n");
    client::ReplyReader reader(p.own);
    std::string line;
    ReadLine r = client::read_reply_line(reader, line);
    EXPECT_EQ(r.kind, ReadLine::Kind::Failed);
    EXPECT_EQ(r.error.message(), "stream did not contain valid UTF-8");
  }
  {
    // A partial line and then silence: the time-out, not a line.
    Pair p;
    p.write("{\"type\"");
    // Set on the descriptor itself, before the reader makes its first read.
    client::set_read_timeout(p.own, 100ms);
    client::ReplyReader reader(p.own);
    std::string line;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client::read_reply_line(reader, line).kind, ReadLine::Kind::TimedOut);
    // The bound is 10 ms under the time-out, to leave room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  }
}

TEST(ClientExchange, ASilentServerTimesOut) {
  testsupport::TempDir dir("kvx");
  const auto sock = dir.path() / "c.sock";
  // The constructor has bound and is listening when it returns, so the connection below cannot
  // come too early.
  clienttest::FakeControlServer server(sock, {clienttest::Step::stall()});
  const auto start = std::chrono::steady_clock::now();
  client::Outcome o =
      client::exchange(client::connect_to(sock), control::protocol::Request::Status{}, std::chrono::seconds(1));
  const auto took = std::chrono::steady_clock::now() - start;
  const auto* failed = std::get_if<client::Outcome::Failed>(&o.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->message,
            "timed out waiting for the app's reply; the operation may still be running in the app, check "
            "`korvane-desktop status`");
  EXPECT_GE(took, 900ms);
  // Well under the 20 s after which the fake server gives up, so the end must have come from the
  // client's own time-out.
  EXPECT_LT(took, 10s);
  // request_line() joins the server's thread first, so the text is complete when it is read.
  EXPECT_EQ(server.request_line(), "{\"cmd\":\"status\"}\n");
  EXPECT_TRUE(server.saw_client_close());  // the socket is closed before exchange returns
}

TEST(ClientExchange, ConnectOutcomes) {
  testsupport::TempDir dir("kvx");
  EXPECT_TRUE(std::holds_alternative<client::NotRunning>(client::connect_to(dir.path() / "none.sock")));
  // A regular file in place of the socket.
  testsupport::write_file(dir.path() / "file.sock", "");
  // A missing path and a file that is no socket both count as the app not running, not as an
  // error.
  EXPECT_TRUE(std::holds_alternative<client::NotRunning>(client::connect_to(dir.path() / "file.sock")));

  // A path that could not be worked out is passed in as a failed Result and comes back as BadPath
  // with its message kept.
  auto bad = client::connect_to(util::Result<std::filesystem::path>(util::fail("no place for the socket")));
  // Has to be fatal: std::get on the wrong alternative would throw.
  ASSERT_TRUE(std::holds_alternative<client::BadPath>(bad));
  EXPECT_EQ(std::get<client::BadPath>(bad).message, "no place for the socket");

  // A failed connection comes back as NotConnected, unchanged and without sending.
  client::Outcome o = client::exchange(client::ConnectOutcome{client::BadPath{"x"}},
                                       control::protocol::Request::Quit{}, 1s);
  const auto* nc = std::get_if<client::Outcome::NotConnected>(&o.value);
  ASSERT_NE(nc, nullptr);
  ASSERT_TRUE(std::holds_alternative<client::BadPath>(nc->connect));
  EXPECT_EQ(std::get<client::BadPath>(nc->connect).message, "x");
}

TEST(ClientLaunch, TheBundleRuleAndTheExecutableItself) {
  using client::LaunchCommand;
  struct Case {
    std::string exe;
    LaunchCommand expected;
  };
  // The bundle is the directory exactly three levels above the executable, and its extension must
  // be ".app". For "/x/a.b.app/Contents/MacOS/k" the steps are MacOS, Contents, a.b.app, so
  // /usr/bin/open gets "/x/a.b.app". Relative paths stay relative and bytes that are not UTF-8
  // pass through unchanged. A leading dot starts a name, not an extension, so "/x/.app" is no
  // bundle.
  const std::vector<Case> cases = {
      {"/Applications/Korvane Vantor.app/Contents/MacOS/korvane-desktop",
       {"/usr/bin/open", {"/Applications/Korvane Vantor.app"}}},
      {"/x/a.b.app/Contents/MacOS/k", {"/usr/bin/open", {"/x/a.b.app"}}},
      {"/x/\xFF.app/Contents/MacOS/k", {"/usr/bin/open", {"/x/\xFF.app"}}},
      {"rel/Foo.app/Contents/MacOS/k", {"/usr/bin/open", {"rel/Foo.app"}}},
      // Another extension, another case, or no extension: the executable itself.
      {"/x/Foo.APP/Contents/MacOS/k", {"/x/Foo.APP/Contents/MacOS/k", {}}},
      {"/x/Foo.apps/Contents/MacOS/k", {"/x/Foo.apps/Contents/MacOS/k", {}}},
      {"/x/.app/Contents/MacOS/k", {"/x/.app/Contents/MacOS/k", {}}},
      {"/usr/lib/korvane/bin/korvane-desktop", {"/usr/lib/korvane/bin/korvane-desktop", {}}},
      // The ".app" directory one level too high or too low.
      {"/x/Foo.app/Contents/MacOS/bin/k", {"/x/Foo.app/Contents/MacOS/bin/k", {}}},
      {"/Foo.app/MacOS/k", {"/Foo.app/MacOS/k", {}}},
      // Fewer than three ancestors.
      {"/usr/bin/korvane-desktop", {"/usr/bin/korvane-desktop", {}}},
      {"/k", {"/k", {}}},
      {"a/k", {"a/k", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(client::launch_command_for(c.exe), c.expected);
  }
}

TEST(ClientLaunch, TheExecutableIsTheAppImageWhenThereIsOne) {
  // With no AppImage in play the answer is the running program, which here is the test binary.
  const auto self = std::filesystem::canonical("/proc/self/exe");
  testsupport::TempDir dir("kvcl");
  testsupport::write_file(dir / "Korvane.AppImage", "image");
  {
    testsupport::ScopedEnv env("APPIMAGE", std::nullopt);
    auto exe = client::app_executable();
    ASSERT_TRUE(exe) << exe.error().message();
    EXPECT_EQ(*exe, self);
  }
  {
    // This executable runs from the AppImage's mount ($APPDIR).
    testsupport::ScopedEnv env("APPIMAGE", (dir / "Korvane.AppImage").string());
    // The directory of the test binary acts as the mount, so the executable lies inside it and
    // APPIMAGE is accepted.
    testsupport::ScopedEnv mount("APPDIR", self.parent_path().string());
    EXPECT_EQ(client::app_executable().value(), dir / "Korvane.AppImage");
  }
  {
    // Inherited from another AppImage (a terminal started from one): not ours.
    testsupport::ScopedEnv env("APPIMAGE", (dir / "Korvane.AppImage").string());
    // The test binary is not under this directory, so APPIMAGE is ignored although the file
    // exists. Accepting it would start a different app.
    testsupport::ScopedEnv mount("APPDIR", dir.path().string());
    EXPECT_EQ(client::app_executable().value(), self);
  }
  {
    // Only an absolute path counts.
    testsupport::ScopedEnv env("APPIMAGE", "Korvane.AppImage");
    // APPDIR matches here, which leaves the relative path as the one reason to refuse.
    testsupport::ScopedEnv mount("APPDIR", self.parent_path().string());
    EXPECT_EQ(client::app_executable().value(), self);
  }
}

}  // namespace
