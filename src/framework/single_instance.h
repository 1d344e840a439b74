// Single instance: one primary per data directory. The first start listens on a Unix
// socket; a later start hands its working directory and arguments to it and ends with
// status 0. A start that can neither be the primary nor hand over does not run.
//
// The lock that decides the primary lives in <data dir>/instance/ (a directory of our
// own: 0700, a real directory owned by us), so every start that sees the same data
// directory contends for it, whatever its environment. Beside the lock the primary writes
// where it listens (the address file), and a later start connects to that path:
//   <data dir>/instance/io_korvane_desktop_si.sock.lock   the lock (flock)
//   <data dir>/instance/io_korvane_desktop_si.sock.addr   the socket's path and a newline
// The socket itself prefers $XDG_RUNTIME_DIR for its short path (a Unix socket path has at
// most 107 bytes), under a name that also carries the data directory (two data
// directories in one session never share a socket); else it is
// <data dir>/instance/io_korvane_desktop_si.sock.
//
// Whatever sits at the lock, the socket or the address file and is not what we put there
// (a FIFO, a directory, a link, another user's file or socket, a plain file at the
// socket's place) is removed and replaced when its directory is private to us, and
// otherwise refused.
//
// Message: the working directory, two NUL bytes, the arguments (program name included)
// joined by single NUL bytes. The peer's uid is checked on both ends (SO_PEERCRED). The
// later start writes the message, ends its side of the connection and reads the answer.
// The listener reads to EOF with a 64 KiB cap and a 2 s deadline, then answers:
//   "ok\n"       the message is taken: the callback runs on a task of its own;
//   "exiting\n"  this instance has begun to exit and takes no hand-over: no callback;
// and goes back to accepting, until the process ends (it accepts during the exit too,
// so that no start waits in a backlog nobody reads). A message it drops (too long, too
// slow, without the working directory) gets no answer.
//
// The later start ends with status 0 only on "ok". On "exiting" it waits for the lock
// (at most `exit_wait`) and becomes the primary; on no answer (the primary died, or
// dropped the message) it waits for the lock at most `connect_wait`. Past the wait it is
// refused. While it waits, a new primary (another start that got the lock first) is
// handed over to like any other.
//
// Every wait of a later start (for the lock's directory, for the primary to listen, for
// its answer, for its end) ends at once on one of `stop_signals`: the start then neither
// runs nor hands over, and keeps nothing (Outcome::Kind::Stopped). The caller keeps those
// signals blocked, so that they stay pending until a wait takes them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace framework {

class AppHandle;

// Called with the second start's arguments and working directory, on a task.
using SingleInstanceCallback =
    std::function<void(const AppHandle& app, std::vector<std::string> args, std::string cwd)>;

namespace single_instance {

// Where the single instance keeps its lock, its address file and its socket.
struct Paths {
  std::filesystem::path lock;
  std::filesystem::path address;
  // Where the primary listens; nothing when no path short enough was found (the primary
  // then runs without listening).
  std::optional<std::filesystem::path> socket;
};

}  // namespace single_instance

struct SingleInstanceOptions {
  // By default single_instance::prepare_paths(identifier, data dir). Tests name paths of
  // their own so that parallel runs never meet.
  std::optional<single_instance::Paths> paths;
  // How long a second start waits for a primary that holds the lock but does not listen yet.
  std::chrono::milliseconds connect_wait{2000};
  // How long the listener waits for one message to end. A later start waits twice as
  // long for the answer (a message ahead of its own may hold the listener that long).
  std::chrono::milliseconds read_deadline{2000};
  // How long a later start waits for a primary that has begun to exit to end; the
  // application sets the longest its exit takes. 0: it is refused at once.
  std::chrono::milliseconds exit_wait{0};
  std::size_t max_message = 64 * 1024;
  // The signals that end a later start's waits (see above); blocked by the caller in
  // every thread. Empty: the waits run to their bounds.
  std::vector<int> stop_signals;
  // Tests: called when a start has found something that is not ours at the lock, before
  // it takes the directory's lock to replace it.
  std::function<void()> before_lock_repair;
};

namespace single_instance {

struct Message {
  std::string cwd;
  std::vector<std::string> args;
  bool operator==(const Message&) const = default;
};

// The directory in the data directory that holds the lock, the address file and, without
// a usable $XDG_RUNTIME_DIR, the socket.
inline constexpr const char* PRIVATE_DIR_NAME = "instance";

// "io_korvane_desktop_si.sock" for "io.korvane.desktop".
std::string socket_file_name(std::string_view identifier);
// The socket's name in the runtime directory: "io_korvane_desktop_si_<16 hex digits>.sock",
// the digits a hash of the private directory's absolute path.
std::string runtime_socket_name(std::string_view identifier, const std::filesystem::path& private_dir);
// The paths for the current environment (see above). The data directory is created as
// usual and the private directory in it with 0700, then set to exactly 0700. Errors: "no
// data directory for the single-instance lock"; "could not create {:?}" or "could not
// restrict permissions on {:?}" (the private directory) over the I/O error or "not a
// private directory" (a link, or not ours).
util::Result<Paths> prepare_paths(std::string_view identifier, const std::optional<std::filesystem::path>& data_dir);

std::string encode(std::string_view cwd, const std::vector<std::string>& args);
// Splits at the first pair of NUL bytes, then the rest at every NUL; each piece is made
// valid UTF-8 (lossily). Nothing when there is no pair of NUL bytes. An empty remainder
// gives no arguments.
std::optional<Message> decode(std::string_view bytes);

// The working directory as text (empty when it cannot be read).
std::string current_dir_text();

// A listening primary. Keeps the lock for the rest of the process.
class Primary {
 public:
  ~Primary();
  Primary(const Primary&) = delete;
  Primary& operator=(const Primary&) = delete;

  // Empty when the primary does not listen.
  const std::filesystem::path& socket_path() const { return path_; }
  // Removes the address file and the socket file when they are still the ones this
  // process wrote and bound (same device and inode). Safe to call more than once.
  void remove_socket();
  // Stops accepting (tests): the listener task ends.
  void stop();

  struct Shared;

 private:
  friend struct Starter;
  Primary() = default;
  std::filesystem::path path_;
  std::filesystem::path address_;
  std::shared_ptr<Shared> shared_;
  int lock_fd_ = -1;  // held (flock) for the rest of the process
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  dev_t address_dev_ = 0;
  ino_t address_ino_ = 0;
  bool removed_ = false;
};

struct Outcome {
  enum class Kind {
    Listening,   // the primary: `primary` holds the lock and listens
    Alone,       // the primary, holding the lock, but later starts cannot reach it
                 // (`detail` says why)
    HandedOver,  // a later start: the primary took the message ("ok"); the caller ends
                 // with status 0
    Refused,     // neither the primary nor handed over (`detail` names the path and the
                 // reason); the caller must not run
    Stopped,     // a stop signal (`signal`) ended a wait: neither the primary nor handed
                 // over (`detail`: "received SIGINT while waiting for ..."); the caller
                 // must not run
  };
  Kind kind = Kind::Refused;
  std::shared_ptr<Primary> primary;
  std::string detail;
  int signal = 0;  // Stopped
};

// Takes part in the hand-over: becomes the primary and listens (every message goes to
// `on_message` on a task), or delivers `message` to the running primary, or neither.
// Whoever holds the lock is the primary. A later start waits up to `connect_wait` for the
// primary's address file and listener, and takes the primary's place when the primary
// ends meanwhile; it waits up to `exit_wait` for a primary that answers "exiting" (see
// above). A foreign entry at the lock is replaced under a lock on its directory (flock
// on the directory itself), so two starts never remove each other's lock file; on a file
// system without that, the start is refused. Logs a WARN line for each entry it removed
// because it was not ours.
//
// `exit_begun` (the primary's listener asks it for every message; null: never) tells
// whether this instance has begun to exit; it must not block.
Outcome start(const Paths& paths, const SingleInstanceOptions& options, const std::string& message,
              std::function<void(Message)> on_message, std::function<bool()> exit_begun = nullptr);

}  // namespace single_instance
}  // namespace framework
