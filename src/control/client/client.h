// The command-line client of the running app: one connection to the control socket, one
// request on it, the progress lines and the final reply, and the exit status.
//
// Exit statuses: 0 success; 1 failure; 3 the app is not running; 4 the app is busy with
// another update or switch. The client never returns 2 (the parser's usage status).
//
// The client runs on the calling thread alone with blocking calls; it starts no runtime,
// no framework and no logging.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli.h"
#include "control/protocol/messages.h"
#include "control/protocol/records.h"
#include "platform/process/process.h"
#include "util/error.h"

namespace control::client {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_NOT_RUNNING = 3;
inline constexpr int EXIT_BUSY = 4;

// The reader's buffer size.
inline constexpr std::size_t READ_BUFFER_BYTES = 8192;
// The longest reply line accepted, line feed not counted. Longer lines fail the read with
// "reply line too long" instead of growing without bound.
inline constexpr std::size_t MAX_REPLY_LINE_BYTES = 16 * 1024 * 1024;

// Replaces every read time-out of the client (human subcommands and api) when set to a
// positive number of milliseconds. Meant for tests, which cannot wait out the real ones.
inline constexpr const char* READ_TIMEOUT_ENV = "KORVANE_DESKTOP_CLIENT_READ_TIMEOUT_MS";

// The value of the environment variable when it is a positive integer (milliseconds).
std::optional<std::chrono::milliseconds> millis_from_env(const char* name);

// The read time-out to use for an exchange whose own time-out is `table`: the value of
// READ_TIMEOUT_ENV when it is a positive integer, else `table`.
std::chrono::milliseconds effective_read_timeout(std::chrono::milliseconds table);

// --- Connecting ---------------------------------------------------------------------

struct Connected {
  platform::process::UniqueFd socket;
};
// Connecting failed, whatever the reason (no socket file, nobody listening, ...).
struct NotRunning {};
// The socket path could not be had: the path error's message.
struct BadPath {
  std::string message;
};
// The process serving the socket is not this user's (or cannot be told): nothing is sent
// to it. The message names the socket and the server's uid.
struct ForeignServer {
  std::string message;
};
using ConnectOutcome = std::variant<Connected, NotRunning, BadPath, ForeignServer>;

// Resolves the socket path (control::protocol::socket_path) and connects to it.
ConnectOutcome connect();
// Connects to a resolved path, or turns the path's error into BadPath. One blocking
// Unix-domain stream connection, no time-out. The server's uid (SO_PEERCRED) must be
// ours, as the server checks ours: otherwise ForeignServer with "the control socket
// {path} is served by another user (uid N); not talking to it" (or "cannot tell who
// serves the control socket {path}: {error}").
ConnectOutcome connect_to(const util::Result<std::filesystem::path>& path);

// Reports an outcome that is not Connected on standard error: NotRunning the two
// not-running lines (status 3), BadPath and ForeignServer the message (status 1).
int connect_failed(const ConnectOutcome& outcome);

// --- Sending and reading --------------------------------------------------------------

struct SendError {
  enum class Kind { Encode, Io };
  Kind kind;
  util::Error error;
};

// Writes the request as one compact JSON line, all bytes, without SIGPIPE. The write
// side stays open.
tl::expected<void, SendError> send_request(int socket, const protocol::Request& request);

// Bounds each wait for data on the socket (SO_RCVTIMEO). Failures are ignored: reads
// then wait without limit.
void set_read_timeout(int socket, std::chrono::milliseconds timeout);

struct ReadLine {
  enum class Kind { Line, Eof, TimedOut, Failed };
  Kind kind;
  util::Error error;  // for Failed
};

// A buffered line reader over a descriptor.
class ReplyReader {
 public:
  explicit ReplyReader(int fd, std::size_t max_line = MAX_REPLY_LINE_BYTES);

  // Empties `line`, then reads up to and including the next line feed into it. Line: a
  // line (keeping its line feed; the last one before the end may lack it); Eof: nothing
  // more; TimedOut: the read time-out expired; Failed: a read error, a line that is not
  // valid UTF-8 ("stream did not contain valid UTF-8") or one longer than the cap
  // ("reply line too long"). Interrupted reads are retried.
  ReadLine read_line(std::string& line);

 private:
  int fd_;
  std::size_t max_line_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

ReadLine read_reply_line(ReplyReader& reader, std::string& line);

// --- One exchange ---------------------------------------------------------------------

// How one exchange ended.
struct Outcome {
  struct Ok {
    std::string message;
  };
  struct Failed {
    std::string message;
  };
  struct Busy {
    std::string message;
  };
  struct Status {
    std::unique_ptr<protocol::StatusReply> reply;
  };
  // The connection ended after the "app_restarting" progress.
  struct Restarting {};
  // The app has begun to exit and did not act on the request (err code "exiting").
  struct Exiting {
    std::string message;
  };
  struct NotConnected {
    ConnectOutcome connect;  // NotRunning, BadPath or ForeignServer
  };

  std::variant<Ok, Failed, Busy, Status, Restarting, Exiting, NotConnected> value;
};

// Connects, sends the request and reads its replies, printing each progress detail as
// "  {detail}" on standard output. Each read waits at most `read_timeout`.
Outcome exchange(const protocol::Request& request, std::chrono::milliseconds read_timeout);
// The same over a connection already made (or failed).
Outcome exchange(ConnectOutcome connection, const protocol::Request& request,
                 std::chrono::milliseconds read_timeout);

// Prints a terminal outcome and returns its status (Exiting: its message on standard
// error, status 1). Never given NotConnected.
int report(const Outcome& outcome);

// --- Subcommands ----------------------------------------------------------------------

// The request a subcommand sends and how long each read of its replies may wait. None for
// `logs` and `api`, which have their own paths.
struct Plan {
  protocol::Request request;
  std::chrono::seconds read_timeout;
};
std::optional<Plan> plan_for(const cli::CliCommand& command);

// Runs one subcommand; returns the exit status.
int run(cli::CliCommand command);

// --- Starting the app -------------------------------------------------------------------

// What `open` starts when the app is not running.
struct LaunchCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  bool operator==(const LaunchCommand&) const = default;
};

// "/usr/bin/open" with the bundle when the executable's third ancestor (the executable
// itself the 0th) has the extension "app"; otherwise the executable with no arguments.
LaunchCommand launch_command_for(const std::filesystem::path& executable);

// The executable to start: the AppImage this process runs from (the running image is only
// a mount of it that goes away with this process; platform::proc::running_appimage),
// else /proc/self/exe.
util::Result<std::filesystem::path> app_executable();

// What `open` prints when the app it was asked to show is exiting; it then starts the app.
inline constexpr std::string_view EXITING_LINE =
    "Korvane Vantor is exiting; it will start again once that exit has ended.";
// What a start prints once the app it started answers (or handed the start over to an
// instance that runs).
inline constexpr std::string_view STARTING_LINE =
    "Korvane Vantor is not running; starting it. The dashboard will open once it is ready.";

// Starts the app detached (standard input and output on /dev/null, standard error a pipe
// to this process, a session of its own, default signals) and waits for it (start_wait,
// wait_for_start in control/client/start.h):
//   - it answers on the control socket, or ended with status 0: STARTING_LINE on
//     standard output, status 0;
//   - it ended otherwise: its reason on standard error, status 1;
//   - the wait passed: "Korvane Vantor is still starting; stopped waiting for it after
//     {wait}. The dashboard will open once it is ready." on standard output, status 0.
// The app runs on after this process has ended.
int start_app();

}  // namespace control::client
