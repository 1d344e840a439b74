// The wait of a client's start for the app it launched, against a stand-in app
// (tests/helpers/fake_app.cpp): how each way the app fares is told, and that only the
// launched app's own answer on the socket counts.
#include "control/client/start.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "support/test_support.h"
#include "util/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using control::client::StartOutcome;
using Kind = StartOutcome::Kind;

// Ends the process named in the file once it is there.
void end_sleeper(const fs::path& pidfile) {
  ASSERT_TRUE(testsupport::wait_until([&] { return !testsupport::read_file(pidfile).empty(); }, 10s));
  ::kill(static_cast<pid_t>(std::stol(testsupport::read_file(pidfile))), SIGKILL);
}

TEST(ClientStart, EachWayTheLaunchedAppFaresIsTold) {
  struct Case {
    std::string name;
    std::string mode;
    bool another_serves;  // the test itself serves the socket (an instance still exiting)
    std::chrono::milliseconds wait;
    Kind kind;
    std::string reason;
    bool sleeper;  // a process of the stand-in sleeps on afterwards
  };
  const std::string why = "Refusing to use the data directory: \"/h/logs\" is writable by other users (mode 0757)";
  const Case cases[] = {
      {"its reason", "fail", false, 20s, Kind::Ended, why, false},
      // The pipe stays open in the process it left behind: its end is told by its status.
      {"its reason while a process it started holds the pipe", "fail_holding", false, 20s, Kind::Ended, why, true},
      {"killed without a word", "killed", false, 20s, Kind::Ended,
       "Korvane Vantor ended without running (signal: 9 (SIGKILL))", false},
      {"handed over", "handover", false, 20s, Kind::HandedOver, "", false},
      {"it answers", "serve", false, 20s, Kind::Answered, "", true},
      {"no answer within the wait", "silent", false, 300ms, Kind::StillStarting, "", true},
      {"only another process answers", "silent", true, 300ms, Kind::StillStarting, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("kvs");
    const fs::path socket = dir / "c.sock";
    const fs::path pidfile = dir / "pid";
    util::UniqueFd other;
    if (c.another_serves) {
      other = util::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
      ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(::listen(other.get(), 8), 0);
      ASSERT_TRUE(control::client::served_by(socket, ::getpid()));
    }
    platform::process::Command cmd(testsupport::helper_dir() / "fake_app");
    cmd.set_stdout(platform::process::Stdio::null())
        .set_stderr(platform::process::Stdio::piped())
        .env("FAKE_APP_MODE", c.mode)
        .env("FAKE_APP_REASON", why)
        .env("FAKE_APP_SOCKET", socket.string())
        .env("FAKE_APP_PIDFILE", pidfile.string());
    auto child = platform::process::spawn(cmd);
    ASSERT_TRUE(child) << child.error().message();

    const StartOutcome got = control::client::wait_for_start(*child, child->take_stderr(), socket, c.wait);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.reason, c.reason);
    if (c.sleeper) end_sleeper(pidfile);
    if (!child->reaped()) (void)child->wait();
  }
}

}  // namespace
