#include "control/server/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "control/protocol/socket_path.h"
#include "control/server/dispatch.h"
#include "framework/app_handle.h"
#include "logging/log.h"
#include "platform/macos/integration.h"
#include "util/private_dir.h"
#include "util/text.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::control::server";
}

namespace control::server {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

runtime::OnceSlot<BoundSocket> BOUND_SOCKET;

namespace {

// The shortest time between two warnings about refused peers.
constexpr auto REFUSAL_WARN_INTERVAL = std::chrono::seconds(5);

util::Result<sockaddr_un> make_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) return util::fail_errno(ENAMETOOLONG);
  std::memcpy(addr.sun_path, p.data(), p.size());
  return addr;
}

enum class Probe { InUse, Refused, Other };

// One non-blocking connection attempt: it never waits, even on a full backlog.
Probe probe_socket(const sockaddr_un& addr) {
  Socket fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Probe::Other;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return Probe::InUse;
  switch (errno) {
    case EAGAIN:
    case EINPROGRESS:
      return Probe::InUse;
    case ECONNREFUSED:
      return Probe::Refused;
    default:
      return Probe::Other;
  }
}

util::Result<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return util::fail(util::Error::last_os_error());
  return cred.uid;
}

}  // namespace

void remove_if_ours(const BoundSocket& bound) {
  struct stat st;
  if (::lstat(bound.path.c_str(), &st) == 0 && st.st_dev == bound.device && st.st_ino == bound.inode)
    ::unlink(bound.path.c_str());
}

void remove_bound_socket() {
  if (const BoundSocket* bound = BOUND_SOCKET.get()) remove_if_ours(*bound);
}

Dispatch starting_up_dispatch() {
  return [](const protocol::Request&, const ProgressSink&) {
    return DispatchResult{protocol::Reply::failed("the app is still starting up; try again shortly"), std::nullopt};
  };
}

FollowUp app_follow_up(const framework::AppHandle& app) {
  return [app](AfterReply after) {
    switch (after) {
      case AfterReply::Quit:
        app.exit(0);
        break;
      case AfterReply::Relaunch:
        // The watcher where there is one, else the framework's restart, with the new
        // instance's standard streams on /dev/null.
        platform::relaunch_for_update(app);
        break;
    }
  };
}

struct Server::State {
  ConnectionSettings connection;
  std::chrono::milliseconds accept_retry_pause{};
  std::size_t max_connections = 1;
  BoundSocket bound;
  Socket listener;
  Socket wake;  // eventfd: readable once stop is asked for

  mutable std::mutex mu;
  std::condition_variable cv;
  std::size_t open = 0;
  bool stopping = false;
  bool loop_running = false;

  // Used by the accept loop only.
  std::optional<Clock::time_point> last_refusal_warning;
  std::size_t unreported_refusals = 0;

  void refuse(std::string_view why) {
    auto now = Clock::now();
    if (last_refusal_warning && now - *last_refusal_warning < REFUSAL_WARN_INTERVAL) {
      ++unreported_refusals;
      return;
    }
    if (unreported_refusals > 0)
      LOG_WARN("Refused a control connection: {} ({} more refused since the last warning)", why,
               unreported_refusals);
    else
      LOG_WARN("Refused a control connection: {}", why);
    last_refusal_warning = now;
    unreported_refusals = 0;
  }

  // Waits for the pause unless stop is asked for first; false when it was.
  bool pause(std::chrono::milliseconds duration) {
    pollfd p{wake.get(), POLLIN, 0};
    auto deadline = Clock::now() + duration;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return true;
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r > 0) return false;
      if (r < 0 && errno != EINTR) return true;
    }
  }
};

namespace {

// Holds one connection slot; gives it back exactly once.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<Server::State> state) : state_(std::move(state)) {}
  ~ConnectionSlot() { release(); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      --state_->open;
    }
    state_->cv.notify_all();
    state_.reset();
  }

 private:
  std::shared_ptr<Server::State> state_;
};

// Marks the accept loop as ended when it goes away (also when its task never started).
class LoopEnd {
 public:
  explicit LoopEnd(std::shared_ptr<Server::State> state) : state_(std::move(state)) {}
  ~LoopEnd() {
    {
      std::lock_guard lock(state_->mu);
      state_->loop_running = false;
    }
    state_->cv.notify_all();
  }
  LoopEnd(const LoopEnd&) = delete;
  LoopEnd& operator=(const LoopEnd&) = delete;

 private:
  std::shared_ptr<Server::State> state_;
};

void accept_connections(const std::shared_ptr<Server::State>& state) {
  Server::State& st = *state;
  for (;;) {
    {
      std::unique_lock lock(st.mu);
      st.cv.wait(lock, [&] { return st.stopping || st.open < st.max_connections; });
      if (st.stopping) return;
    }
    pollfd fds[2] = {{st.listener.get(), POLLIN, 0}, {st.wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      LOG_WARN("Control socket accept failed: {}", util::Error::last_os_error());
      if (!st.pause(st.accept_retry_pause)) return;
      continue;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;

    Socket conn(::accept4(st.listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
      LOG_WARN("Control socket accept failed: {}", util::Error::from_errno(err));
      if (!st.pause(st.accept_retry_pause)) return;
      continue;
    }

    auto uid = peer_uid(conn.get());
    if (!uid) {
      st.refuse(fmt::format("its peer could not be identified: {}", uid.error()));
      continue;
    }
    if (*uid != ::geteuid()) {
      st.refuse(fmt::format("it came from uid {}", *uid));
      continue;
    }

    {
      std::lock_guard lock(st.mu);
      ++st.open;
    }
    struct Job {
      Job(std::shared_ptr<Server::State> s, Socket c) : slot(s), state(std::move(s)), conn(std::move(c)) {}
      ConnectionSlot slot;
      std::shared_ptr<Server::State> state;
      Socket conn;
    };
    auto job = std::make_shared<Job>(state, std::move(conn));
    runtime::spawn("control-conn", [job](std::stop_token) {
      handle_connection(std::move(job->conn), job->state->connection);
      job->slot.release();
    });
  }
}

}  // namespace

util::Result<std::shared_ptr<Server>> Server::bind(Options options) {
  // 1. The socket path.
  auto path = options.data_dir ? protocol::socket_path_for(options.data_dir) : protocol::socket_path();
  if (!path) return tl::unexpected(std::move(path.error()));

  // 2. The private directory.
  fs::path dir = path->parent_path();
  if (!dir.empty()) {
    if (auto made = util::create_dirs_private(dir); !made)
      return tl::unexpected(std::move(made.error()).context(fmt::format("could not create {}", util::quoted(dir))));
    if (auto restricted = util::restrict_dir(dir); !restricted)
      return tl::unexpected(std::move(restricted.error())
                                .context(fmt::format("could not restrict permissions on {}", util::quoted(dir))));
  }

  auto bind_context = [&](util::Error e) {
    return tl::unexpected(std::move(e).context(fmt::format("could not bind {}", util::quoted(*path))));
  };
  auto addr = make_address(*path);

  // 3. Something already at the path: a live server keeps it; a stale file goes.
  struct stat existing;
  if (addr && ::lstat(path->c_str(), &existing) == 0) {
    switch (probe_socket(*addr)) {
      case Probe::InUse:
        return util::fail(fmt::format("control socket {} is already in use", util::quoted(*path)));
      case Probe::Refused:
        ::unlink(path->c_str());
        break;
      case Probe::Other:
        break;
    }
  }

  // 4. Bind and listen.
  if (!addr) return bind_context(std::move(addr.error()));
  Socket listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return bind_context(util::Error::last_os_error());
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return bind_context(util::Error::last_os_error());
  struct stat bound_stat;
  if (::lstat(path->c_str(), &bound_stat) != 0) return bind_context(util::Error::last_os_error());
  BoundSocket bound{*path, bound_stat.st_dev, bound_stat.st_ino};
  if (::listen(listener.get(), SOMAXCONN) != 0) {
    auto err = util::Error::last_os_error();
    remove_if_ours(bound);
    return bind_context(std::move(err));
  }
  Socket wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    auto err = util::Error::last_os_error();
    remove_if_ours(bound);
    return bind_context(std::move(err));
  }

  // 5. Record the file, so that the exit path removes it.
  if (options.bound_slot) options.bound_slot->set_if_empty(std::make_unique<BoundSocket>(bound));

  // 6. Only we may connect.
  if (::chmod(path->c_str(), 0600) != 0)
    LOG_WARN("Could not restrict control socket permissions: {}", util::Error::last_os_error());

  // 7.
  LOG_INFO("Control server listening on {}", util::quoted(*path));

  auto state = std::make_shared<State>();
  state->connection = ConnectionSettings{std::move(options.dispatch), std::move(options.follow_up),
                                         options.read_deadline, options.write_timeout};
  state->accept_retry_pause = options.accept_retry_pause;
  state->max_connections = std::max<std::size_t>(1, options.max_connections);
  state->bound = std::move(bound);
  state->listener = std::move(listener);
  state->wake = std::move(wake);
  return std::shared_ptr<Server>(new Server(std::move(state)));
}

util::Result<std::shared_ptr<Server>> Server::start(Options options) {
  auto server = bind(std::move(options));
  if (!server) return server;
  auto state = (*server)->state_;
  {
    std::lock_guard lock(state->mu);
    state->loop_running = true;
  }
  auto end = std::make_shared<LoopEnd>(state);
  runtime::spawn("control-server", [state, end](std::stop_token) { accept_connections(state); });
  return server;
}

void Server::accept_loop() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
    state_->loop_running = true;
  }
  LoopEnd end(state_);
  accept_connections(state_);
}

void Server::stop() {
  std::unique_lock lock(state_->mu);
  if (!state_->stopping) {
    state_->stopping = true;
    uint64_t one = 1;
    (void)!::write(state_->wake.get(), &one, sizeof one);
  }
  state_->cv.notify_all();
  state_->cv.wait(lock, [&] { return !state_->loop_running && state_->open == 0; });
  state_->listener.reset();
}

Server::~Server() { stop(); }

const BoundSocket& Server::bound() const { return state_->bound; }

std::size_t Server::open_connections() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

void run(Options options) {
  auto server = Server::bind(std::move(options));
  if (!server) {
    LOG_WARN("Control server disabled: {:#}", server.error());
    return;
  }
  (*server)->accept_loop();
}

void spawn(const framework::AppHandle& app) {
  Options options;
  options.dispatch = app_dispatch(app);
  spawn_with(app, std::move(options));
}

void spawn_with(const framework::AppHandle& app, Options options) {
  if (!options.dispatch) options.dispatch = starting_up_dispatch();
  if (!options.follow_up) options.follow_up = app_follow_up(app);
  app.spawn("control-server", [options = std::move(options)](std::stop_token) mutable { run(std::move(options)); });
}

}  // namespace control::server
