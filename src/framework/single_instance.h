// Single instance: the first start of the application listens on a Unix socket; a
// second start hands its working directory and arguments to it and ends with status 0.
//
// Socket: $XDG_RUNTIME_DIR/<name> when that directory is usable (absolute, ours, no group
// or other bits), else <data dir>/instance/<name>, a directory of our own (0700, a real
// directory owned by us, checked like the control socket's), never a directory others
// can write into; <name> is the identifier with "." and "-" replaced by "_" followed by
// "_si.sock" (io_korvane_desktop_si.sock).
// Who is first is decided by a lock file beside the socket (<socket>.lock, flock): two
// simultaneous starts yield one primary.
//
// Message: the working directory, two NUL bytes, the arguments (program name included)
// joined by single NUL bytes. The peer's uid is checked on both ends (SO_PEERCRED). The
// listener reads to EOF with a 64 KiB cap and a 2 s deadline, runs the callback on a
// task of its own and goes back to accepting.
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

struct SingleInstanceOptions {
  // The socket's path; by default single_instance::prepare_socket_path(identifier, data dir).
  // Tests name a path of their own so that parallel runs never meet.
  std::optional<std::filesystem::path> socket_path;
  // How long a second start waits for a primary that holds the lock but has not bound.
  std::chrono::milliseconds connect_wait{2000};
  // How long the listener waits for one message to end.
  std::chrono::milliseconds read_deadline{2000};
  std::size_t max_message = 64 * 1024;
};

namespace single_instance {

struct Message {
  std::string cwd;
  std::vector<std::string> args;
  bool operator==(const Message&) const = default;
};

// The directory in the data directory that holds the socket without a usable
// $XDG_RUNTIME_DIR.
inline constexpr const char* PRIVATE_DIR_NAME = "instance";

// "io_korvane_desktop_si.sock" for "io.korvane.desktop".
std::string socket_file_name(std::string_view identifier);
// The socket's path for the current environment (see above). Without a usable runtime
// directory, the data directory is created as usual and the private directory in it
// with 0700, then set to exactly 0700. Errors: "no directory of our own for the
// single-instance socket" when there is no data directory either; "could not create
// {:?}" or "could not restrict permissions on {:?}" (the private directory) over the
// I/O error or "not a private directory" (a link, or not ours).
util::Result<std::filesystem::path> prepare_socket_path(std::string_view identifier,
                                                        const std::optional<std::filesystem::path>& data_dir);
// The lock file beside a socket: "<socket>.lock".
std::filesystem::path lock_path_for(const std::filesystem::path& socket_path);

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

  const std::filesystem::path& socket_path() const { return path_; }
  // Removes the socket file when it is still the one this process bound (same device
  // and inode). Safe to call more than once.
  void remove_socket();
  // Stops accepting (tests): the listener task ends.
  void stop();

  struct Shared;

 private:
  friend struct Starter;
  Primary() = default;
  std::filesystem::path path_;
  std::shared_ptr<Shared> shared_;
  int lock_fd_ = -1;  // held (flock) for the rest of the process
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool removed_ = false;
};

struct Outcome {
  enum class Kind {
    Listening,   // primary: `primary` listens
    HandedOver,  // secondary: the message was delivered; the caller ends the process
    Standalone,  // neither: go on without listening (`detail` says why)
  };
  Kind kind = Kind::Standalone;
  std::shared_ptr<Primary> primary;
  std::string detail;
};

// Takes part in the hand-over: becomes the primary and listens (every message goes to
// `on_message` on a task), or delivers `message` to the running primary, or neither.
// Logs a DEBUG line for the Standalone case.
Outcome start(const std::filesystem::path& socket_path, const SingleInstanceOptions& options,
              const std::string& message, std::function<void(Message)> on_message);

}  // namespace single_instance
}  // namespace framework
