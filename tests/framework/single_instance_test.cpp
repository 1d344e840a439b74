#include "framework/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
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

// A socket bound at `path` and then closed: what a crashed instance leaves behind.
void make_stale_socket(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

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

TEST(SingleInstancePath, RuntimeDirWhenUsableElseADirectoryOfOurOwn) {
  EXPECT_EQ(si::socket_file_name("io.korvane.desktop"), "io_korvane_desktop_si.sock");
  EXPECT_EQ(si::socket_file_name("a-b.c"), "a_b_c_si.sock");
  TempDir dir;
  std::filesystem::create_directory(dir / "private");
  ::chmod((dir / "private").c_str(), 0700);
  std::filesystem::create_directory(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0755);
  ::symlink((dir / "private").c_str(), (dir / "link").c_str());
  const auto data = dir / "data";
  const auto own = data / "instance" / "io_korvane_desktop_si.sock";
  struct Case {
    std::optional<std::string> env;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {(dir / "private").string(), dir / "private" / "io_korvane_desktop_si.sock"},
      {(dir / "shared").string(), own},
      {(dir / "link").string(), own},
      {"relative", own},
      {"", own},
      {std::nullopt, own},
  };
  for (const auto& c : cases) {
    ScopedEnv env("XDG_RUNTIME_DIR", c.env);
    auto path = si::prepare_socket_path("io.korvane.desktop", data);
    ASSERT_TRUE(path) << path.error().chain();
    EXPECT_EQ(*path, c.expected) << c.env.value_or("(unset)");
  }
  EXPECT_EQ(si::lock_path_for("/run/u/x_si.sock"), "/run/u/x_si.sock.lock");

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
    auto path = si::prepare_socket_path("io.korvane.desktop", d / "data");
    ::umask(old_umask);
    ASSERT_TRUE(path) << path.error().chain();
    ASSERT_EQ(::lstat((d / "data" / "instance").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // Never through a link, never without a data directory.
  TempDir d;
  std::filesystem::create_directories(d / "data");
  ::symlink((dir / "shared").c_str(), (d / "data" / "instance").c_str());
  auto linked = si::prepare_socket_path("io.korvane.desktop", d / "data");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().chain(),
            "could not restrict permissions on " + util::quoted(d / "data" / "instance") + ": not a private directory");
  ASSERT_EQ(::stat((dir / "shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the link's target is left alone";
  auto none = si::prepare_socket_path("io.korvane.desktop", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().chain(), "no directory of our own for the single-instance socket");
}

TEST(SingleInstance, SecondStartHandsOverToTheFirst) {
  TempDir dir;
  auto path = dir / "si.sock";
  Inbox inbox;
  auto first = si::start(path, fast(), "unused", inbox.sink());
  ASSERT_EQ(first.kind, si::Outcome::Kind::Listening) << first.detail;
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(si::lock_path_for(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // flock locks belong to the open file, so a second start in this process is a second
  // instance as far as the lock is concerned.
  auto second = si::start(path, fast(), si::encode("/somewhere", {"korvane-desktop", "--use-vantor"}),
                          [](si::Message) { ADD_FAILURE() << "the second start must not listen"; });
  EXPECT_EQ(second.kind, si::Outcome::Kind::HandedOver) << second.detail;
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.messages[0], (si::Message{"/somewhere", {"korvane-desktop", "--use-vantor"}}));

  // The listener goes on accepting.
  EXPECT_EQ(si::start(path, fast(), si::encode("/again", {"p"}), nullptr).kind, si::Outcome::Kind::HandedOver);
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.messages[1].cwd, "/again");

  first.primary->remove_socket();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SingleInstance, StaleSocketIsReplaced) {
  TempDir dir;
  auto path = dir / "si.sock";
  make_stale_socket(path);
  logging::testing::Capture cap;
  Inbox inbox;
  auto first = si::start(path, fast(), "", inbox.sink());
  ASSERT_EQ(first.kind, si::Outcome::Kind::Listening) << first.detail;
  EXPECT_TRUE(cap.contains(logging::Level::Debug, "removed the stale socket"));
  int fd = connect_to(path);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

TEST(SingleInstance, NeverRemovesALiveSocketOrAFileThatIsNotOurSocket) {
  TempDir dir;
  // A live listener that does not take part in the lock (e.g. an older build).
  auto live = dir / "live.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, live.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ino_t before = inode_of(live);
  auto outcome = si::start(live, fast(), "", nullptr);
  EXPECT_EQ(outcome.kind, si::Outcome::Kind::Standalone);
  EXPECT_NE(outcome.detail.find("without the lock"), std::string::npos) << outcome.detail;
  EXPECT_EQ(inode_of(live), before);
  int fd = connect_to(live);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  ::close(listener);

  auto plain = dir / "plain";
  testsupport::write_file(plain, "data");
  outcome = si::start(plain, fast(), "", nullptr);
  EXPECT_EQ(outcome.kind, si::Outcome::Kind::Standalone);
  EXPECT_EQ(testsupport::read_file(plain), "data");
}

TEST(SingleInstance, RemovesOnlyTheSocketItBound) {
  TempDir dir;
  auto path = dir / "si.sock";
  auto first = si::start(path, fast(), "", nullptr);
  ASSERT_EQ(first.kind, si::Outcome::Kind::Listening);
  // Someone replaced the file since.
  std::filesystem::remove(path);
  testsupport::write_file(path, "someone else's");
  first.primary->remove_socket();
  EXPECT_EQ(testsupport::read_file(path), "someone else's");
}

TEST(SingleInstance, WithoutAListenerAfterTheWaitStartsWithoutListening) {
  TempDir dir;
  auto path = dir / "si.sock";
  // Somebody holds the lock but never binds.
  int lock = ::open(si::lock_path_for(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  auto start = std::chrono::steady_clock::now();
  auto outcome = si::start(path, fast(), "msg", nullptr);
  EXPECT_EQ(outcome.kind, si::Outcome::Kind::Standalone);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ::close(lock);

  // An unusable path (too long for a Unix socket) is the same branch.
  auto long_path = dir / std::string(120, 'x');
  EXPECT_EQ(si::start(long_path, fast(), "", nullptr).kind, si::Outcome::Kind::Standalone);
}

TEST(SingleInstance, OversizedSlowAndMalformedMessagesAreDropped) {
  TempDir dir;
  auto path = dir / "si.sock";
  Inbox inbox;
  auto o = fast();
  o.max_message = 64;
  logging::testing::Capture cap;
  auto first = si::start(path, o, "", inbox.sink());
  ASSERT_EQ(first.kind, si::Outcome::Kind::Listening);

  EXPECT_EQ(si::start(path, o, si::encode("/d", {std::string(100, 'a')}), nullptr).kind, si::Outcome::Kind::HandedOver);
  // A peer that never finishes its message.
  int slow = connect_to(path);
  ASSERT_GE(slow, 0);
  ASSERT_EQ(::write(slow, "/d", 2), 2);
  // A message without the separator.
  EXPECT_EQ(si::start(path, o, "no separator", nullptr).kind, si::Outcome::Kind::HandedOver);
  // And a good one after all of them.
  EXPECT_EQ(si::start(path, o, si::encode("/ok", {"p"}), nullptr).kind, si::Outcome::Kind::HandedOver);
  ASSERT_TRUE(inbox.wait_for(1));
  ::close(slow);
  EXPECT_EQ(inbox.messages[0].cwd, "/ok");
  EXPECT_EQ(inbox.messages.size(), 1u);
  EXPECT_TRUE(cap.contains(logging::Level::Warn, "longer than 64 bytes"));
  EXPECT_TRUE(cap.contains(logging::Level::Warn, "did not end within"));
  EXPECT_TRUE(cap.contains(logging::Level::Warn, "without the working directory"));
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
  auto path = dir / "si.sock";
  Inbox inbox;
  logging::testing::Capture cap;
  auto first = si::start(path, fast(), "", inbox.sink());
  ASSERT_EQ(first.kind, si::Outcome::Kind::Listening);
  ::chmod(path.c_str(), 0666);  // let the foreign peer reach it at all
  auto r = testsupport::run_process({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     (testsupport::helper_dir() / "si_peer").string(), "send", path.string(),
                                     si::encode("/evil", {"x"})});
  // It connected (4 would say it did not); its write may fail once the listener dropped it.
  ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 5) << r.exit_code << " " << r.err;
  // Our own message afterwards still arrives, and it is the only one.
  EXPECT_EQ(si::start(path, fast(), si::encode("/mine", {"p"}), nullptr).kind, si::Outcome::Kind::HandedOver);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.messages.size(), 1u);
  EXPECT_EQ(inbox.messages[0].cwd, "/mine");
  EXPECT_TRUE(cap.contains(logging::Level::Warn, "refused a connection from uid 65534"));
}

TEST(SingleInstance, SecondStartWritesNothingToAListenerOfAnotherUid) {
  if (!can_switch_uid()) GTEST_SKIP() << "needs root and setpriv";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  auto path = dir / "si.sock";
  auto out = dir / "received";
  // We hold the lock elsewhere, so start() takes the second-start branch.
  int lock = ::open(si::lock_path_for(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  auto peer = platform::process::spawn(
      platform::process::Command("setpriv")
          .args({"--reuid=65534", "--regid=65534", "--clear-groups", (testsupport::helper_dir() / "si_peer").string(),
                 "listen", path.string(), out.string()})
          .set_stdout(platform::process::Stdio::null()));
  ASSERT_TRUE(peer);
  Reaper reap_peer{*peer};
  for (int i = 0; i < 500 && !std::filesystem::exists(out.string() + ".ready"); ++i) std::this_thread::sleep_for(10ms);
  ::chmod(path.c_str(), 0666);
  auto outcome = si::start(path, fast(), si::encode("/secret", {"p"}), nullptr);
  EXPECT_EQ(outcome.kind, si::Outcome::Kind::Standalone);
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
  auto out = dir / "out";
  auto helper = (testsupport::helper_dir() / "si_app").string();

  auto first = platform::process::spawn(platform::process::Command(helper)
                                            .env("XDG_RUNTIME_DIR", (dir / "rt").string())
                                            .env("SI_APP_OUT", out.string())
                                            .set_stdout(platform::process::Stdio::null()));
  ASSERT_TRUE(first);
  Reaper reap_first{*first};
  for (int i = 0; i < 1000 && !std::filesystem::exists(out.string() + ".ready"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(out.string() + ".ready"));
  EXPECT_TRUE(std::filesystem::exists(dir / "rt" / "io_korvane_desktop_si.sock"));

  testsupport::ProcessOptions opts;
  opts.env = testsupport::current_env();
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
  // The first removed its socket at exit.
  EXPECT_FALSE(std::filesystem::exists(dir / "rt" / "io_korvane_desktop_si.sock"));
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
