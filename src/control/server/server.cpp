#include "control/server/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include "control/protocol/socket_path.h"
#include "control/server/dispatch.h"
#include "framework/app_handle.h"
#include "logging/log.h"
#include "platform/macos/integration.h"
#include "util/private_dir.h"
#include "util/peer.h"
#include "util/text.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::control::server";
}

namespace control::server {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

runtime::OnceSlot<BoundSocket> BOUND_SOCKET;

namespace {

// The shortest time between two warnings of one kind (refused peers, connections
// closed to make room).
constexpr auto WARN_INTERVAL = std::chrono::seconds(5);

// At most one warning per WARN_INTERVAL; the ones held back are counted into the next.
class RateLimitedWarning {
 public:
  // The suffix for a warning due now (empty or " ({} more ... since the last warning)"),
  // or none while the interval lasts.
  std::optional<std::string> due(std::string_view counted) {
    auto now = Clock::now();
    if (last_ && now - *last_ < WARN_INTERVAL) {
      ++held_back_;
      return std::nullopt;
    }
    std::string suffix = held_back_ > 0 ? fmt::format(" ({} more {} since the last warning)", held_back_, counted) : "";
    last_ = now;
    held_back_ = 0;
    return suffix;
  }

 private:
  std::optional<Clock::time_point> last_;
  std::size_t held_back_ = 0;
};

// A largest request, its line feed and one byte more: what a peek at a waiting
// connection may find.
constexpr std::size_t PEEK_BYTES = MAX_REQUEST_READ + 1;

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

  // Connections still reading their request line, the one accepted first in front.
  // The server may take one back (shutting down its receiving side) while its task
  // holds the socket open: the task leaves this list, under `mu`, before it can close
  // it.
  struct Reader {
    int fd = -1;
    Clock::time_point accepted = Clock::now();
    // When the last byte of its request arrived (ticks of Clock); 0 until the first.
    // Written by its task, read by the accept loop.
    std::atomic<Clock::rep> last_byte{0};
    bool taken_back = false;  // asked to end; it ends unless a whole line had arrived
    bool declined = false;    // a whole line had arrived: it is answered after all
  };
  std::list<std::shared_ptr<Reader>> reading;
  // Connections taken back that have neither ended nor declined yet.
  std::size_t taking_back = 0;
  RateLimitedWarning taken_back_warning;  // under `mu`

  // Used by the accept loop only.
  RateLimitedWarning refusal_warning;
  std::vector<char> peek_buffer;

  void refuse(std::string_view why) {
    if (auto suffix = refusal_warning.due("refused"))
      LOG_WARN("Refused a control connection: {}{}", why, *suffix);
  }

  // What waits unread on a connection's socket.
  enum class Unread {
    Nothing,
    Bytes,     // part of a request line
    Complete,  // a whole line, or the client's end of the stream after its last bytes
  };
  Unread unread(int fd) {
    // The client has closed its sending side: what it sent is all its request.
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0) return Unread::Complete;
    peek_buffer.resize(PEEK_BYTES);
    ssize_t n = ::recv(fd, peek_buffer.data(), peek_buffer.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return Unread::Complete;
    if (n < 0) return Unread::Nothing;
    return std::memchr(peek_buffer.data(), '\n', static_cast<std::size_t>(n)) ? Unread::Complete : Unread::Bytes;
  }

  // Under `mu`, with every slot taken: takes back the connection that has gone longest
  // without sending anything, unless one taken back is still on its way out. Those that
  // have sent nothing at all go first, the one accepted first in front; then those whose
  // last byte came longest ago: a request still arriving, however slowly, is cut only
  // when every connection is sending one. A connection whose whole request (a line, or
  // its last bytes and the end of its stream) waits unread is passed over.
  void take_back_idlest_reader() {
    if (taking_back > 0) return;
    const auto now = Clock::now();
    auto victim = reading.end();
    std::pair<bool, Clock::time_point> victim_idle;  // (sent something, idle since)
    for (auto it = reading.begin(); it != reading.end(); ++it) {
      Reader& reader = **it;
      const Unread waiting = unread(reader.fd);
      if (waiting == Unread::Complete) continue;
      const Clock::rep last = reader.last_byte.load();
      std::pair<bool, Clock::time_point> idle{false, reader.accepted};
      if (waiting == Unread::Bytes) {
        idle = {true, now};
      } else if (last != 0) {
        idle = {true, Clock::time_point(Clock::duration(last))};
      }
      if (victim == reading.end() || idle < victim_idle) {
        victim = it;
        victim_idle = idle;
      }
    }
    if (victim == reading.end()) return;
    (*victim)->taken_back = true;
    ++taking_back;
    // Its task wakes with the end of the stream; what already arrived stays readable.
    ::shutdown((*victim)->fd, SHUT_RD);
    reading.erase(victim);
  }

  // The connection's answer once its read has ended (see ReadWatch::ended).
  bool read_ended(const std::shared_ptr<Reader>& reader, bool whole_line) {
    std::optional<std::string> warn;
    {
      std::lock_guard lock(mu);
      if (!reader->taken_back) {
        reading.remove(reader);
        return true;
      }
      if (whole_line) {
        reader->declined = true;
        --taking_back;
        cv.notify_all();
        return true;
      }
      warn = taken_back_warning.due("closed");
    }
    if (warn)
      LOG_WARN("Closed the control connection that had gone longest without sending anything, to make room for a "
               "new one ({} at most at once){}",
               max_connections, *warn);
    return false;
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
  ConnectionSlot(std::shared_ptr<Server::State> state, std::shared_ptr<Server::State::Reader> reader)
      : state_(std::move(state)), reader_(std::move(reader)) {}
  ~ConnectionSlot() { release(); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      --state_->open;
      if (reader_->taken_back && !reader_->declined) {
        --state_->taking_back;
      } else if (!reader_->taken_back) {
        state_->reading.remove(reader_);  // its task never told the server (it never ran)
      }
    }
    state_->cv.notify_all();
    state_.reset();
  }

 private:
  std::shared_ptr<Server::State> state_;
  std::shared_ptr<Server::State::Reader> reader_;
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
      // With every slot taken by a connection at work, the next one waits in the
      // backlog; one still waiting for its request line can be taken back.
      std::unique_lock lock(st.mu);
      st.cv.wait(lock, [&] { return st.stopping || st.open < st.max_connections || !st.reading.empty(); });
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

    auto uid = util::peer_uid(conn.get());
    if (!uid) {
      st.refuse(fmt::format("its peer could not be identified: {}", uid.error()));
      continue;
    }
    if (*uid != ::geteuid()) {
      st.refuse(fmt::format("it came from uid {}", *uid));
      continue;
    }

    auto reader = std::make_shared<Server::State::Reader>();
    reader->fd = conn.get();
    {
      // A free slot, else one made by taking back the connection that has gone longest
      // without sending anything; the count never passes the limit.
      std::unique_lock lock(st.mu);
      while (!st.stopping && st.open >= st.max_connections) {
        st.take_back_idlest_reader();
        st.cv.wait(lock);
      }
      if (st.stopping) return;
      ++st.open;
      st.reading.push_back(reader);
    }
    // The slot is declared last, so it goes first: a connection whose task never ran
    // leaves the list of readers before its socket closes.
    struct Job {
      Job(Socket c, std::shared_ptr<Server::State> s, std::shared_ptr<Server::State::Reader> r)
          : conn(std::move(c)), state(std::move(s)), reader(std::move(r)), slot(state, reader) {}
      Socket conn;
      std::shared_ptr<Server::State> state;
      std::shared_ptr<Server::State::Reader> reader;
      ConnectionSlot slot;
    };
    auto job = std::make_shared<Job>(std::move(conn), state, std::move(reader));
    runtime::spawn("control-conn", [job](std::stop_token) {
      ReadWatch watch;
      watch.bytes_arrived = [reader = job->reader.get()] {
        reader->last_byte.store(Clock::now().time_since_epoch().count());
      };
      watch.ended = [job](bool whole_line) { return job->state->read_ended(job->reader, whole_line); };
      handle_connection(std::move(job->conn), job->state->connection, watch);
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
