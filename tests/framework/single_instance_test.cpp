#include "framework/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "logging/log.h"
#include "platform/process/process.h"
#include "support/test_support.h"
#include "util/text.h"

namespace framework::single_instance {
void PrintTo(const Message& m, std::ostream* os) {
  *os << "{cwd=" << util::quoted(m.cwd) << " args=[";
  for (const auto& a : m.args) *os << util::quoted(a) << " ";
  *os << "]}";
}
}  // namespace framework::single_instance

namespace {

namespace si = framework::single_instance;
using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Collects the messages a primary receives.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<si::Message> messages;

  std::function<void(si::Message)> sink() {
    return [this](si::Message m) {
      std::lock_guard lock(mu);
      messages.push_back(std::move(m));
      cv.notify_all();
    };
  }
  bool wait_for(size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return messages.size() >= n; });
  }
};

framework::SingleInstanceOptions fast() {
  framework::SingleInstanceOptions o;
  o.connect_wait = 300ms;
  o.read_deadline = 300ms;
  return o;
}

// The lock, the address file and the socket in one directory (a TempDir: 0700 and ours).
si::Paths paths_in(const TempDir& dir) { return {dir / "si.lock", dir / "si.addr", dir / "si.sock"}; }

// A socket bound at `path` and then closed: what a crashed instance leaves behind.
void make_stale_socket(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// What tests put at a single-instance path in place of what the program puts there.
enum class Odd { Fifo, Directory, PlainFile, DanglingLink, LinkToAFile, ForeignSocket, ForeignFile };

std::string odd_name(Odd odd) {
  const char* names[] = {"FIFO",           "directory",          "plain file",         "dangling link",
                         "link to a file", "socket of another uid", "file of another uid"};
  return names[int(odd)];
}

// Another uid's entry needs root to make.
bool can_plant(Odd odd) { return ::geteuid() == 0 || (odd != Odd::ForeignSocket && odd != Odd::ForeignFile); }

// Puts `odd` at `at`; the links point to `outside`/target (a file) or `outside`/missing.
void plant(Odd odd, const std::filesystem::path& at, const std::filesystem::path& outside) {
  switch (odd) {
    case Odd::Fifo:
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      break;
    case Odd::Directory:
      testsupport::write_file(at / "sub" / "file", "x");
      break;
    case Odd::PlainFile:
      testsupport::write_file(at, "data");
      break;
    case Odd::DanglingLink:
      ASSERT_EQ(::symlink((outside / "missing").c_str(), at.c_str()), 0);
      break;
    case Odd::LinkToAFile:
      ASSERT_EQ(::symlink((outside / "target").c_str(), at.c_str()), 0);
      break;
    case Odd::ForeignSocket:
      make_stale_socket(at);
      ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0);
      break;
    case Odd::ForeignFile:
      testsupport::write_file(at, "theirs");
      ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
      break;
  }
}

// The file the planted links point to, and that nothing may write to or create.
struct Outside {
  TempDir dir;
  Outside() {
    testsupport::write_file(dir / "target", "outside");
    ::chmod((dir / "target").c_str(), 0640);
  }
  void expect_untouched() const {
    EXPECT_EQ(testsupport::read_file(dir / "target"), "outside");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "missing")));
  }
};

int connect_to(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Kills a child that a failed assertion left running.
struct Reaper {
  platform::process::Child& child;
  ~Reaper() {
    if (!child.reaped()) {
      child.signal(SIGKILL);
      (void)child.wait();
    }
  }
};

// Waits for a child for at most `limit`; kills it when it overstays (the test then fails).
std::optional<platform::process::ExitStatus> wait_for_exit(platform::process::Child& child,
                                                           std::chrono::milliseconds limit = 10000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto exited = child.has_exited();
    if (exited && *exited) break;
    std::this_thread::sleep_for(10ms);
  }
  auto exited = child.has_exited();
  if (!exited || !*exited) {
    ADD_FAILURE() << "the child did not end in time";
    child.signal(SIGKILL);
  }
  auto status = child.wait();
  if (!status) return std::nullopt;
  return *status;
}

using testsupport::count_of;

ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(SingleInstanceMessage, EncodeAndDecode) {
  EXPECT_EQ(si::encode("/home/u", {"korvane-desktop", "--use-vantor"}),
            std::string("/home/u\0\0korvane-desktop\0--use-vantor", 37));
  struct Case {
    std::string bytes;
    std::optional<si::Message> message;
  };
  const Case cases[] = {
      {std::string("/w\0\0prog\0a b\0\0", 14), si::Message{"/w", {"prog", "a b", "", ""}}},
      {std::string("\0\0prog", 6), si::Message{"", {"prog"}}},
      {std::string("/w\0\0", 4), si::Message{"/w", {}}},
      // The first pair splits; a later pair is two separators.
      {std::string("/w\0\0a\0\0b", 8), si::Message{"/w", {"a", "", "b"}}},
      {std::string("/caf\xff\0\0\xfe", 8), si::Message{"/caf\xef\xbf\xbd", {"\xef\xbf\xbd"}}},
      {std::string("/w\0prog", 7), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(si::decode(c.bytes), c.message) << util::quoted(c.bytes);
  EXPECT_EQ(si::decode(si::encode("/d", {"p", "x"})), (si::Message{"/d", {"p", "x"}}));
}

TEST(SingleInstancePath, LockBesideTheDataSocketInTheRuntimeDirWhenUsable) {
  EXPECT_EQ(si::socket_file_name("io.korvane.desktop"), "io_korvane_desktop_si.sock");
  EXPECT_EQ(si::socket_file_name("a-b.c"), "a_b_c_si.sock");
  TempDir dir;
  std::filesystem::create_directory(dir / "private");
  ::chmod((dir / "private").c_str(), 0700);
  std::filesystem::create_directory(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0755);
  ::symlink((dir / "private").c_str(), (dir / "link").c_str());
  const auto long_rt = dir / std::string(100, 'r');
  std::filesystem::create_directory(long_rt);
  ::chmod(long_rt.c_str(), 0700);
  const auto data = dir / "data";
  const auto instance = data / "instance";
  const auto in_rt = dir / "private" / si::runtime_socket_name("io.korvane.desktop", instance);
  const auto own = instance / "io_korvane_desktop_si.sock";
  struct Case {
    std::optional<std::string> env;
    std::filesystem::path socket;
  };
  const Case cases[] = {
      {(dir / "private").string(), in_rt},
      {(dir / "shared").string(), own},
      {(dir / "link").string(), own},
      {"relative", own},
      {"", own},
      {std::nullopt, own},
      // The runtime directory's path would be too long for a socket.
      {long_rt.string(), own},
  };
  for (const auto& c : cases) {
    ScopedEnv env("XDG_RUNTIME_DIR", c.env);
    auto paths = si::prepare_paths("io.korvane.desktop", data);
    ASSERT_TRUE(paths) << paths.error().chain();
    // The lock and the address file never depend on the environment.
    EXPECT_EQ(paths->lock, instance / "io_korvane_desktop_si.sock.lock");
    EXPECT_EQ(paths->address, instance / "io_korvane_desktop_si.sock.addr");
    EXPECT_EQ(paths->socket, c.socket) << c.env.value_or("(unset)");
  }
  // The runtime directory's name tells data directories apart, and stays the same for one.
  const auto name = si::runtime_socket_name("io.korvane.desktop", instance);
  EXPECT_EQ(name.size(), std::string("io_korvane_desktop_si_0123456789abcdef.sock").size()) << name;
  EXPECT_EQ(name.rfind("io_korvane_desktop_si_", 0), 0u) << name;
  EXPECT_EQ(si::runtime_socket_name("io.korvane.desktop", dir / "data" / "." / "instance"), name);
  EXPECT_NE(si::runtime_socket_name("io.korvane.desktop", dir / "other" / "instance"), name);

  ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
  struct stat st {};
  // Created 0700 whatever the umask; an existing one is made exactly 0700.
  for (mode_t mode : {mode_t(0), mode_t(0755)}) {
    TempDir d;
    if (mode != 0) {
      std::filesystem::create_directories(d / "data" / "instance");
      ::chmod((d / "data" / "instance").c_str(), mode);
    }
    const mode_t old_umask = ::umask(0);
    auto paths = si::prepare_paths("io.korvane.desktop", d / "data");
    ::umask(old_umask);
    ASSERT_TRUE(paths) << paths.error().chain();
    ASSERT_EQ(::lstat((d / "data" / "instance").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // No socket path at all when even the private directory's is too long.
  auto deep = si::prepare_paths("io.korvane.desktop", dir / std::string(100, 'd'));
  ASSERT_TRUE(deep) << deep.error().chain();
  EXPECT_EQ(deep->socket, std::nullopt);
  // Never through a link, never without a data directory.
  TempDir d;
  std::filesystem::create_directories(d / "data");
  ::symlink((dir / "shared").c_str(), (d / "data" / "instance").c_str());
  auto linked = si::prepare_paths("io.korvane.desktop", d / "data");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().chain(),
            "could not restrict permissions on " + util::quoted(d / "data" / "instance") + ": not a private directory");
  ASSERT_EQ(::stat((dir / "shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the link's target is left alone";
  auto none = si::prepare_paths("io.korvane.desktop", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().chain(), "no data directory for the single-instance lock");
}

TEST(SingleInstance, SecondStartHandsOverToTheFirst) {
  TempDir dir;
  const auto paths = paths_in(dir);
  const auto& path = *paths.socket;
  Inbox inbox;
  auto first = si::start(paths, fast(), "unused", inbox.sink());
  ASSERT_EQ(first.kind, si::Outcome::Kind::Listening) << first.detail;
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(paths.lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The primary says where it listens.
  ASSERT_EQ(::lstat(paths.address.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testsupport::read_file(paths.address), path.string() + "\n");

  // flock locks belong to the open file, so a second start in this process is a second
  // instance as far as the lock is concerned.
  auto second = si::start(paths, fast(), si::encode("/somewhere", {"korvane-desktop", "--use-vantor"}),
                          [](si::Message) { ADD_FAILURE() << "the second start must not listen"; });
  EXPECT_EQ(second.kind, si::Outcome::Kind::HandedOver) << second.detail;
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.messages[0], (si::Message{"/somewhere", {"korvane-desktop", "--use-vantor"}}));

  // The listener goes on accepting; a later start finds the socket through the address
  // file alone, whatever socket path it would have chosen itself.
  auto elsewhere = paths;
  elsewhere.socket = dir / "never.sock";
  EXPECT_EQ(si::start(elsewhere, fast(), si::encode("/again", {"p"}), nullptr).kind, si::Outcome::Kind::HandedOver);
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.messages[1].cwd, "/again");

  first.primary->remove_socket();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(paths.address));
}

TEST(SingleInstance, StaleSocketAndAddressAreReplaced) {
  TempDir dir;
  const auto paths = paths_in(dir);
  make_stale_socket(*paths.socket);
  testsupport::write_file(paths.address, (dir / "gone.sock").string() + "\n");
  ::chmod(paths.address.c_str(), 0600);
  logging::testing::Capture cap;
  Inbox inbox;
  auto first = si::start(paths, fast(), "", inbox.sink());
  ASSERT_EQ(first.kind, si::Outcome::Kind::Listening) << first.detail;
  EXPECT_TRUE(cap.contains(logging::Level::Debug, "removed the stale socket"));
  EXPECT_FALSE(cap.contains(logging::Level::Warn, "not ours")) << "what we left behind is not reported as foreign";
  EXPECT_EQ(testsupport::read_file(paths.address), paths.socket->string() + "\n");
  int fd = connect_to(*paths.socket);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

TEST(SingleInstance, ALiveSocketWithoutTheLockIsNeverRemoved) {
  TempDir dir;
  const auto paths = paths_in(dir);
  const auto& live = *paths.socket;
  // A live listener that does not take part in the lock (e.g. an older build).
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, live.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ino_t before = inode_of(live);
  auto outcome = si::start(paths, fast(), "", nullptr);
  EXPECT_EQ(outcome.kind, si::Outcome::Kind::Refused);
  EXPECT_NE(outcome.detail.find(util::quoted(live) + " without the lock"), std::string::npos) << outcome.detail;
  EXPECT_EQ(inode_of(live), before);
  int fd = connect_to(live);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  ::close(listener);
}

// What is not ours at the lock, the socket or the address file is replaced in a private
// directory of ours; elsewhere the start is refused, naming the path, and the entry stays.
TEST(SingleInstance, AnythingNotOursAtItsPlacesIsReplacedOnlyInAPrivateDirectory) {
  enum class Place { Lock, Socket, Address };
  const char* place_names[] = {"lock", "socket", "address"};
  int cases = 0;
  for (Place place : {Place::Lock, Place::Socket, Place::Address}) {
    for (Odd odd : {Odd::Fifo, Odd::Directory, Odd::PlainFile, Odd::DanglingLink, Odd::LinkToAFile,
                    Odd::ForeignSocket, Odd::ForeignFile}) {
      // A regular file of ours is the lock itself, or an address left behind.
      if ((odd == Odd::PlainFile && place != Place::Socket) || !can_plant(odd)) continue;
      for (bool private_dir : {true, false}) {
        SCOPED_TRACE(odd_name(odd) + " at the " + place_names[int(place)] +
                     (private_dir ? " in a private directory" : " in a shared one"));
        ++cases;
        Outside outside;
        TempDir dir;
        const auto paths = paths_in(dir);
        const std::filesystem::path at =
            place == Place::Lock ? paths.lock : place == Place::Socket ? *paths.socket : paths.address;
        ASSERT_NO_FATAL_FAILURE(plant(odd, at, outside.dir.path()));
        if (!private_dir) ::chmod(dir.path().c_str(), 0755);
        struct stat planted {};
        ASSERT_EQ(::lstat(at.c_str(), &planted), 0);

        logging::testing::Capture cap;
        Inbox inbox;
        auto outcome = si::start(paths, fast(), "", inbox.sink());
        struct stat now {};
        if (private_dir) {
          ASSERT_EQ(outcome.kind, si::Outcome::Kind::Listening) << outcome.detail;
          EXPECT_TRUE(cap.contains(logging::Level::Warn, util::quoted(at) + "; it was not ours"));
          ASSERT_EQ(::lstat(at.c_str(), &now), 0);
          EXPECT_EQ(now.st_uid, ::geteuid());
          EXPECT_EQ(place == Place::Socket ? S_ISSOCK(now.st_mode) : S_ISREG(now.st_mode), true);
          // The one primary: a later start hands over to it.
          EXPECT_EQ(si::start(paths, fast(), si::encode("/w", {"p"}), nullptr).kind, si::Outcome::Kind::HandedOver);
          EXPECT_TRUE(inbox.wait_for(1));
        } else {
          EXPECT_EQ(outcome.kind, si::Outcome::Kind::Refused);
          EXPECT_NE(outcome.detail.find(util::quoted(at) + " is "), std::string::npos) << outcome.detail;
          EXPECT_NE(outcome.detail.find("not a private directory"), std::string::npos) << outcome.detail;
          ASSERT_EQ(::lstat(at.c_str(), &now), 0);
          EXPECT_EQ(now.st_ino, planted.st_ino) << "left alone";
        }
        outside.expect_untouched();
      }
    }
  }
  EXPECT_EQ(cases, ::geteuid() == 0 ? 38 : 26);
}

// Two starts that find the same foreign entry at the lock: the one that replaces it
// second must not remove the lock file the first has made and holds meanwhile.
TEST(SingleInstance, TwoStartsReplacingTheLockAtOnceLeaveOnePrimary) {
  TempDir dir;
  const auto paths = paths_in(dir);
  ASSERT_EQ(::mkfifo(paths.lock.c_str(), 0600), 0);
  Inbox inbox;
  si::Outcome first;
  auto o = fast();
  int calls = 0;
  // The first start has seen the FIFO and is about to replace it; the second one does
  // all of it now.
  o.before_lock_repair = [&] {
    if (calls++ == 0) first = si::start(paths, fast(), "", inbox.sink());
  };
  auto second = si::start(paths, o, si::encode("/late", {"p"}), nullptr);
  ASSERT_EQ(first.kind, si::Outcome::Kind::Listening) << first.detail;
  EXPECT_EQ(second.kind, si::Outcome::Kind::HandedOver) << second.detail;
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.messages[0].cwd, "/late");
}

TEST(SingleInstance, RemovesOnlyTheSocketAndAddressItMade) {
  TempDir dir;
  const auto paths = paths_in(dir);
  auto first = si::start(paths, fast(), "", nullptr);
  ASSERT_EQ(first.kind, si::Outcome::Kind::Listening);
  // Someone replaced both since.
  for (const auto& p : {*paths.socket, paths.address}) {
    testsupport::write_file(dir / "new", "someone else's");
    std::filesystem::rename(dir / "new", p);
  }
  first.primary->remove_socket();
  EXPECT_EQ(testsupport::read_file(*paths.socket), "someone else's");
  EXPECT_EQ(testsupport::read_file(paths.address), "someone else's");
}

TEST(SingleInstance, ALockHolderThatNeverSaysWhereItListensRefusesTheNextStart) {
  TempDir dir;
  const auto paths = paths_in(dir);
  auto o = fast();
  o.connect_wait = 100ms;
  // Somebody holds the lock but never listens; an address file names a dead socket, or
  // is not there at all.
  int lock = ::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  for (bool stale_address : {false, true}) {
    if (stale_address) {
      make_stale_socket(dir / "dead.sock");
      testsupport::write_file(paths.address, (dir / "dead.sock").string() + "\n");
    }
    auto start = std::chrono::steady_clock::now();
    auto outcome = si::start(paths, o, "msg", nullptr);
    EXPECT_EQ(outcome.kind, si::Outcome::Kind::Refused);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_NE(outcome.detail.find(util::quoted(stale_address ? dir / "dead.sock" : paths.address)), std::string::npos)
        << outcome.detail;
  }

  // When the holder ends during the wait, the waiting start takes its place.
  o.connect_wait = 10000ms;
  std::thread holder_ends([&] {
    std::this_thread::sleep_for(100ms);
    ::close(lock);
  });
  auto outcome = si::start(paths, o, "msg", nullptr);
  holder_ends.join();
  EXPECT_EQ(outcome.kind, si::Outcome::Kind::Listening) << outcome.detail;
}

TEST(SingleInstance, APrimaryWithoutAUsableSocketPathKeepsTheLock) {
  TempDir dir;
  auto o = fast();
  o.connect_wait = 100ms;
  for (std::optional<std::filesystem::path> socket : {std::optional<std::filesystem::path>(),
                                                      std::optional(dir / std::string(120, 'x'))}) {
    auto paths = paths_in(dir);
    paths.socket = socket;
    auto first = si::start(paths, o, "", nullptr);
    ASSERT_EQ(first.kind, si::Outcome::Kind::Alone);
    EXPECT_NE(first.detail.find(socket ? "too long" : "no path for the socket"), std::string::npos) << first.detail;
    // Still the only primary: a later start does not become another one.
    EXPECT_EQ(si::start(paths, o, "", nullptr).kind, si::Outcome::Kind::Refused);
  }
}

TEST(SingleInstance, OversizedSlowAndMalformedMessagesAreDropped) {
  TempDir dir;
  const auto paths = paths_in(dir);
  const auto& path = *paths.socket;
  Inbox inbox;
  auto o = fast();
  o.max_message = 64;
  logging::testing::Capture cap;
  auto first = si::start(paths, o, "", inbox.sink());
  ASSERT_EQ(first.kind, si::Outcome::Kind::Listening);

  // A dropped message is no hand-over: that start gets no answer and is refused, naming why.
  const auto expect_dropped = [&](const si::Outcome& outcome) {
    EXPECT_EQ(outcome.kind, si::Outcome::Kind::Refused);
    EXPECT_NE(outcome.detail.find("the running instance at " + util::quoted(path) + " did not take the hand-over ("),
              std::string::npos)
        << outcome.detail;
    EXPECT_NE(outcome.detail.find(") and still holds " + util::quoted(paths.lock)), std::string::npos)
        << outcome.detail;
  };
  expect_dropped(si::start(paths, o, si::encode("/d", {std::string(100, 'a')}), nullptr));
  // A peer that never finishes its message.
  int slow = connect_to(path);
  ASSERT_GE(slow, 0);
  ASSERT_EQ(::write(slow, "/d", 2), 2);
  // A message without the separator.
  expect_dropped(si::start(paths, o, "no separator", nullptr));
  // And a good one after all of them.
  EXPECT_EQ(si::start(paths, o, si::encode("/ok", {"p"}), nullptr).kind, si::Outcome::Kind::HandedOver);
  ASSERT_TRUE(inbox.wait_for(1));
  ::close(slow);
  EXPECT_EQ(inbox.messages[0].cwd, "/ok");
  EXPECT_EQ(inbox.messages.size(), 1u);
  EXPECT_TRUE(cap.contains(logging::Level::Warn, "longer than 64 bytes"));
  EXPECT_TRUE(cap.contains(logging::Level::Warn, "did not end within"));
  EXPECT_TRUE(cap.contains(logging::Level::Warn, "without the working directory"));
}

// Once the primary's exit has begun it answers "exiting" and runs no callback; the later
// start waits for it to end and becomes the primary, or is refused past its bound. A
// primary that takes the lock meanwhile is handed over to.
TEST(SingleInstance, AStartDuringTheExitWaitsForItAndNeverHandsOverToIt) {
  TempDir dir;
  const auto paths = paths_in(dir);
  Inbox first_inbox;
  std::atomic<bool> exiting{false};
  logging::testing::Capture cap;
  auto first = si::start(paths, fast(), "", first_inbox.sink(), [&] { return exiting.load(); });
  ASSERT_EQ(first.kind, si::Outcome::Kind::Listening) << first.detail;
  // Before the exit: "ok", as ever.
  EXPECT_EQ(si::start(paths, fast(), si::encode("/before", {"p"}), nullptr).kind, si::Outcome::Kind::HandedOver);
  ASSERT_TRUE(first_inbox.wait_for(1));
  exiting = true;

  // Past its bound: refused, naming the instance, the bound and the lock.
  auto bounded = fast();
  bounded.exit_wait = 200ms;
  const auto began = std::chrono::steady_clock::now();
  auto refused = si::start(paths, bounded, si::encode("/late", {"p"}), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
  EXPECT_EQ(refused.kind, si::Outcome::Kind::Refused);
  EXPECT_EQ(refused.detail, "the running instance at " + util::quoted(*paths.socket) +
                                " is exiting and has not ended within 200 ms (it still holds " +
                                util::quoted(paths.lock) + ")");
  EXPECT_EQ(cap.count(logging::Level::Info, "a start came while this instance is exiting; it runs once this "
                                            "instance has ended"),
            1u);

  // Another start takes the lock meanwhile (here: a primary beside the first, with a lock
  // of its own and the same address file) and listens: the waiting start hands over to it.
  {
    auto waiting = fast();
    waiting.exit_wait = 20000ms;
    si::Outcome handed;
    std::thread start([&] { handed = si::start(paths, waiting, si::encode("/waits", {"p"}), nullptr); });
    const bool waits = testsupport::wait_until(
        [&] { return cap.contains(logging::Level::Info, "the running instance is exiting; this start waits up to 20 s"); });
    auto other_paths = paths;
    other_paths.lock = dir / "other.lock";
    other_paths.socket = dir / "other.sock";
    Inbox other_inbox;
    auto other = waits ? si::start(other_paths, fast(), "", other_inbox.sink()) : si::Outcome{};
    start.join();
    ASSERT_TRUE(waits);
    ASSERT_EQ(other.kind, si::Outcome::Kind::Listening) << other.detail;
    EXPECT_EQ(handed.kind, si::Outcome::Kind::HandedOver) << handed.detail;
    ASSERT_TRUE(other_inbox.wait_for(1));
    EXPECT_EQ(other_inbox.messages[0].cwd, "/waits");
    other.primary->remove_socket();
    other.primary.reset();
  }
  // The other primary left the address file as the first wrote it no more: name the
  // first's socket again, as before.
  testsupport::write_file(paths.address, paths.socket->string() + "\n");
  ::chmod(paths.address.c_str(), 0600);

  // The first ends while a start waits: that start becomes the primary.
  auto waiting = fast();
  waiting.exit_wait = 20000ms;
  Inbox second_inbox;
  cap.clear();
  si::Outcome second;
  std::thread start([&] { second = si::start(paths, waiting, si::encode("/after", {"p"}), second_inbox.sink()); });
  const bool waits = testsupport::wait_until(
      [&] { return cap.contains(logging::Level::Info, "the running instance is exiting; this start waits up to 20 s"); });
  // The end of the first: its socket and address file go, then its lock.
  first.primary->remove_socket();
  first.primary.reset();
  start.join();
  ASSERT_TRUE(waits);
  ASSERT_EQ(second.kind, si::Outcome::Kind::Listening) << second.detail;
  EXPECT_EQ(first_inbox.messages.size(), 1u) << "the exiting instance took a hand-over";
  EXPECT_TRUE(second_inbox.messages.empty());
  // It is the primary now: later starts hand over to it.
  EXPECT_EQ(si::start(paths, fast(), si::encode("/next", {"p"}), nullptr).kind, si::Outcome::Kind::HandedOver);
  ASSERT_TRUE(second_inbox.wait_for(1));
  EXPECT_EQ(second_inbox.messages[0].cwd, "/next");
}

// A primary that reads the message and gives no answer: it died (the start then becomes
// the primary), or it dropped the message and lives on (the start is refused, saying so).
// Never a hand-over.
TEST(SingleInstance, APrimaryThatGivesNoAnswerIsNoHandOver) {
  struct Case {
    const char* action;
    si::Outcome::Kind kind;
  };
  for (const Case c : {Case{"die", si::Outcome::Kind::Listening}, Case{"stay", si::Outcome::Kind::Refused}}) {
    SCOPED_TRACE(c.action);
    TempDir dir;
    const auto paths = paths_in(dir);
    const auto out = dir / "received";
    auto peer = platform::process::spawn(
        platform::process::Command((testsupport::helper_dir() / "si_peer").string())
            .args({"mute", paths.socket->string(), out.string(), paths.lock.string(), paths.address.string(), c.action})
            .set_stdout(platform::process::Stdio::null()));
    ASSERT_TRUE(peer);
    Reaper reap_peer{*peer};
    ASSERT_TRUE(testsupport::wait_until([&] { return std::filesystem::exists(out.string() + ".ready"); }));
    auto o = fast();
    // Long enough for a peer that dies to be gone; a peer that stays is waited for this long.
    o.connect_wait = c.kind == si::Outcome::Kind::Listening ? 20000ms : 300ms;
    o.exit_wait = 20000ms;
    const std::string message = si::encode("/w", {"p"});
    auto outcome = si::start(paths, o, message, nullptr);
    EXPECT_EQ(outcome.kind, c.kind) << outcome.detail;
    EXPECT_EQ(testsupport::read_file(out), std::to_string(message.size()) + "\n") << "the peer read it all";
    if (c.kind == si::Outcome::Kind::Refused) {
      EXPECT_EQ(outcome.detail, "the running instance at " + util::quoted(*paths.socket) +
                                    " did not take the hand-over (it closed the connection without an answer) and "
                                    "still holds " +
                                    util::quoted(paths.lock));
    } else {
      auto status = wait_for_exit(*peer);
      ASSERT_TRUE(status);
      EXPECT_EQ(status->code(), 0);
      EXPECT_EQ(testsupport::read_file(paths.address), paths.socket->string() + "\n");
    }
  }
}

// A primary of the test's own: holds the lock and, with `listening`, listens and says
// where. It answers nothing.
struct FakePrimary {
  int lock = -1;
  int listener = -1;
  int conn = -1;
  FakePrimary(const si::Paths& paths, bool listening) {
    lock = ::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    if (!listening) return;
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, paths.socket->c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 4), 0);
    testsupport::write_file(paths.address, paths.socket->string() + "\n");
  }
  ~FakePrimary() {
    for (int fd : {conn, listener, lock})
      if (fd >= 0) ::close(fd);
  }
  // Accepts one start and reads its message to the end; keeps the connection open
  // without an answer, or (`drop`) closes it. False when no start came within 10 s.
  bool take_message(bool drop) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char buf[256];
    ssize_t n;
    while ((n = ::read(conn, buf, sizeof buf)) > 0) {
    }
    if (drop) {
      ::close(conn);
      conn = -1;
    }
    return n == 0;
  }
};

// Every wait of a later start ends at once on one of its stop signals (here SIGUSR1,
// pending for the waiting thread, which blocks it as the application blocks its own):
// the start neither becomes the primary nor hands over, and says which wait it left.
// Each of these waits is 20 s or longer.
TEST(SingleInstance, AStopSignalEndsEveryWaitOfALaterStart) {
  enum class Primary { Unlisted, Silent, Dropping, Exiting };
  struct Case {
    const char* name;
    Primary primary;
    const char* waited;
  };
  const Case cases[] = {
      {"a primary that has not said where it listens", Primary::Unlisted, "to listen"},
      {"a primary that has not answered yet", Primary::Silent, "to answer"},
      {"a primary that dropped the message", Primary::Dropping, "to end"},
      {"an exiting primary", Primary::Exiting, "to end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto paths = paths_in(dir);
    auto options = fast();
    options.connect_wait = 20000ms;
    options.read_deadline = 20000ms;
    options.exit_wait = 20000ms;
    options.stop_signals = {SIGUSR1};
    logging::testing::Capture cap;
    si::Outcome exiting;
    std::optional<FakePrimary> fake;
    if (c.primary == Primary::Exiting) {
      exiting = si::start(paths, fast(), "", nullptr, [] { return true; });
      ASSERT_EQ(exiting.kind, si::Outcome::Kind::Listening) << exiting.detail;
    } else {
      fake.emplace(paths, c.primary != Primary::Unlisted);
    }

    std::atomic<bool> blocked{false};
    si::Outcome outcome;
    std::thread start([&] {
      sigset_t usr1;
      sigemptyset(&usr1);
      sigaddset(&usr1, SIGUSR1);
      ::pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
      blocked = true;
      outcome = si::start(paths, options, si::encode("/w", {"p"}), nullptr);
    });
    const bool ready = testsupport::wait_until([&] { return blocked.load(); });
    // Once the start is in the wait the case is about (a signal that comes earlier waits,
    // pending, for the first look).
    bool in_wait = true;
    switch (c.primary) {
      case Primary::Unlisted:
        break;
      case Primary::Silent:
        in_wait = fake->take_message(false);
        break;
      case Primary::Dropping:
        in_wait = fake->take_message(true) &&
                  testsupport::wait_until([&] { return cap.contains(logging::Level::Debug, "no answer from"); });
        break;
      case Primary::Exiting:
        in_wait = testsupport::wait_until(
            [&] { return cap.contains(logging::Level::Info, "this start waits up to 20 s for it to end"); });
        break;
    }
    if (ready) ::pthread_kill(start.native_handle(), SIGUSR1);
    start.join();
    ASSERT_TRUE(ready);
    EXPECT_TRUE(in_wait);
    EXPECT_EQ(outcome.kind, si::Outcome::Kind::Stopped) << outcome.detail;
    EXPECT_EQ(outcome.signal, SIGUSR1);
    EXPECT_EQ(outcome.detail, std::string("received SIGUSR1 while waiting for the running instance ") + c.waited);
    EXPECT_FALSE(outcome.primary);
  }
}

// setpriv runs a helper as nobody; only root can do that.
bool can_switch_uid() {
  if (::geteuid() != 0) return false;
  auto r = testsupport::run_process({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "true"});
  return r.exit_code == 0;
}

TEST(SingleInstance, ListenerRefusesAPeerOfAnotherUid) {
  if (!can_switch_uid()) GTEST_SKIP() << "needs root and setpriv";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto paths = paths_in(dir);
  const auto& path = *paths.socket;
  Inbox inbox;
  logging::testing::Capture cap;
  auto first = si::start(paths, fast(), "", inbox.sink());
  ASSERT_EQ(first.kind, si::Outcome::Kind::Listening);
  ::chmod(path.c_str(), 0666);  // let the foreign peer reach it at all
  auto r = testsupport::run_process({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     (testsupport::helper_dir() / "si_peer").string(), "send", path.string(),
                                     si::encode("/evil", {"x"})});
  // It connected (4 would say it did not); its write may fail once the listener dropped it.
  ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 5) << r.exit_code << " " << r.err;
  // Our own message afterwards still arrives, and it is the only one.
  EXPECT_EQ(si::start(paths, fast(), si::encode("/mine", {"p"}), nullptr).kind, si::Outcome::Kind::HandedOver);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.messages.size(), 1u);
  EXPECT_EQ(inbox.messages[0].cwd, "/mine");
  EXPECT_TRUE(cap.contains(logging::Level::Warn, "refused a connection from uid 65534"));
}

TEST(SingleInstance, SecondStartWritesNothingToAListenerOfAnotherUid) {
  if (!can_switch_uid()) GTEST_SKIP() << "needs root and setpriv";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const auto paths = paths_in(dir);
  const auto& path = *paths.socket;
  auto out = dir / "received";
  // We hold the lock elsewhere and name the socket, so start() takes the second-start branch.
  int lock = ::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  testsupport::write_file(paths.address, path.string() + "\n");
  auto peer = platform::process::spawn(
      platform::process::Command("setpriv")
          .args({"--reuid=65534", "--regid=65534", "--clear-groups", (testsupport::helper_dir() / "si_peer").string(),
                 "listen", path.string(), out.string()})
          .set_stdout(platform::process::Stdio::null()));
  ASSERT_TRUE(peer);
  Reaper reap_peer{*peer};
  for (int i = 0; i < 500 && !std::filesystem::exists(out.string() + ".ready"); ++i) std::this_thread::sleep_for(10ms);
  ::chmod(path.c_str(), 0666);
  auto outcome = si::start(paths, fast(), si::encode("/secret", {"p"}), nullptr);
  EXPECT_EQ(outcome.kind, si::Outcome::Kind::Refused);
  EXPECT_NE(outcome.detail.find("belongs to uid 65534"), std::string::npos) << outcome.detail;
  auto status = wait_for_exit(*peer);
  ASSERT_TRUE(status);
  EXPECT_EQ(testsupport::read_file(out), "0\n");
  ::close(lock);
}

TEST(SingleInstanceProcess, SecondProcessExitsZeroAndTheFirstGetsItsDirectoryAndArguments) {
  TempDir dir;
  std::filesystem::create_directory(dir / "rt");
  ::chmod((dir / "rt").c_str(), 0700);
  std::filesystem::create_directory(dir / "work dir");
  const auto data = dir / "data";
  auto out = dir / "out";
  auto helper = (testsupport::helper_dir() / "si_app").string();

  auto first = platform::process::spawn(platform::process::Command(helper)
                                            .env("HOME", dir.path().string())
                                            .env("XDG_DATA_HOME", data.string())
                                            .env("XDG_RUNTIME_DIR", (dir / "rt").string())
                                            .env("SI_APP_OUT", out.string())
                                            .set_stdout(platform::process::Stdio::null()));
  ASSERT_TRUE(first);
  Reaper reap_first{*first};
  for (int i = 0; i < 1000 && !std::filesystem::exists(out.string() + ".ready"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(out.string() + ".ready"));
  const auto socket =
      dir / "rt" / si::runtime_socket_name("io.korvane.desktop", data / "io.korvane.desktop" / "instance");
  EXPECT_TRUE(std::filesystem::exists(socket));

  testsupport::ProcessOptions opts;
  opts.env = testsupport::current_env();
  (*opts.env)["HOME"] = dir.path().string();
  (*opts.env)["XDG_DATA_HOME"] = data.string();
  (*opts.env)["XDG_RUNTIME_DIR"] = (dir / "rt").string();
  (*opts.env)["SI_APP_OUT"] = (dir / "never").string();
  opts.cwd = dir / "work dir";
  opts.timeout = 10000ms;
  auto second = testsupport::run_process({helper, "--use-vantor", "a b"}, opts);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "never.ready"));

  auto status = wait_for_exit(*first);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 0);
  EXPECT_EQ(testsupport::read_file(out),
            "cwd=" + (dir / "work dir").string() + "\narg=" + helper + "\narg=--use-vantor\narg=a b\n");
  // The first removed its socket and its address file at exit.
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_FALSE(std::filesystem::exists(data / "io.korvane.desktop" / "instance" / "io_korvane_desktop_si.sock.addr"));
}

// One start of the si_app helper with its own HOME and data directory under `home`, and
// a runtime directory when one is given. It either listens (its ".ready" file appears;
// it is left running in `child`) or ends (`status`, and `err` its standard error). Its
// standard output (the log) goes to `out` + ".log".
struct SiStart {
  std::optional<platform::process::Child> child;
  std::optional<platform::process::ExitStatus> status;
  std::string err;
  std::filesystem::path out;

  bool listening() const { return child.has_value() && std::filesystem::exists(out.string() + ".ready"); }
  std::string log() const { return testsupport::read_file(out.string() + ".log"); }
  SiStart() = default;
  SiStart(SiStart&&) = default;
  ~SiStart() {
    if (child && !child->reaped()) {
      child->signal(SIGKILL);
      (void)child->wait();
    }
  }

  // Waits until it listens or ends.
  void settle() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (child && std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(out.string() + ".ready")) return;
      auto exited = child->try_wait();
      if (exited && *exited) {
        status = **exited;
        child.reset();
        err = testsupport::read_file(out.string() + ".err");
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (child) ADD_FAILURE() << "si_app neither listened nor ended";
  }
};

// Starts si_app (see SiStart) without waiting for it; `env` adds to its environment.
SiStart spawn_si_app(const std::filesystem::path& home, const std::optional<std::filesystem::path>& runtime,
                     const std::filesystem::path& out, const std::vector<std::string>& args = {},
                     const std::map<std::string, std::string>& env = {}) {
  platform::process::Command cmd((testsupport::helper_dir() / "si_app").string());
  cmd.args(args)
      .env("HOME", home.string())
      .env("XDG_DATA_HOME", (home / "data").string())
      .env("SI_APP_OUT", out.string());
  for (const auto& [name, value] : env) cmd.env(name, value);
  if (runtime)
    cmd.env("XDG_RUNTIME_DIR", runtime->string());
  else
    cmd.env_remove("XDG_RUNTIME_DIR");
  const auto err_path = out.string() + ".err";
  const auto log_path = out.string() + ".log";
  platform::process::UniqueFd err_fd(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  platform::process::UniqueFd log_fd(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  cmd.set_stderr(platform::process::Stdio::from_fd(err_fd.get()));
  cmd.set_stdout(platform::process::Stdio::from_fd(log_fd.get()));
  SiStart started;
  started.out = out;
  auto child = platform::process::spawn(cmd);
  if (!child) {
    ADD_FAILURE() << child.error().chain();
    return started;
  }
  started.child = std::move(*child);
  return started;
}

SiStart start_si_app(const std::filesystem::path& home, const std::optional<std::filesystem::path>& runtime,
                     const std::filesystem::path& out, const std::vector<std::string>& args = {},
                     const std::map<std::string, std::string>& env = {}) {
  SiStart started = spawn_si_app(home, runtime, out, args, env);
  started.settle();
  return started;
}

// The first start listens; a second one with `second_runtime` hands over to it and ends
// with status 0; the first gets its argument and ends with status 0.
void expect_one_primary(const TempDir& home, const std::optional<std::filesystem::path>& first_runtime,
                        const std::optional<std::filesystem::path>& second_runtime) {
  auto first = start_si_app(home.path(), first_runtime, home / "out");
  ASSERT_TRUE(first.listening()) << (first.status ? first.status->to_string() : "") << " " << first.err;
  auto second = start_si_app(home.path(), second_runtime, home / "never", {"again"});
  EXPECT_FALSE(second.listening()) << "a second primary";
  ASSERT_TRUE(second.status);
  EXPECT_EQ(second.status->code(), 0) << second.err;
  auto status = wait_for_exit(*first.child);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 0);
  EXPECT_NE(testsupport::read_file(home / "out").find("\narg=again\n"), std::string::npos);
}

// The application's exit as si_app holds it (put off, as a backend's stop puts it off):
// a start during it is not handed over. Past its bound it ends with status 1 and the
// reason on standard error; with a longer bound it waits, and runs as the primary once
// the exiting instance has ended.
TEST(SingleInstanceProcess, AStartDuringTheExitRunsOnceTheExitingInstanceHasEnded) {
  TempDir home("kvsi");
  std::filesystem::create_directories(home / "rt");
  ::chmod((home / "rt").c_str(), 0700);
  const auto release = home / "release";
  const std::map<std::string, std::string> hold = {{"SI_APP_HOLD_EXIT", release.string()}};
  auto first = start_si_app(home.path(), home / "rt", home / "first", {}, hold);
  ASSERT_TRUE(first.listening()) << first.err;
  first.child->signal(SIGTERM);
  ASSERT_TRUE(testsupport::wait_until([&] { return std::filesystem::exists(home / "first.exiting"); }));

  auto refused = start_si_app(home.path(), home / "rt", home / "refused", {"refused"},
                              {{"SI_APP_EXIT_WAIT_MS", "300"}});
  ASSERT_TRUE(refused.status) << "it listened beside the exiting instance";
  EXPECT_EQ(refused.status->code(), 1) << refused.status->to_string();
  const auto socket =
      home / "rt" / si::runtime_socket_name("io.korvane.desktop", home / "data" / "io.korvane.desktop" / "instance");
  EXPECT_NE(refused.err.find("Single instance: the running instance at " + util::quoted(socket) +
                             " is exiting and has not ended within 300 ms (it still holds "),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("; not starting, so that two instances never run at once\n"), std::string::npos)
      << refused.err;

  auto waiting = spawn_si_app(home.path(), home / "rt", home / "second", {"second"}, {{"SI_APP_EXIT_WAIT_MS", "60000"}});
  ASSERT_TRUE(testsupport::wait_until([&] {
    return waiting.log().find("the running instance is exiting; this start waits up to 60 s for it to end, then runs") !=
           std::string::npos;
  })) << waiting.log();
  EXPECT_FALSE(waiting.listening());
  // The exit ends.
  testsupport::write_file(release, "");
  auto first_status = wait_for_exit(*first.child);
  ASSERT_TRUE(first_status);
  EXPECT_EQ(first_status->code(), 0);
  EXPECT_FALSE(std::filesystem::exists(home / "first")) << "the exiting instance ran the callback";
  EXPECT_EQ(count_of(first.log(), "a start came while this instance is exiting; it runs once this instance has ended"),
            2u)
      << first.log();

  waiting.settle();
  ASSERT_TRUE(waiting.listening()) << (waiting.status ? waiting.status->to_string() : "") << waiting.err;
  // It is the primary: the next start hands over to it (and it ends, as si_app does).
  auto next = start_si_app(home.path(), home / "rt", home / "never", {"next"});
  ASSERT_TRUE(next.status);
  EXPECT_EQ(next.status->code(), 0) << next.err;
  auto second_status = wait_for_exit(*waiting.child);
  ASSERT_TRUE(second_status);
  EXPECT_EQ(second_status->code(), 0);
  EXPECT_NE(testsupport::read_file(home / "second").find("\narg=next\n"), std::string::npos);
}

// Whatever is found at a path of the single instance, in the runtime directory or in the
// data directory's private one, makes no second primary. Inside a directory of ours the
// entry is replaced; an `instance` directory that cannot be ours ends every start with
// an ERROR naming it and status 1.
TEST(SingleInstanceProcess, AnythingOddAtItsPathsLeavesOnePrimary) {
  const std::vector<Odd> all = {Odd::Fifo,        Odd::Directory,     Odd::PlainFile,  Odd::DanglingLink,
                                Odd::LinkToAFile, Odd::ForeignSocket, Odd::ForeignFile};
  // A regular file of ours at the lock is the lock.
  const std::vector<Odd> not_a_file = {Odd::Fifo,        Odd::Directory,     Odd::DanglingLink,
                                       Odd::LinkToAFile, Odd::ForeignSocket, Odd::ForeignFile};
  const std::filesystem::path instance = "data/io.korvane.desktop/instance";
  struct Place {
    std::string name;
    bool runtime;  // whether the starts have XDG_RUNTIME_DIR
    std::function<std::filesystem::path(const TempDir&)> path;
    std::vector<Odd> odds;
  };
  const std::vector<Place> places = {
      {"the lock", false, [&](const TempDir& h) { return h / instance / "io_korvane_desktop_si.sock.lock"; },
       not_a_file},
      {"the socket in the data directory", false,
       [&](const TempDir& h) { return h / instance / "io_korvane_desktop_si.sock"; }, all},
      {"the socket in the runtime directory", true,
       [&](const TempDir& h) { return h / "rt" / si::runtime_socket_name("io.korvane.desktop", h / instance); }, all},
      {"the address file", true, [&](const TempDir& h) { return h / instance / "io_korvane_desktop_si.sock.addr"; },
       {Odd::Fifo, Odd::Directory, Odd::LinkToAFile, Odd::ForeignFile}},
      // Where earlier builds kept the lock and the socket with a runtime directory.
      {"the earlier lock in the runtime directory", true,
       [](const TempDir& h) { return h / "rt" / "io_korvane_desktop_si.sock.lock"; }, {Odd::Fifo, Odd::DanglingLink}},
      {"the earlier socket in the runtime directory", true,
       [](const TempDir& h) { return h / "rt" / "io_korvane_desktop_si.sock"; }, {Odd::Fifo, Odd::DanglingLink}},
  };
  for (const auto& place : places) {
    for (Odd odd : place.odds) {
      if (!can_plant(odd)) continue;
      SCOPED_TRACE(odd_name(odd) + " at " + place.name);
      Outside outside;
      TempDir home("kvsi");
      std::filesystem::create_directories(home / "rt");
      ::chmod((home / "rt").c_str(), 0700);
      std::filesystem::create_directories(home / instance);
      ::chmod((home / instance).c_str(), 0700);
      ASSERT_NO_FATAL_FAILURE(plant(odd, place.path(home), outside.dir.path()));
      const std::optional<std::filesystem::path> runtime =
          place.runtime ? std::optional(home / "rt") : std::nullopt;
      expect_one_primary(home, runtime, runtime);
      outside.expect_untouched();
    }
  }

  // The private directory itself is not a directory of ours: nobody starts.
  const bool root = ::geteuid() == 0;
  enum class Instance { Fifo, PlainFile, DanglingLink, LinkToOurDirectory, ForeignDirectory };
  const char* instance_names[] = {"FIFO", "plain file", "dangling link", "link to a directory of ours",
                                  "directory of another uid"};
  for (Instance kind : {Instance::Fifo, Instance::PlainFile, Instance::DanglingLink, Instance::LinkToOurDirectory,
                        Instance::ForeignDirectory}) {
    if (kind == Instance::ForeignDirectory && !root) continue;
    SCOPED_TRACE(std::string("the private directory is a ") + instance_names[int(kind)]);
    TempDir home("kvsi");
    const auto dir = home / instance;
    std::filesystem::create_directories(dir.parent_path());
    std::filesystem::create_directories(home / "elsewhere");
    ::chmod((home / "elsewhere").c_str(), 0700);
    switch (kind) {
      case Instance::Fifo:
        ASSERT_EQ(::mkfifo(dir.c_str(), 0600), 0);
        break;
      case Instance::PlainFile:
        testsupport::write_file(dir, "");
        break;
      case Instance::DanglingLink:
        ASSERT_EQ(::symlink((home / "missing").c_str(), dir.c_str()), 0);
        break;
      case Instance::LinkToOurDirectory:
        ASSERT_EQ(::symlink((home / "elsewhere").c_str(), dir.c_str()), 0);
        break;
      case Instance::ForeignDirectory:
        std::filesystem::create_directory(dir);
        ::chmod(dir.c_str(), 0777);
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        break;
    }
    for (const char* out : {"out", "never"}) {
      auto started = start_si_app(home.path(), std::nullopt, home / out);
      EXPECT_FALSE(started.listening()) << "a primary beside what is not ours";
      ASSERT_TRUE(started.status);
      EXPECT_EQ(started.status->code(), 1) << started.status->to_string();
      EXPECT_NE(started.err.find("Single instance: "), std::string::npos) << started.err;
      EXPECT_NE(started.err.find(util::quoted(dir)), std::string::npos) << started.err;
      EXPECT_NE(started.err.find("; not starting, so that two instances never run at once\n"), std::string::npos)
          << started.err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(home / "elsewhere")) << "nothing made through the link";
  }
}

// Two starts that see the same data directory share one primary, whatever runtime
// directory each has: a login session's and a shell's without one, or two sessions'.
TEST(SingleInstanceProcess, StartsWithDifferentRuntimeDirectoriesShareOnePrimary) {
  struct Case {
    const char* name;
    std::optional<std::string> first, second;
  };
  const Case cases[] = {
      {"with, then without", "rt", std::nullopt},
      {"without, then with", std::nullopt, "rt"},
      {"two runtime directories", "rt", "rt2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home("kvsi");
    for (const char* rt : {"rt", "rt2"}) {
      std::filesystem::create_directories(home / rt);
      ::chmod((home / rt).c_str(), 0700);
    }
    auto dir = [&](const std::optional<std::string>& rt) {
      return rt ? std::optional(home / *rt) : std::optional<std::filesystem::path>();
    };
    expect_one_primary(home, dir(c.first), dir(c.second));
  }
}

// A private /tmp for one shell script: a mount namespace of its own with a fresh tmpfs
// on /tmp, so a test may take the well-known names there without meeting anyone else.
bool can_use_private_tmp() {
  if (::geteuid() != 0) return false;
  auto r = testsupport::run_process({"unshare", "--mount", "sh", "-c", "mount -t tmpfs -o mode=1777 kvtmp /tmp"});
  return r.exit_code == 0;
}

// Without XDG_RUNTIME_DIR the socket and its lock live in a directory of our own: another
// user who took the old names in /tmp (the lock file, a listener on the socket) makes no
// start run as a second primary.
TEST(SingleInstanceProcess, SquattedNamesInTmpDoNotMakeASecondPrimary) {
  if (!can_switch_uid() || !can_use_private_tmp()) GTEST_SKIP() << "needs root, setpriv and unshare";
  // $1: the helper directory. Prints what the test checks, one "name=value" per line.
  const std::string script = R"SH(
set -u
# The helpers may live under /tmp themselves (a build tree there), which the new /tmp
# hides: they are copied in through descriptors opened before.
exec 3<"$1/si_peer" 4<"$1/si_app" || exit 89
mount -t tmpfs -o mode=1777 kvtmp /tmp || exit 90
bin=$(mktemp -d /tmp/bin.XXXXXX) && chmod 755 "$bin" || exit 91
cat <&3 >"$bin/si_peer" && cat <&4 >"$bin/si_app" && chmod 755 "$bin/si_peer" "$bin/si_app" || exit 91
exec 3<&- 4<&-
set -- "$bin"
w=$(mktemp -d /tmp/w.XXXXXX) || exit 91
squat=$(mktemp -d /tmp/s.XXXXXX) && chmod 777 "$squat" || exit 91
nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"
$nobody touch /tmp/io_korvane_desktop_si.sock.lock || exit 92
$nobody "$1/si_peer" listen /tmp/io_korvane_desktop_si.sock "$squat/peer" >/dev/null 2>&1 &
squatter=$!
first=
trap 'kill -9 $squatter $first 2>/dev/null' EXIT
wait_for() { i=0; while [ ! -e "$1" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; [ -e "$1" ]; }
wait_for "$squat/peer.ready" || exit 93
echo "lock_owner=$(stat -c %u /tmp/io_korvane_desktop_si.sock.lock)"
echo "sock_owner=$(stat -c %u /tmp/io_korvane_desktop_si.sock)"
unset XDG_RUNTIME_DIR
export HOME="$w" XDG_DATA_HOME="$w/data"
SI_APP_OUT="$w/out" "$1/si_app" >/dev/null 2>&1 &
first=$!
wait_for "$w/out.ready" || exit 94
SI_APP_OUT="$w/never" timeout -s KILL 10 "$1/si_app" again >/dev/null 2>&1
echo "second=$?"
[ -e "$w/never.ready" ] && echo "second_listened=yes"
i=0; while kill -0 $first 2>/dev/null && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done
kill -9 $first 2>/dev/null
wait $first
echo "first=$?"
first=
grep -q '^arg=again$' "$w/out" 2>/dev/null && echo "handed_over=yes"
echo "dir_mode=$(stat -c %a "$w/data/io.korvane.desktop/instance")"
exit 0
)SH";
  testsupport::ProcessOptions opts;
  opts.timeout = 60000ms;
  auto r = testsupport::run_process(
      {"unshare", "--mount", "sh", "-c", script, "sh", testsupport::helper_dir().string()}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "lock_owner=65534\n"
            "sock_owner=65534\n"
            "second=0\n"
            "first=0\n"
            "handed_over=yes\n"
            "dir_mode=700\n")
      << r.err;
}

}  // namespace
