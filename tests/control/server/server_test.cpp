#include "control/server/server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "control/server/server_fixture.h"
#include "framework/app_handle.h"
#include "framework/fixture.h"
#include "logging/log.h"
#include "util/text.h"

namespace ctltest {
namespace {

namespace fs = std::filesystem;
using control::server::BoundSocket;
using control::server::Server;
using logging::Level;

const std::string STATUS = R"({"cmd":"status"})";

mode_t mode_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool is_socket_file(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Binds a socket file at `path` and closes it: what a crashed run leaves behind.
void leave_stale_socket(const fs::path& path) {
  control::server::Socket fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

using ControlServerListener = ServerTest;

TEST_F(ControlServerListener, ModesOfDirectoryAndSocket) {
  ino_t first_inode = 0;
  for (mode_t mask : {mode_t(022), mode_t(0)}) {
    SCOPED_TRACE(mask);
    fs::remove_all(data_dir_);
    ScopedUmask umask(mask);
    EchoDispatch echo;
    // The data directory and the control directory are both created here.
    auto server = start(options(echo.fn()));
    ASSERT_TRUE(server);
    EXPECT_EQ(mode_of(data_dir_), 0700u);
    EXPECT_EQ(mode_of(control_dir()), 0700u);
    EXPECT_EQ(mode_of(socket_path()), 0600u);
    if (first_inode == 0) first_inode = server->bound().inode;
  }

  // An existing 0755 control directory ends 0700; its existing parent keeps its mode.
  fs::remove_all(data_dir_);
  fs::create_directories(control_dir());
  fs::permissions(data_dir_, fs::perms(0755));
  fs::permissions(control_dir(), fs::perms(0755));
  EchoDispatch echo;
  auto server = start(options(echo.fn()));
  ASSERT_TRUE(server);
  EXPECT_EQ(mode_of(data_dir_), 0755u);
  EXPECT_EQ(mode_of(control_dir()), 0700u);
  EXPECT_EQ(mode_of(socket_path()), 0600u);

  // The bound file is recorded with its identity; the slot keeps the first record.
  struct stat st;
  ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
  EXPECT_EQ(server->bound().path, socket_path());
  EXPECT_EQ(server->bound().device, st.st_dev);
  EXPECT_EQ(server->bound().inode, st.st_ino);
  ASSERT_NE(slot_.get(), nullptr);
  EXPECT_EQ(slot_.get()->path, socket_path());
  EXPECT_EQ(slot_.get()->inode, first_inode);
}

TEST_F(ControlServerListener, StaleFilesAreReplaced) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"stale socket", [](const fs::path& p) { leave_stale_socket(p); }},
      {"regular file", [](const fs::path& p) { std::ofstream(p) << "x"; }},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("/nonexistent-kv", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir_);
    fs::create_directories(control_dir());
    c.make(socket_path());
    logging::testing::Capture cap;
    EchoDispatch echo;
    auto server = control::server::Server::start(options(echo.fn()));
    if (c.name == "dangling link") {
      // Connecting finds nothing, so the link is not known to be stale: left in place,
      // and the bind fails.
      ASSERT_FALSE(server);
      EXPECT_EQ(server.error().messages().front(), "could not bind " + util::quoted(socket_path()));
      EXPECT_TRUE(fs::is_symlink(socket_path()));
      continue;
    }
    ASSERT_TRUE(server) << server.error().chain();
    EXPECT_TRUE(is_socket_file(socket_path()));
    EXPECT_TRUE(cap.contains(Level::Info, "Control server listening on " + util::quoted(socket_path())));
    EXPECT_EQ(exchange(socket_path(), STATUS + "\n").data, ok_line(STATUS) + "\n");
  }
}

TEST_F(ControlServerListener, LiveServerIsNeverReplaced) {
  logging::testing::Capture cap;
  EchoDispatch echo;
  auto first = start(options(echo.fn()));
  ASSERT_TRUE(first);
  runtime::OnceSlot<BoundSocket> second_slot;
  auto o = options(echo.fn());
  o.bound_slot = &second_slot;
  auto second = Server::start(std::move(o));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain(), "control socket " + util::quoted(socket_path()) + " is already in use");
  EXPECT_EQ(second_slot.get(), nullptr);

  // The first keeps its file and serves on; the probe looked like a silent client.
  EXPECT_EQ(exchange(socket_path(), STATUS + "\n").data, ok_line(STATUS) + "\n");
  first->stop();
  EXPECT_EQ(cap.count(Level::Warn), 0u);
  EXPECT_EQ(*echo.calls, 1);
}

TEST_F(ControlServerListener, StartFailures) {
  EchoDispatch echo;

  // A control directory that is a link elsewhere is not ours to use.
  testsupport::TempDir elsewhere("kvo");
  fs::permissions(elsewhere.path(), fs::perms(0755));
  fs::create_directories(data_dir_);
  fs::create_directory_symlink(elsewhere.path(), control_dir());
  auto linked = Server::bind(options(echo.fn()));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().chain(),
            "could not restrict permissions on " + util::quoted(control_dir()) + ": not a private directory");
  EXPECT_EQ(mode_of(elsewhere.path()), 0755u);
  fs::remove_all(data_dir_);

  // A file where the control directory belongs.
  fs::create_directories(data_dir_);
  std::ofstream(control_dir()) << "x";
  auto blocked = Server::bind(options(echo.fn()));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().chain(),
            "could not create " + util::quoted(control_dir()) + ": File exists (os error 17)");
  fs::remove_all(data_dir_);

  // A socket path over 100 bytes: the path's own message, and nothing is created.
  fs::path long_dir = tmp_.path() / std::string(100 - tmp_.path().native().size() - 21, 'x');
  ASSERT_EQ((long_dir / "control" / "control.sock").native().size(), 101u);
  auto o = options(echo.fn());
  o.data_dir = long_dir;
  auto too_long = Server::bind(std::move(o));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().chain(), "control socket path is too long for a unix socket (101 bytes): " +
                                          (long_dir / "control" / "control.sock").native());
  EXPECT_FALSE(fs::exists(long_dir));
  EXPECT_EQ(slot_.get(), nullptr);
}

// The task started for the application logs why it could not start, and ends. Here a
// directory at the socket path cannot be removed, so the bind fails.
TEST_F(ControlServerListener, SpawnedServerThatCannotStartLogsTheChain) {
  logging::testing::Capture cap;
  fs::create_directories(socket_path());
  auto app = framework::AppHandle::create(fwtest::context());
  control::server::Options o;
  o.data_dir = data_dir_;
  o.bound_slot = &slot_;
  control::server::spawn_with(app, std::move(o));
  const std::string expected =
      "Control server disabled: could not bind " + util::quoted(socket_path()) + ": Address already in use (os error 98)";
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cap.contains(Level::Warn, expected) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cap.contains(Level::Warn, expected));
  EXPECT_EQ(slot_.get(), nullptr);
}

TEST_F(ControlServerListener, ExitRemovesOnlyOurOwnFile) {
  EchoDispatch echo;
  auto server = start(options(echo.fn()));
  ASSERT_TRUE(server);
  BoundSocket bound = *slot_.get();
  server->stop();

  // Another file put there since is left alone (renamed over ours, so that it cannot
  // reuse our inode number).
  std::ofstream(control_dir() / "other") << "someone else's";
  fs::rename(control_dir() / "other", socket_path());
  control::server::remove_if_ours(bound);
  EXPECT_TRUE(fs::exists(socket_path()));

  fs::remove(socket_path());
  server = start(options(echo.fn()));
  ASSERT_TRUE(server);
  control::server::remove_if_ours(server->bound());
  EXPECT_FALSE(fs::exists(socket_path()));
}

TEST_F(ControlServerListener, StartingUpDispatch) {
  auto server = start(options(control::server::starting_up_dispatch()));
  ASSERT_TRUE(server);
  EXPECT_EQ(exchange(socket_path(), R"({"cmd":"quit"})" "\n").data,
            failed_line("the app is still starting up; try again shortly") + "\n");
}

// With every slot taken by a request at work, the next client waits in the backlog
// until one is free: working connections are never closed to make room.
TEST_F(ControlServerListener, ConnectionLimitMakesTheRestWaitWhileAllWork) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto o = options([released](const Request& request, const ProgressSink&) {
    if (request == Request(Request::Restart{})) released.wait();
    return DispatchResult{Reply::ok(control::protocol::encode_request(request)), std::nullopt};
  });
  o.max_connections = 2;
  auto server = start(std::move(o));
  ASSERT_TRUE(server);

  const std::string restart = R"({"cmd":"restart"})";
  Client busy1 = connect_to(socket_path());
  Client busy2 = connect_to(socket_path());
  ASSERT_TRUE(busy1.fd && busy2.fd);
  ASSERT_TRUE(send_bytes(busy1.fd.get(), restart + "\n"));
  ASSERT_TRUE(send_bytes(busy2.fd.get(), restart + "\n"));
  Client waiting = connect_to(socket_path());
  ASSERT_TRUE(waiting.fd);
  ASSERT_TRUE(send_bytes(waiting.fd.get(), STATUS + "\n"));
  auto early = read_until_end(waiting.fd.get(), 300ms);
  EXPECT_TRUE(early.timed_out);
  EXPECT_EQ(early.data, "");
  EXPECT_EQ(server->open_connections(), 2u);

  release.set_value();
  EXPECT_EQ(read_until_end(waiting.fd.get(), 5s).data, ok_line(STATUS) + "\n");
  EXPECT_EQ(read_until_end(busy1.fd.get(), 5s).data, ok_line(restart) + "\n");
  EXPECT_EQ(read_until_end(busy2.fd.get(), 5s).data, ok_line(restart) + "\n");
  server->stop();
}

// Silent connections cannot lock the user out: at the limit, the connection that has
// gone longest without sending anything makes room for the new one, so a status request
// is answered long before any read deadline; a request at work is not cut, and no more
// than the limit are ever open.
TEST_F(ControlServerListener, SilentConnectionsMakeRoomForANewRequest) {
  logging::testing::Capture cap;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto o = options([released](const Request& request, const ProgressSink& progress) {
    if (request == Request(Request::Restart{})) {
      progress("restart", "restarting");
      released.wait();
      return DispatchResult{Reply::ok("dashboard restarted and ready"), std::nullopt};
    }
    return DispatchResult{Reply::ok("status"), std::nullopt};
  });
  o.read_deadline = 120s;  // far beyond every wait below: only making room can answer
  auto server = start(std::move(o));
  ASSERT_TRUE(server);
  ASSERT_EQ(control::server::DEFAULT_MAX_CONNECTIONS, 32u);

  Client working = connect_to(socket_path());
  ASSERT_TRUE(working.fd);
  ASSERT_TRUE(send_bytes(working.fd.get(), R"({"cmd":"restart"})" "\n"));
  ASSERT_EQ(read_line(working.fd.get()), R"({"type":"progress","step":"restart","detail":"restarting"})");

  constexpr int SILENT = 40;
  std::vector<Client> silent;
  for (int i = 0; i < SILENT; ++i) {
    silent.push_back(connect_to(socket_path()));
    ASSERT_TRUE(silent.back().fd) << i;
  }
  auto start_time = std::chrono::steady_clock::now();
  auto status = exchange(socket_path(), STATUS + "\n", false, 20s);
  EXPECT_EQ(status.data, ok_line("status") + "\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start_time, 20s);

  // 1 working + 40 silent + 1 status through 32 slots: the 10 oldest silent ones went.
  for (int i = 0; i < SILENT; ++i) {
    auto r = read_until_end(silent[i].fd.get(), i < 10 ? 10s : 0ms);
    EXPECT_EQ(r.data, "") << i;
    EXPECT_EQ(r.ended(), i < 10) << i;
  }
  EXPECT_LE(server->open_connections(), 32u);
  EXPECT_EQ(cap.count(Level::Warn, "Closed the control connection that had gone longest without sending anything, "
                                   "to make room for a new one (32 at most at once)"),
            1u)
      << "rate-limited: one warning for the burst";
  EXPECT_EQ(cap.count(Level::Warn, "Control request read"), 0u);

  release.set_value();
  EXPECT_EQ(read_until_end(working.fd.get()).data, ok_line("dashboard restarted and ready") + "\n");
  silent.clear();
  server->stop();
}

// Making room never cuts a request still arriving: a client sending its line one byte
// every 100 ms, and one that has sent its line without a line feed and closes its sending
// side only later, are both answered while 40 silent connections come after them; the
// silent ones make room, the oldest first.
TEST_F(ControlServerListener, RequestsStillArrivingAreNeverClosedToMakeRoom) {
  logging::testing::Capture cap;
  auto o = options([](const Request&, const ProgressSink&) { return DispatchResult{Reply::ok("status"), std::nullopt}; });
  o.read_deadline = 60s;  // far beyond every wait below
  auto server = start(std::move(o));
  ASSERT_TRUE(server);
  ASSERT_EQ(control::server::DEFAULT_MAX_CONNECTIONS, 32u);
  const std::string line = STATUS + "\n";

  Client slow = connect_to(socket_path());
  Client unfinished = connect_to(socket_path());
  ASSERT_TRUE(slow.fd && unfinished.fd);
  ASSERT_TRUE(send_bytes(slow.fd.get(), line.substr(0, 1)));
  ASSERT_TRUE(send_bytes(unfinished.fd.get(), STATUS));
  std::thread trickle([&] {
    for (std::size_t i = 1; i < line.size(); ++i) {
      std::this_thread::sleep_for(100ms);  // the slow client's pace
      if (!send_bytes(slow.fd.get(), line.substr(i, 1))) return;
    }
  });

  constexpr int SILENT = 40;
  std::vector<Client> silent;
  for (int i = 0; i < SILENT; ++i) {
    silent.push_back(connect_to(socket_path()));
    ASSERT_TRUE(silent.back().fd) << i;
  }
  // 2 + 40 through 32 slots: wait until all have been accepted, i.e. 10 were closed.
  std::vector<int> all = {slow.fd.get(), unfinished.fd.get()};
  for (const auto& c : silent) all.push_back(c.fd.get());
  auto ended = [&] {
    std::vector<int> out;
    for (std::size_t i = 0; i < all.size(); ++i) {
      pollfd p{all[i], POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) out.push_back(static_cast<int>(i));
    }
    return out;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (ended().size() < 10 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  std::vector<int> expected_ended;
  for (int i = 0; i < 10; ++i) expected_ended.push_back(2 + i);  // silent[0..9]
  EXPECT_EQ(ended(), expected_ended);

  ::shutdown(unfinished.fd.get(), SHUT_WR);
  EXPECT_EQ(read_until_end(unfinished.fd.get()).data, ok_line("status") + "\n");
  trickle.join();
  EXPECT_EQ(read_until_end(slow.fd.get()).data, ok_line("status") + "\n");
  EXPECT_EQ(cap.count(Level::Warn, "Closed the control connection that had gone longest without sending anything, "
                                   "to make room for a new one (32 at most at once)"),
            1u);
  silent.clear();
  server->stop();
}

// When every connection has sent something, the one whose last byte came longest ago
// makes room; one still sending stays.
TEST_F(ControlServerListener, WhenAllAreSendingTheOneSilentLongestMakesRoom) {
  auto o = options([](const Request&, const ProgressSink&) { return DispatchResult{Reply::ok("status"), std::nullopt}; });
  o.read_deadline = 60s;
  o.max_connections = 3;
  auto server = start(std::move(o));
  ASSERT_TRUE(server);

  // Sends the bytes and waits until the server has read them (nothing left unread in
  // its receive queue), so that their order is the order the server saw.
  auto send_read = [](int fd, std::string_view bytes) {
    ASSERT_TRUE(send_bytes(fd, bytes));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int unread = 1;
    while ((::ioctl(fd, SIOCOUTQ, &unread) != 0 || unread > 0) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(unread, 0) << "the server did not read";
  };
  std::vector<Client> c;
  for (int i = 0; i < 3; ++i) {
    c.push_back(connect_to(socket_path()));
    ASSERT_TRUE(c.back().fd);
    send_read(c.back().fd.get(), STATUS.substr(0, 1));
  }
  send_read(c[0].fd.get(), STATUS.substr(1, 1));
  send_read(c[2].fd.get(), STATUS.substr(1, 1));

  EXPECT_EQ(exchange(socket_path(), STATUS + "\n", false, 10s).data, ok_line("status") + "\n");
  auto r = read_until_end(c[1].fd.get(), 5s);
  EXPECT_TRUE(r.ended());
  EXPECT_EQ(r.data, "");
  for (int i : {0, 2}) {
    ASSERT_TRUE(send_bytes(c[i].fd.get(), STATUS.substr(2) + "\n"));
    EXPECT_EQ(read_until_end(c[i].fd.get()).data, ok_line("status") + "\n") << i;
  }
  server->stop();
}

TEST_F(ControlServerListener, SlowRequestDoesNotHoldUpOthers) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto server = start(options([released](const Request& request, const ProgressSink&) {
    if (request == Request(Request::Restart{})) {
      released.wait();
      return DispatchResult{Reply::ok("dashboard restarted and ready"), std::nullopt};
    }
    return DispatchResult{Reply::ok("status"), std::nullopt};
  }));
  ASSERT_TRUE(server);
  Client slow = connect_to(socket_path());
  ASSERT_TRUE(slow.fd);
  ASSERT_TRUE(send_bytes(slow.fd.get(), R"({"cmd":"restart"})" "\n"));
  EXPECT_EQ(exchange(socket_path(), STATUS + "\n", false, 5s).data, ok_line("status") + "\n");
  release.set_value();
  EXPECT_EQ(read_until_end(slow.fd.get()).data, ok_line("dashboard restarted and ready") + "\n");
}

TEST_F(ControlServerListener, TwoHundredClientsAtOnce) {
  std::mutex mu;
  int running = 0, most = 0;
  auto server = start(options([&](const Request& request, const ProgressSink& progress) {
    {
      std::lock_guard lock(mu);
      most = std::max(most, ++running);
    }
    progress("wait", "waiting");
    std::this_thread::sleep_for(5ms);
    {
      std::lock_guard lock(mu);
      --running;
    }
    return DispatchResult{Reply::ok(control::protocol::encode_request(request)), std::nullopt};
  }));
  ASSERT_TRUE(server);

  const std::vector<std::string> requests = {
      STATUS, R"({"cmd":"open"})", R"({"cmd":"set_startup","enable":true})", R"({"cmd":"set_channel","channel":"dev"})",
      R"({"cmd":"set_backend","backend":"vantor_beta"})"};
  constexpr int N = 200;
  std::vector<std::string> got(N);
  std::vector<std::thread> clients;
  std::promise<void> go;
  auto go_future = go.get_future().share();
  for (int i = 0; i < N; ++i) {
    clients.emplace_back([&, i] {
      go_future.wait();
      got[i] = exchange(socket_path(), requests[i % requests.size()] + "\n", false, 30s).data;
    });
  }
  go.set_value();
  for (auto& t : clients) t.join();
  server->stop();

  for (int i = 0; i < N; ++i) {
    const std::string& request = requests[i % requests.size()];
    EXPECT_EQ(got[i], R"({"type":"progress","step":"wait","detail":"waiting"})"
                      "\n" +
                          ok_line(request) + "\n")
        << i;
  }
  EXPECT_LE(most, 32);
  EXPECT_GT(most, 1);
}

// While accepting fails (here: the descriptor table is full), one warning per failure
// and a pause after each; the server recovers as soon as accepting works again.
TEST_F(ControlServerListener, AcceptFailuresPauseAndRecover) {
  logging::testing::Capture cap;
  EchoDispatch echo;
  auto o = options(echo.fn());
  o.accept_retry_pause = 200ms;
  auto server = start(std::move(o));
  ASSERT_TRUE(server);
  control::server::Socket client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client);

  // Fill every free descriptor under a lowered limit.
  int highest = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  std::vector<control::server::Socket> filler;
  {
    rlimit low = old_limit;
    low.rlim_cur = static_cast<rlim_t>(highest) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    struct Restore {
      rlimit limit;
      ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{old_limit};
    for (int fd; (fd = ::fcntl(client.get(), F_DUPFD_CLOEXEC, 0)) >= 0;) filler.emplace_back(fd);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path().c_str(), socket_path().native().size());
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    std::this_thread::sleep_for(1s);
  }
  filler.clear();

  ASSERT_TRUE(send_bytes(client.get(), STATUS + "\n"));
  EXPECT_EQ(read_until_end(client.get()).data, ok_line(STATUS) + "\n");
  server->stop();
  size_t warnings = cap.count(Level::Warn, "Control socket accept failed: Too many open files (os error 24)");
  EXPECT_GE(warnings, 3u);
  EXPECT_LE(warnings, 7u);
  EXPECT_EQ(cap.count(Level::Warn), warnings);
}

// A peer of another uid: the private directory keeps it out; with the modes opened up
// for the test, the uid check refuses it before anything is read.
TEST_F(ControlServerListener, ForeignUidIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another uid";
  if (!fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/bin/python3"))
    GTEST_SKIP() << "needs setpriv and /usr/bin/python3";
  logging::testing::Capture cap;
  EchoDispatch echo;
  auto server = start(options(echo.fn()));
  ASSERT_TRUE(server);

  const std::string script = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(10)
try:
    s.connect(sys.argv[1])
except OSError as e:
    print("connect failed", e.errno)
    sys.exit(0)
try:
    s.sendall(b'{"cmd":"status"}\n')
except OSError:
    pass
data = b""
try:
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
except ConnectionResetError:
    pass
print("read", len(data))
)";
  auto run_foreign = [&] {
    testsupport::ProcessOptions po;
    po.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"HOME", "/"}};
    po.timeout = 30s;
    return testsupport::run_process({"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                                     "/usr/bin/python3", "-I", "-c", script, socket_path().native()},
                                    po);
  };

  // The modes alone keep it out (13 is EACCES).
  fs::permissions(tmp_.path(), fs::perms(0755));
  fs::permissions(data_dir_, fs::perms(0755));
  auto kept_out = run_foreign();
  EXPECT_EQ(kept_out.exit_code, 0) << kept_out.err;
  EXPECT_EQ(kept_out.out, "connect failed 13\n");

  // Opened up: it connects, but gets nothing and the request is never read.
  fs::permissions(control_dir(), fs::perms(0755));
  fs::permissions(socket_path(), fs::perms(0666));
  auto refused = run_foreign();
  EXPECT_EQ(refused.exit_code, 0) << refused.err;
  EXPECT_EQ(refused.out, "read 0\n");
  // Again, within the warning interval: not logged a second time.
  EXPECT_EQ(run_foreign().out, "read 0\n");

  // Our own clients are still served.
  EXPECT_EQ(exchange(socket_path(), STATUS + "\n").data, ok_line(STATUS) + "\n");
  server->stop();
  EXPECT_EQ(*echo.calls, 1);
  EXPECT_EQ(cap.count(Level::Warn, "Refused a control connection: it came from uid 65534"), 1u);
}

}  // namespace
}  // namespace ctltest
