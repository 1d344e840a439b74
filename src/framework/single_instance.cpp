#include "framework/single_instance.h"
#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "framework/xdg.h"
#include "logging/log.h"
#include "runtime/runtime.h"
#include "util/file_util.h"
#include "util/private_dir.h"
#include "util/peer.h"
#include "util/text.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::framework::single_instance";
}

namespace framework::single_instance {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using Fd = platform::process::UniqueFd;

util::Result<sockaddr_un> make_addr(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof(addr.sun_path))
    return util::fail(fmt::format("socket path too long ({} bytes): {}", p.size(), util::quoted(path)));
  std::copy(p.begin(), p.end(), addr.sun_path);
  return addr;
}

// Connects once; the errno of a failure.
util::Result<Fd> connect_once(const sockaddr_un& addr) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return util::fail(util::Error::last_os_error());
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    return util::fail(util::Error::last_os_error());
  }
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// "SIGINT" for SIGINT.
std::string signal_name(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? fmt::format("SIG{}", abbrev) : fmt::format("signal {}", sig);
}

// The signals that end a later start's waits, as a descriptor that turns readable while
// one of them is pending (a signalfd). The caller keeps them blocked, so they stay
// pending until `take` reads one. Without signals (or without a signalfd) the waits are
// plain sleeps.
class StopSignals {
 public:
  explicit StopSignals(const std::vector<int>& signals) {
    if (signals.empty()) return;
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals) sigaddset(&set, sig);
    fd_ = Fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd_) LOG_WARN("Single instance: the waits cannot be ended by a signal: {}", util::Error::last_os_error());
  }

  // -1 without signals.
  int fd() const { return fd_.get(); }

  // The pending stop signal, taken; none when none is pending.
  std::optional<int> take() const {
    if (!fd_) return std::nullopt;
    signalfd_siginfo info;
    ssize_t n;
    do {
      n = ::read(fd_.get(), &info, sizeof info);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof info)) return std::nullopt;
    return static_cast<int>(info.ssi_signo);
  }

  // Waits `duration` (at most 50 ms at a time, as every wait here polls); the stop
  // signal that ended the wait early, if one did.
  std::optional<int> sleep(Clock::duration duration) const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::clamp<Clock::duration>(duration, Clock::duration::zero(), std::chrono::milliseconds(50)));
    if (!fd_) {
      std::this_thread::sleep_for(ms);
      return std::nullopt;
    }
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(ms.count())) > 0) return take();
    return std::nullopt;
  }

 private:
  Fd fd_;
};

enum class ReadEnd { Complete, TooLong, TimedOut, Failed, Stopped };

// Reads to EOF, at most `cap` bytes, until `deadline`; a stop signal (when `stops` is
// given) ends the read with Stopped, the signal in `stopped_by`.
ReadEnd read_message(int fd, size_t cap, Clock::time_point deadline, std::string& out,
                     const StopSignals* stops = nullptr, int* stopped_by = nullptr) {
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ReadEnd::TimedOut;
    pollfd p[2] = {{fd, POLLIN, 0}, {stops ? stops->fd() : -1, POLLIN, 0}};
    int r = ::poll(p, 2, static_cast<int>(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      return ReadEnd::Failed;
    }
    if (r == 0) return ReadEnd::TimedOut;
    if (p[1].revents & POLLIN) {
      if (auto sig = stops->take()) {
        if (stopped_by) *stopped_by = *sig;
        return ReadEnd::Stopped;
      }
    }
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ReadEnd::Failed;
    }
    if (n == 0) return ReadEnd::Complete;
    if (out.size() + static_cast<size_t>(n) > cap) return ReadEnd::TooLong;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The primary's answer to a message, one line.
constexpr std::string_view OK_ANSWER = "ok\n";
constexpr std::string_view EXITING_ANSWER = "exiting\n";

// Sends a short answer without ever waiting: it fits the fresh connection's buffer, and
// a peer that has gone away only loses it.
void send_answer(int fd, std::string_view answer) {
  while (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
}

enum class Answer { Ok, Exiting, None, Stopped };

// The primary's answer, read to EOF until `deadline`; `why` says what came instead of one.
// A stop signal ends the wait (Stopped, the signal in `stopped_by`).
Answer read_answer(int fd, Clock::time_point deadline, std::string& why, const StopSignals& stops, int& stopped_by) {
  std::string text;
  switch (read_message(fd, 64, deadline, text, &stops, &stopped_by)) {
    case ReadEnd::Stopped:
      return Answer::Stopped;
    case ReadEnd::Complete:
      if (text == OK_ANSWER) return Answer::Ok;
      if (text == EXITING_ANSWER) return Answer::Exiting;
      why = text.empty() ? "it closed the connection without an answer"
                         : fmt::format("it answered {}", util::quoted(text));
      return Answer::None;
    case ReadEnd::TooLong:
      why = "its answer was too long";
      return Answer::None;
    case ReadEnd::TimedOut:
      why = "it did not answer in time";
      return Answer::None;
    case ReadEnd::Failed:
      why = fmt::format("reading its answer failed: {}", util::Error::last_os_error());
      return Answer::None;
  }
  return Answer::None;
}

// Which file is at a path: every primary writes a new address file (a rename), so a
// change tells that another primary has taken over.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t ctime_sec = 0;
  long ctime_nsec = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec};
}

Outcome refused(std::string detail) {
  Outcome o;
  o.kind = Outcome::Kind::Refused;
  o.detail = std::move(detail);
  return o;
}

// A wait for the running instance (`what`: "to end") ended by the stop signal `sig`.
Outcome stopped(int sig, std::string_view what) {
  Outcome o;
  o.kind = Outcome::Kind::Stopped;
  o.signal = sig;
  o.detail = fmt::format("received {} while waiting for the running instance {}", signal_name(sig), what);
  return o;
}

int try_lock(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

bool ours(const struct stat& st) { return st.st_uid == ::geteuid(); }

// What an entry is, for messages: "a FIFO", "a socket of uid 65534".
std::string describe(const struct stat& st) {
  const char* kind = S_ISREG(st.st_mode)    ? "a regular file"
                     : S_ISDIR(st.st_mode)  ? "a directory"
                     : S_ISLNK(st.st_mode)  ? "a symbolic link"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                     : S_ISCHR(st.st_mode)  ? "a character device"
                     : S_ISBLK(st.st_mode)  ? "a block device"
                                            : "an entry of unknown kind";
  if (ours(st)) return kind;
  return fmt::format("{} of uid {}", kind, st.st_uid);
}

// Removes the entry at `path` that `what` describes and that we did not put there, when
// its directory is private to us (nobody else can have put anything there). A directory
// goes with its contents; links are removed, never followed.
util::Status remove_foreign(const fs::path& path, const std::string& what) {
  const fs::path dir = path.parent_path();
  if (!util::is_private_dir(dir))
    return util::fail(fmt::format("{} is {}; it is left alone because {} is not a private directory of ours",
                                  util::quoted(path), what, util::quoted(dir)));
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec)
    return util::fail(
        fmt::format("cannot remove {} at {}: {}", what, util::quoted(path), util::Error::from_errno(ec.value())));
  LOG_WARN("Single instance: removed {} at {}; it was not ours", what, util::quoted(path));
  return {};
}

// Removes what is at the lock's place, if it is still not a lock file of ours, while
// holding a lock on the lock's directory: two starts that found the same thing there must
// not remove the lock file that one of them has made meanwhile. Waits at most until
// `deadline` for the directory's lock.
util::Status repair_lock(const fs::path& lock, Clock::time_point deadline) {
  const fs::path dir = lock.parent_path();
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) return util::fail(fmt::format("cannot open {}: {}", util::quoted(dir), util::Error::last_os_error()));
  while (try_lock(dir_fd.get()) != 0) {
    if (errno != EWOULDBLOCK || Clock::now() >= deadline)
      return util::fail(fmt::format("cannot lock {} to replace what is at {}: {}", util::quoted(dir),
                                    util::quoted(lock), util::Error::last_os_error()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  struct stat st;
  if (::lstat(lock.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return util::fail(fmt::format("cannot inspect {}: {}", util::quoted(lock), util::Error::last_os_error()));
  }
  if (S_ISREG(st.st_mode) && ours(st)) return {};
  return remove_foreign(lock, describe(st));
}

// Opens the lock file (created 0600 when missing); whatever is in its place and is not a
// regular file of ours is replaced first.
util::Result<Fd> open_lock(const fs::path& lock, const SingleInstanceOptions& options) {
  const auto deadline = Clock::now() + options.connect_wait;
  for (int repairs = 0;;) {
    // Never blocks on a FIFO, never follows a link, never takes a terminal.
    Fd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    struct stat st;
    if (fd) {
      if (::fstat(fd.get(), &st) != 0)
        return util::fail(fmt::format("cannot inspect {}: {}", util::quoted(lock), util::Error::last_os_error()));
      if (S_ISREG(st.st_mode) && ours(st)) return fd;
      fd.reset();
    } else {
      auto err = util::Error::last_os_error();
      if (::lstat(lock.c_str(), &st) != 0) {
        // Gone since the open (another start replaced it): try again, a few times.
        if (errno == ENOENT && repairs++ < 2) continue;
        return util::fail(fmt::format("cannot open the lock file {}: {}", util::quoted(lock), err));
      }
      if (S_ISREG(st.st_mode) && ours(st))
        return util::fail(fmt::format("cannot open the lock file {}: {}", util::quoted(lock), err));
    }
    if (repairs++ == 2)
      return util::fail(fmt::format("{} is {} again after it was removed", util::quoted(lock), describe(st)));
    if (options.before_lock_repair) options.before_lock_repair();
    if (auto repaired = repair_lock(lock, deadline); !repaired) return util::fail(std::move(repaired.error()));
  }
}

// Removes the address file an earlier primary left behind, and whatever else is there.
util::Status clear_address(const fs::path& address) {
  struct stat st;
  if (::lstat(address.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return util::fail(fmt::format("cannot inspect {}: {}", util::quoted(address), util::Error::last_os_error()));
  }
  if (!S_ISREG(st.st_mode) || !ours(st)) return remove_foreign(address, describe(st));
  if (::unlink(address.c_str()) != 0 && errno != ENOENT)
    return util::fail(fmt::format("cannot remove {}: {}", util::quoted(address), util::Error::last_os_error()));
  return {};
}

// The socket path the primary wrote into the address file: our regular file, one
// absolute path and a newline.
util::Result<fs::path> read_address(const fs::path& address) {
  util::ReadOptions read_options;
  read_options.max_bytes = 4096;
  read_options.follow_links = false;
  read_options.owner_only = true;
  auto text = util::read_file(address, read_options);
  if (!text) return util::fail(std::move(text.error()));
  std::string_view path(*text);
  if (path.empty() || path.back() != '\n') return util::fail("not a whole line");
  path.remove_suffix(1);
  if (path.empty() || path.front() != '/' || path.find('\n') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos)
    return util::fail("not an absolute path");
  return fs::path(std::string(path));
}

}  // namespace

struct Primary::Shared {
  explicit Shared(int fd) : listen_fd(fd) {}
  ~Shared() {
    if (listen_fd >= 0) ::close(listen_fd);
  }
  int listen_fd;
  std::atomic<bool> stopping{false};
};

std::string socket_file_name(std::string_view identifier) {
  std::string name(identifier);
  for (char& c : name)
    if (c == '.' || c == '-') c = '_';
  return name + "_si.sock";
}

std::string runtime_socket_name(std::string_view identifier, const fs::path& private_dir) {
  // FNV-1a: the same directory gives the same name in every start.
  std::error_code ec;
  fs::path dir = fs::absolute(private_dir, ec);
  if (ec) dir = private_dir;
  dir = dir.lexically_normal();
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : dir.native()) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  std::string name = socket_file_name(identifier);
  name.resize(name.size() - std::string_view(".sock").size());
  return fmt::format("{}_{:016x}.sock", name, hash);
}

util::Result<Paths> prepare_paths(std::string_view identifier, const std::optional<fs::path>& data_dir) {
  if (!data_dir) return util::fail("no data directory for the single-instance lock");
  const fs::path dir = *data_dir / PRIVATE_DIR_NAME;
  // The data directory and its ancestors as every directory of ours (0777 before the
  // umask); only the single instance's own directory is private.
  auto made = util::create_dir_all(*data_dir);
  if (made) made = util::create_dirs_private(dir);
  if (!made)
    return util::fail(std::move(made.error()).context(fmt::format("could not create {}", util::quoted(dir))));
  if (auto restricted = util::restrict_dir(dir); !restricted)
    return util::fail(
        std::move(restricted.error()).context(fmt::format("could not restrict permissions on {}", util::quoted(dir))));
  const std::string name = socket_file_name(identifier);
  Paths paths;
  paths.lock = dir / (name + ".lock");
  paths.address = dir / (name + ".addr");
  auto fits = [](const fs::path& p) { return p.native().size() < sizeof(sockaddr_un::sun_path); };
  if (auto runtime = usable_runtime_dir()) {
    fs::path socket = *runtime / runtime_socket_name(identifier, dir);
    if (fits(socket)) paths.socket = std::move(socket);
  }
  if (!paths.socket && fits(dir / name)) paths.socket = dir / name;
  return paths;
}

std::string encode(std::string_view cwd, const std::vector<std::string>& args) {
  std::string out(cwd);
  out.append(2, '\0');
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out.push_back('\0');
    out += args[i];
  }
  return out;
}

std::optional<Message> decode(std::string_view bytes) {
  auto sep = bytes.find(std::string_view("\0\0", 2));
  if (sep == std::string_view::npos) return std::nullopt;
  Message m;
  m.cwd = util::lossy_utf8(bytes.substr(0, sep));
  std::string_view rest = bytes.substr(sep + 2);
  if (rest.empty()) return m;
  for (;;) {
    auto nul = rest.find('\0');
    m.args.push_back(util::lossy_utf8(rest.substr(0, nul)));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return m;
}

std::string current_dir_text() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::char_traits<char>::length(buf.data()));
      return buf;
    }
    if (errno != ERANGE || buf.size() >= (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

Primary::~Primary() {
  stop();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void Primary::stop() {
  if (!shared_) return;
  if (!shared_->stopping.exchange(true)) ::shutdown(shared_->listen_fd, SHUT_RDWR);
}

void Primary::remove_socket() {
  if (removed_) return;
  removed_ = true;
  struct stat st;
  if (!address_.empty() && ::lstat(address_.c_str(), &st) == 0 && st.st_dev == address_dev_ &&
      st.st_ino == address_ino_)
    ::unlink(address_.c_str());
  if (!path_.empty() && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
    ::unlink(path_.c_str());
}

struct Starter {
  // What a primary does with the messages: the callback, and whether it has begun to exit.
  struct Listener {
    std::function<void(Message)> on_message;
    std::function<bool()> exit_begun;
  };

  static Outcome run(const Paths& paths, const SingleInstanceOptions& options, const std::string& message,
                     Listener listener) {
    auto lock = open_lock(paths.lock, options);
    if (!lock) return refused(lock.error().message());
    if (try_lock(lock->get()) == 0) return become_primary(std::move(*lock), paths, options, std::move(listener));
    if (errno != EWOULDBLOCK)
      return refused(fmt::format("cannot lock {}: {}", util::quoted(paths.lock), util::Error::last_os_error()));
    const StopSignals stops(options.stop_signals);
    return hand_over(std::move(*lock), paths, options, message, std::move(listener), stops);
  }

  static Outcome hand_over(Fd lock, const Paths& paths, const SingleInstanceOptions& options,
                           const std::string& message, Listener listener, const StopSignals& stops) {
    auto deadline = Clock::now() + options.connect_wait;
    Fd conn;
    fs::path path;
    std::optional<FileId> address_id;
    for (;;) {
      std::string failure;
      address_id = file_id(paths.address);
      auto where = read_address(paths.address);
      if (where) {
        path = std::move(*where);
        auto addr = make_addr(path);
        if (!addr) return refused(addr.error().message());
        auto c = connect_once(*addr);
        if (c) {
          conn = std::move(*c);
          break;
        }
        failure = fmt::format("cannot reach the running instance at {}: {}", util::quoted(path), c.error());
        int err = c.error().os_error();
        if (err != ENOENT && err != ECONNREFUSED) return refused(std::move(failure));
      } else {
        failure = fmt::format("the running instance has not said where it listens: {}: {}",
                              util::quoted(paths.address), where.error());
      }
      // The primary may have ended meanwhile: this start then takes its place.
      if (try_lock(lock.get()) == 0) return become_primary(std::move(lock), paths, options, std::move(listener));
      if (Clock::now() >= deadline) return refused(std::move(failure));
      if (auto sig = stops.sleep(deadline - Clock::now())) return stopped(*sig, "to listen");
    }
    auto uid = util::peer_uid(conn.get());
    if (!uid) return refused(fmt::format("cannot check the peer of {}: {}", util::quoted(path), uid.error()));
    if (*uid != ::geteuid())
      return refused(fmt::format("the socket {} belongs to uid {}, not to us", util::quoted(path), *uid));
    timeval tv{2, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (!send_all(conn.get(), message))
      return refused(fmt::format("cannot write to the running instance at {}: {}", util::quoted(path),
                                 util::Error::last_os_error()));
    ::shutdown(conn.get(), SHUT_WR);
    std::string why;
    int stopped_by = 0;
    const Answer answer = read_answer(conn.get(), Clock::now() + 2 * options.read_deadline, why, stops, stopped_by);
    conn.reset();
    switch (answer) {
      case Answer::Stopped:
        return stopped(stopped_by, "to answer");
      case Answer::Ok: {
        Outcome o;
        o.kind = Outcome::Kind::HandedOver;
        return o;
      }
      case Answer::Exiting:
        LOG_INFO("Single instance: the running instance is exiting; this start waits up to {} for it to end, then runs",
                 util::describe_wait(options.exit_wait));
        return wait_for_end(std::move(lock), paths, options, message, std::move(listener), stops, address_id,
                            Clock::now() + options.exit_wait,
                            fmt::format("the running instance at {} is exiting and has not ended within {} (it "
                                        "still holds {})",
                                        util::quoted(path), util::describe_wait(options.exit_wait),
                                        util::quoted(paths.lock)));
      case Answer::None:
        break;
    }
    // Not handed over: the primary died, or dropped the message.
    LOG_DEBUG("Single instance: no answer from the running instance at {}: {}", util::quoted(path), why);
    return wait_for_end(std::move(lock), paths, options, message, std::move(listener), stops, address_id,
                        Clock::now() + options.connect_wait,
                        fmt::format("the running instance at {} did not take the hand-over ({}) and still holds {}",
                                    util::quoted(path), why, util::quoted(paths.lock)));
  }

  // Not handed over: waits until `deadline` for the primary to end (its lock to be free),
  // then becomes the primary. A primary that has taken its place meanwhile (its address
  // file is not the one seen, `seen`) is handed over to as usual. Past the deadline the
  // start is refused with `failure`.
  static Outcome wait_for_end(Fd lock, const Paths& paths, const SingleInstanceOptions& options,
                              const std::string& message, Listener listener, const StopSignals& stops,
                              const std::optional<FileId>& seen, Clock::time_point deadline, std::string failure) {
    for (;;) {
      if (try_lock(lock.get()) == 0) return become_primary(std::move(lock), paths, options, std::move(listener));
      if (errno != EWOULDBLOCK)
        return refused(fmt::format("cannot lock {}: {}", util::quoted(paths.lock), util::Error::last_os_error()));
      if (auto now = file_id(paths.address); now && now != seen)
        return hand_over(std::move(lock), paths, options, message, std::move(listener), stops);
      if (Clock::now() >= deadline) return refused(std::move(failure));
      if (auto sig = stops.sleep(deadline - Clock::now())) return stopped(*sig, "to end");
    }
  }

  // The primary that later starts cannot reach.
  static Outcome alone(Fd lock, std::string detail) {
    auto primary = std::shared_ptr<Primary>(new Primary());
    primary->lock_fd_ = lock.release();
    Outcome o;
    o.kind = Outcome::Kind::Alone;
    o.primary = std::move(primary);
    o.detail = std::move(detail);
    return o;
  }

  // Holding the lock: clears the places of the address file and the socket, listens and
  // says where.
  static Outcome become_primary(Fd lock, const Paths& paths, const SingleInstanceOptions& options,
                                Listener listener) {
    // Until the new address is written, later starts wait for it.
    if (auto cleared = clear_address(paths.address); !cleared) return refused(cleared.error().message());
    if (!paths.socket)
      return alone(std::move(lock), fmt::format("no path for the socket is short enough (at most {} bytes)",
                                                sizeof(sockaddr_un::sun_path) - 1));
    const fs::path& path = *paths.socket;
    auto addr = make_addr(path);
    if (!addr) return alone(std::move(lock), addr.error().message());

    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISSOCK(st.st_mode) && ours(st)) {
        auto probe = connect_once(*addr);
        if (probe)
          return refused(fmt::format("an instance is listening on {} without the lock {}", util::quoted(path),
                                     util::quoted(paths.lock)));
        if (probe.error().os_error() != ECONNREFUSED)
          return refused(fmt::format("cannot probe {}: {}", util::quoted(path), probe.error()));
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
          return refused(
              fmt::format("cannot remove the stale socket {}: {}", util::quoted(path), util::Error::last_os_error()));
        LOG_DEBUG("Single instance: removed the stale socket {}", util::quoted(path));
      } else if (auto removed = remove_foreign(path, describe(st)); !removed) {
        return refused(removed.error().message());
      }
    } else if (errno != ENOENT) {
      return refused(fmt::format("cannot inspect {}: {}", util::quoted(path), util::Error::last_os_error()));
    }

    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return alone(std::move(lock), fmt::format("cannot create a socket: {}", util::Error::last_os_error()));
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
      return alone(std::move(lock),
                   fmt::format("cannot bind {}: {}", util::quoted(path), util::Error::last_os_error()));
    ::chmod(path.c_str(), 0600);
    struct stat bound;
    if (::lstat(path.c_str(), &bound) != 0)
      return alone(std::move(lock),
                   fmt::format("cannot inspect {}: {}", util::quoted(path), util::Error::last_os_error()));
    auto primary = std::shared_ptr<Primary>(new Primary());
    primary->path_ = path;
    primary->dev_ = bound.st_dev;
    primary->ino_ = bound.st_ino;
    if (::listen(sock.get(), 16) != 0) {
      auto err = util::Error::last_os_error();
      primary->remove_socket();
      return alone(std::move(lock), fmt::format("cannot listen on {}: {}", util::quoted(path), err));
    }
    // Lives only as long as this process: no flush to disk on the way to the event loop.
    auto said = util::atomic_write(paths.address, path.native() + "\n", util::Durability::Unsynced);
    if (!said) {
      primary->remove_socket();
      return alone(std::move(lock), fmt::format("{:#}", said.error()));
    }
    if (struct stat written; ::lstat(paths.address.c_str(), &written) == 0) {
      primary->address_ = paths.address;
      primary->address_dev_ = written.st_dev;
      primary->address_ino_ = written.st_ino;
    }
    primary->shared_ = std::make_shared<Primary::Shared>(sock.release());
    primary->lock_fd_ = lock.release();

    auto shared = primary->shared_;
    size_t cap = options.max_message;
    auto read_deadline = options.read_deadline;
    runtime::spawn("single-instance", [shared, cap, read_deadline, listener = std::move(listener)](
                                          std::stop_token) { accept_loop(*shared, cap, read_deadline, listener); });
    Outcome o;
    o.kind = Outcome::Kind::Listening;
    o.primary = std::move(primary);
    return o;
  }

  static void accept_loop(Primary::Shared& shared, size_t cap, std::chrono::milliseconds read_deadline,
                          const Listener& listener) {
    while (!shared.stopping.load()) {
      Fd conn(::accept4(shared.listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) {
        if (shared.stopping.load()) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        LOG_WARN("Single instance: accept failed: {}", util::Error::last_os_error());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      auto uid = util::peer_uid(conn.get());
      if (!uid || *uid != ::geteuid()) {
        if (uid)
          LOG_WARN("Single instance: refused a connection from uid {}", *uid);
        else
          LOG_WARN("Single instance: refused a connection whose peer is unknown: {}", uid.error());
        continue;
      }
      std::string bytes;
      switch (read_message(conn.get(), cap, Clock::now() + read_deadline, bytes)) {
        case ReadEnd::Complete:
          break;
        case ReadEnd::TooLong:
          LOG_WARN("Single instance: a message longer than {} bytes was ignored", cap);
          continue;
        case ReadEnd::TimedOut:
          LOG_WARN("Single instance: a message that did not end within {} was ignored",
                   util::format_duration_1dp(read_deadline));
          continue;
        case ReadEnd::Failed:
        case ReadEnd::Stopped:  // (the listener reads with no stop signals)
          LOG_WARN("Single instance: reading a message failed: {}", util::Error::last_os_error());
          continue;
      }
      auto msg = decode(bytes);
      if (!msg) {
        LOG_WARN("Single instance: a message without the working directory was ignored");
        continue;
      }
      // Asked for every message: a start never hands itself over to an instance on its
      // way out.
      if (listener.exit_begun && listener.exit_begun()) {
        send_answer(conn.get(), EXITING_ANSWER);
        LOG_INFO("Single instance: a start came while this instance is exiting; it runs once this instance has ended");
        continue;
      }
      send_answer(conn.get(), OK_ANSWER);
      conn.reset();
      if (!listener.on_message) continue;
      runtime::spawn("single-instance-cb", [on_message = listener.on_message, m = std::move(*msg)](
                                               std::stop_token) mutable { on_message(std::move(m)); });
    }
  }
};

Outcome start(const Paths& paths, const SingleInstanceOptions& options, const std::string& message,
              std::function<void(Message)> on_message, std::function<bool()> exit_begun) {
  return Starter::run(paths, options, message, {std::move(on_message), std::move(exit_begun)});
}

}  // namespace framework::single_instance
