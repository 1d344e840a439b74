#include "framework/single_instance.h"
#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "framework/xdg.h"
#include "logging/log.h"
#include "runtime/runtime.h"
#include "util/file_util.h"
#include "util/private_dir.h"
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

util::Result<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return util::fail(util::Error::last_os_error());
  return cred.uid;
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

enum class ReadEnd { Complete, TooLong, TimedOut, Failed };

// Reads to EOF, at most `cap` bytes, until `deadline`.
ReadEnd read_message(int fd, size_t cap, Clock::time_point deadline, std::string& out) {
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ReadEnd::TimedOut;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      return ReadEnd::Failed;
    }
    if (r == 0) return ReadEnd::TimedOut;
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

Outcome standalone(std::string detail) {
  LOG_DEBUG("Single instance: {}; starting without listening", detail);
  Outcome o;
  o.kind = Outcome::Kind::Standalone;
  o.detail = std::move(detail);
  return o;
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

util::Result<fs::path> prepare_socket_path(std::string_view identifier, const std::optional<fs::path>& data_dir) {
  if (auto runtime = usable_runtime_dir()) return *runtime / socket_file_name(identifier);
  if (!data_dir) return util::fail("no directory of our own for the single-instance socket");
  const fs::path dir = *data_dir / PRIVATE_DIR_NAME;
  // The data directory and its ancestors as every directory of ours (0777 before the
  // umask); only the socket's own directory is private.
  auto made = util::create_dir_all(*data_dir);
  if (made) made = util::create_dirs_private(dir);
  if (!made)
    return util::fail(std::move(made.error()).context(fmt::format("could not create {}", util::quoted(dir))));
  if (auto restricted = util::restrict_dir(dir); !restricted)
    return util::fail(
        std::move(restricted.error()).context(fmt::format("could not restrict permissions on {}", util::quoted(dir))));
  return dir / socket_file_name(identifier);
}

fs::path lock_path_for(const fs::path& socket_path) {
  fs::path p = socket_path;
  p += ".lock";
  return p;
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
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
  removed_ = true;
}

struct Starter {
  static Outcome run(const fs::path& path, const SingleInstanceOptions& options, const std::string& message,
                     std::function<void(Message)> on_message) {
    auto addr = make_addr(path);
    if (!addr) return standalone(addr.error().message());

    fs::path lock_path = lock_path_for(path);
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock)
      return standalone(
          fmt::format("cannot open the lock file {}: {}", util::quoted(lock_path), util::Error::last_os_error()));
    struct stat lst;
    if (::fstat(lock.get(), &lst) != 0 || !S_ISREG(lst.st_mode) || lst.st_uid != ::geteuid())
      return standalone(fmt::format("the lock file {} is not a regular file of ours", util::quoted(lock_path)));

    int rc;
    do {
      rc = ::flock(lock.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EWOULDBLOCK) return hand_over(*addr, path, options, message);
      return standalone(fmt::format("cannot lock {}: {}", util::quoted(lock_path), util::Error::last_os_error()));
    }
    return listen(std::move(lock), *addr, path, options, std::move(on_message));
  }

  static Outcome hand_over(const sockaddr_un& addr, const fs::path& path, const SingleInstanceOptions& options,
                           const std::string& message) {
    auto deadline = Clock::now() + options.connect_wait;
    Fd conn;
    for (;;) {
      auto c = connect_once(addr);
      if (c) {
        conn = std::move(*c);
        break;
      }
      int err = c.error().os_error();
      if ((err != ENOENT && err != ECONNREFUSED) || Clock::now() >= deadline)
        return standalone(fmt::format("cannot reach the running instance at {}: {}", util::quoted(path), c.error()));
      std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50), deadline - Clock::now()));
    }
    auto uid = peer_uid(conn.get());
    if (!uid) return standalone(fmt::format("cannot check the peer of {}: {}", util::quoted(path), uid.error()));
    if (*uid != ::geteuid())
      return standalone(fmt::format("the socket {} belongs to uid {}, not to us", util::quoted(path), *uid));
    timeval tv{2, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (!send_all(conn.get(), message))
      return standalone(fmt::format("cannot write to the running instance: {}", util::Error::last_os_error()));
    ::shutdown(conn.get(), SHUT_WR);
    Outcome o;
    o.kind = Outcome::Kind::HandedOver;
    return o;
  }

  static Outcome listen(Fd lock, const sockaddr_un& addr, const fs::path& path, const SingleInstanceOptions& options,
                        std::function<void(Message)> on_message) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
        return standalone(fmt::format("{} is not a socket of ours; leaving it", util::quoted(path)));
      auto probe = connect_once(addr);
      if (probe)
        return standalone(
            fmt::format("an instance is listening on {} without the lock; leaving it", util::quoted(path)));
      if (probe.error().os_error() != ECONNREFUSED)
        return standalone(fmt::format("cannot probe {}: {}", util::quoted(path), probe.error()));
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return standalone(
            fmt::format("cannot remove the stale socket {}: {}", util::quoted(path), util::Error::last_os_error()));
      LOG_DEBUG("Single instance: removed the stale socket {}", util::quoted(path));
    } else if (errno != ENOENT) {
      return standalone(fmt::format("cannot inspect {}: {}", util::quoted(path), util::Error::last_os_error()));
    }

    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return standalone(fmt::format("cannot create a socket: {}", util::Error::last_os_error()));
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      return standalone(fmt::format("cannot bind {}: {}", util::quoted(path), util::Error::last_os_error()));
    ::chmod(path.c_str(), 0600);
    struct stat bound;
    if (::lstat(path.c_str(), &bound) != 0)
      return standalone(fmt::format("cannot inspect {}: {}", util::quoted(path), util::Error::last_os_error()));
    if (::listen(sock.get(), 16) != 0) {
      auto err = util::Error::last_os_error();
      ::unlink(path.c_str());
      return standalone(fmt::format("cannot listen on {}: {}", util::quoted(path), err));
    }

    auto primary = std::shared_ptr<Primary>(new Primary());
    primary->path_ = path;
    primary->dev_ = bound.st_dev;
    primary->ino_ = bound.st_ino;
    primary->shared_ = std::make_shared<Primary::Shared>(sock.release());
    primary->lock_fd_ = lock.release();

    auto shared = primary->shared_;
    size_t cap = options.max_message;
    auto read_deadline = options.read_deadline;
    runtime::spawn("single-instance", [shared, cap, read_deadline, on_message = std::move(on_message)](
                                          std::stop_token) { accept_loop(*shared, cap, read_deadline, on_message); });
    Outcome o;
    o.kind = Outcome::Kind::Listening;
    o.primary = std::move(primary);
    return o;
  }

  static void accept_loop(Primary::Shared& shared, size_t cap, std::chrono::milliseconds read_deadline,
                          const std::function<void(Message)>& on_message) {
    while (!shared.stopping.load()) {
      Fd conn(::accept4(shared.listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) {
        if (shared.stopping.load()) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        LOG_WARN("Single instance: accept failed: {}", util::Error::last_os_error());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      auto uid = peer_uid(conn.get());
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
          LOG_WARN("Single instance: reading a message failed: {}", util::Error::last_os_error());
          continue;
      }
      conn.reset();
      auto msg = decode(bytes);
      if (!msg) {
        LOG_WARN("Single instance: a message without the working directory was ignored");
        continue;
      }
      runtime::spawn("single-instance-cb",
                     [on_message, m = std::move(*msg)](std::stop_token) mutable { on_message(std::move(m)); });
    }
  }
};

Outcome start(const fs::path& socket_path, const SingleInstanceOptions& options, const std::string& message,
              std::function<void(Message)> on_message) {
  return Starter::run(socket_path, options, message, std::move(on_message));
}

}  // namespace framework::single_instance
