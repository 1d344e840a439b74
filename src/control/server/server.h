// The control server: the running application's end of the control socket.
//
// Start-up, in this order (any failure disables the server: WARN "Control server
// disabled: {:#}" and the task ends; the application runs on without it):
//   1. the socket path (<data dir>/control/control.sock, at most 100 bytes);
//   2. the `control` directory and missing ancestors are created with mode 0700 (less
//      the umask): "could not create {:?}"; then the `control` directory, which must be
//      a real directory (not a link) owned by us, is set to exactly 0700: "could not
//      restrict permissions on {:?}". Ancestors that existed keep their modes;
//   3. something at the socket path: a non-blocking connect decides. Accepted, or
//      the listener's backlog full: "control socket {:?} is already in use" and the
//      file stays. Refused (a socket nobody listens on, or not a socket): the file is
//      stale and removed. Any other answer: on to the bind, which then fails or not;
//   4. bind and listen: "could not bind {:?}";
//   5. the bound file's path, device and inode are recorded (BOUND_SOCKET);
//   6. the socket file gets mode 0600 (failure: WARN "Could not restrict control socket
//      permissions: {}", serving goes on);
//   7. INFO "Control server listening on {:?}".
// Then the accept loop, for as long as the application runs:
//   - at most `max_connections` connections are open at once. At the limit, a new
//     connection is still accepted when an open one is still waiting for its request
//     line: the one that has gone longest without sending anything is closed to make
//     room, with a rate-limited WARN "Closed the control connection that had gone
//     longest without sending anything, to make room for a new one ({} at most at
//     once)". Connections that have sent nothing at all go first (the one accepted first
//     in front), then those whose last byte came longest ago, so a request still
//     arriving is cut only when every open connection is sending one. A connection whose
//     whole request already waits unread (a line, or its last bytes and the end of its
//     stream) is never closed for this, nor is one working on a request; while all of
//     them are so, the rest wait in the listen backlog;
//   - the peer's uid (SO_PEERCRED) must be ours, checked before anything is read; a
//     connection from another uid is closed at once (a rate-limited WARN);
//   - every other connection runs `handle_connection` on a task of its own;
//   - an accept failure logs WARN "Control socket accept failed: {}" and pauses (200 ms)
//     before the next attempt.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "control/server/connection.h"
#include "runtime/runtime.h"
#include "util/error.h"

namespace framework {
class AppHandle;
}

namespace control::server {

inline constexpr std::size_t DEFAULT_MAX_CONNECTIONS = 32;
inline constexpr std::chrono::milliseconds DEFAULT_ACCEPT_RETRY_PAUSE{200};

// The socket file this process bound: its path and the identity of the file.
struct BoundSocket {
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
};

// Set once, after the control socket has been bound; empty when the server never bound
// one. The exit path removes the file through `remove_bound_socket`.
extern runtime::OnceSlot<BoundSocket> BOUND_SOCKET;

// Removes the socket file when it is still the one that was bound (same device and
// inode); a file put there since is left alone. Errors are ignored.
void remove_if_ours(const BoundSocket& bound);
// remove_if_ours for BOUND_SOCKET; nothing when it is empty. For the exit path.
void remove_bound_socket();

struct Options {
  // The data directory the socket lives in; by default the one resolved without an
  // application handle.
  std::optional<std::filesystem::path> data_dir;
  // Answers dispatched requests. spawn_with fills in `starting_up_dispatch` when empty.
  Dispatch dispatch;
  // Carries out quit and relaunch. spawn_with fills in `app_follow_up` when empty.
  FollowUp follow_up;
  std::chrono::milliseconds read_deadline = DEFAULT_READ_DEADLINE;
  std::chrono::milliseconds write_timeout = DEFAULT_WRITE_TIMEOUT;
  std::chrono::milliseconds accept_retry_pause = DEFAULT_ACCEPT_RETRY_PAUSE;
  std::size_t max_connections = DEFAULT_MAX_CONNECTIONS;
  // Where the bound socket is recorded (tests use a slot of their own).
  runtime::OnceSlot<BoundSocket>* bound_slot = &BOUND_SOCKET;
};

// Answers every request with err failed "the app is still starting up; try again
// shortly".
Dispatch starting_up_dispatch();
// Quit: the application's exit with code 0; Relaunch: platform::relaunch_for_update.
FollowUp app_follow_up(const framework::AppHandle& app);

class Server {
 public:
  // Start-up steps 1 to 7. Nothing is accepted until `accept_loop` or `start`.
  static util::Result<std::shared_ptr<Server>> bind(Options options);
  // bind, then the accept loop on a task of its own.
  static util::Result<std::shared_ptr<Server>> start(Options options);

  // The accept loop on the calling thread, until `stop`.
  void accept_loop();

  // Stops accepting, closes the listening socket (the file stays) and waits until the
  // accept loop and every open connection have ended.
  void stop();
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const BoundSocket& bound() const;
  // Connections accepted and not yet ended.
  std::size_t open_connections() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The task body: bind and accept for ever; a start-up failure logs WARN "Control server
// disabled: {:#}" and returns.
void run(Options options);

// Starts the control server as a detached task and returns at once; `spawn_with`
// with default options and the application's request handlers (app_dispatch).
void spawn(const framework::AppHandle& app);
void spawn_with(const framework::AppHandle& app, Options options);

}  // namespace control::server
