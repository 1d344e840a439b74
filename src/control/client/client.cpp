/*
 * Carries out subcommands by talking to the running app over its Unix socket. run sends logs and
 * api to their own modules, takes a request and timeout from plan_for for the rest, and lets
 * exchange connect, send and read replies until an Outcome is reached. That outcome is then
 * printed and turned into an exit status by report or connect_failed, except where open starts the
 * app itself or status has its own output. The connecting, sending and line-reading functions are
 * also used by the api module.
 */
#include "control/client/client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "cli/conversions.h"
#include "control/client/api.h"
#include "control/client/logs.h"
#include "control/client/output.h"
#include "control/client/start.h"
#include "control/client/status_output.h"
#include "control/protocol/socket_path.h"
#include "platform/proc/appimage.h"
#include "util/peer.h"
#include "util/text.h"

namespace control::client {

namespace fs = std::filesystem;
using protocol::Reply;
using protocol::Request;

namespace {

// The timeout ends only this client's waiting; the app is not told to stop, hence the hint to ask
// for its status.
constexpr std::string_view TIMED_OUT =
    "timed out waiting for the app's reply; the operation may still be running in the app, check "
    "`korvane-desktop status`";
constexpr std::string_view CONNECTION_CLOSED = "connection closed before the operation finished";
constexpr std::string_view APP_RESTARTING_STEP = "app_restarting";

// Write errors are dropped in both helpers, so a closed output does not change the exit status.
void print_out(std::string_view text) { (void)write_all(1, fmt::format("{}\n", text)); }
void print_err(std::string_view text) { (void)write_all(2, fmt::format("{}\n", text)); }

// Joins several lambdas into one visitor for std::visit. A variant alternative that no lambda
// accepts fails to compile, so a new reply or subcommand type shows up here.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the base types from the lambdas given in the braces.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Reads a positive whole number of milliseconds from the environment; everything else counts as
// not set. "1500" gives 1500 ms, while "1500ms" stops short of the end, "0" is not positive and an
// overflowing number sets ec, so all three give none.
std::optional<std::chrono::milliseconds> millis_from_env(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  long long ms = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, ms);
  if (ec != std::errc() || ptr != end || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// The environment replaces the per-request value in either direction: it can lengthen a wait as
// well as shorten it.
std::chrono::milliseconds effective_read_timeout(std::chrono::milliseconds table) {
  return millis_from_env(READ_TIMEOUT_ENV).value_or(table);
}

// --- Connecting ---------------------------------------------------------------------

ConnectOutcome connect() { return connect_to(protocol::socket_path()); }

// Failures fall into three groups that callers treat differently: no usable path, nobody
// answering, and a server that is not this user's. NotRunning is what lets open start the app, so
// the other two must stay distinct from it.
ConnectOutcome connect_to(const util::Result<fs::path>& path) {
  if (!path) return BadPath{path.error().message()};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& native = path->native();
  // socket_path keeps paths within 100 bytes; anything longer cannot be connected to.
  if (native.size() >= sizeof addr.sun_path) return NotRunning{};
  // The size check leaves at least one byte of sun_path unwritten, and addr{} zeroed it, so the
  // path stays null-terminated.
  std::memcpy(addr.sun_path, native.data(), native.size());

  // Close-on-exec keeps the connection from leaking into a program this process starts. The
  // UniqueFd closes it on the early returns below.
  platform::process::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return NotRunning{};
  // The errno is not looked at: a missing socket file and a refused connection both mean
  // NotRunning.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return NotRunning{};
  // Whoever can put a socket at our path (or serve one there) must not get our requests
  // nor be believed: only a server of this user is talked to.
  auto server = util::peer_uid(fd.get());
  if (!server)
    return ForeignServer{
        fmt::format("cannot tell who serves the control socket {}: {}", util::quoted(*path), server.error())};
  // The peer must have this process's effective uid, so even a server run by root is turned down
  // when the client runs as an ordinary user.
  if (*server != ::geteuid())
    return ForeignServer{fmt::format("the control socket {} is served by another user (uid {}); not talking to it",
                                     util::quoted(*path), *server)};
  return Connected{std::move(fd)};
}

// Expects an outcome other than Connected. Whatever is neither BadPath nor ForeignServer gets the
// "not running" message and status.
int connect_failed(const ConnectOutcome& outcome) {
  if (const auto* bad = std::get_if<BadPath>(&outcome)) {
    print_err(bad->message);
    return EXIT_FAILED;
  }
  if (const auto* foreign = std::get_if<ForeignServer>(&outcome)) {
    print_err(foreign->message);
    return EXIT_FAILED;
  }
  (void)write_all(2, "Korvane Vantor is not running.\nStart it by launching the app, or run: korvane-desktop open\n");
  return EXIT_NOT_RUNNING;
}

// --- Sending and reading --------------------------------------------------------------

tl::expected<void, SendError> send_request(int socket, const Request& request) {
  std::string line = protocol::encode_request(request);
  line += '\n';
  std::string_view rest = line;
  // A stream socket may accept only part of the data, so the loop drops the n bytes taken and
  // sends the remainder. If 10 of 25 bytes go out, the next call starts at byte 10.
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the app into an EPIPE error instead of a SIGPIPE,
    // whatever the process's signal setup.
    ssize_t n = ::send(socket, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(SendError{SendError::Kind::Io, util::Error::last_os_error()});
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Limits each single read, so data arriving restarts the wait. A zero timeval would mean waiting
// without limit; values from the environment cannot cause that because millis_from_env rejects 0.
void set_read_timeout(int socket, std::chrono::milliseconds timeout) {
  using namespace std::chrono;
  timeval tv{};
  // Whole seconds and the remainder go into separate fields: 1500 ms becomes tv_sec 1 and tv_usec
  // 500000.
  tv.tv_sec = static_cast<time_t>(duration_cast<seconds>(timeout).count());
  tv.tv_usec = static_cast<suseconds_t>(duration_cast<microseconds>(timeout % seconds(1)).count());
  (void)::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The descriptor is borrowed, so its owner must keep it open while the reader is in use.
ReplyReader::ReplyReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line), buf_(READ_BUFFER_BYTES) {}

// Returns one line, its line feed included, and keeps bytes received beyond it for the next call.
// With "ab\ncd" buffered, this call yields "ab\n"; the next starts with "cd" and reads on until a
// line feed or the end of the stream. Use one reader per connection, since a second one would miss
// what the first has buffered.
ReadLine ReplyReader::read_line(std::string& line) {
  line.clear();
  // Checked on the complete line, because a multi-byte character can be split between two reads.
  const auto finish = [&line]() -> ReadLine {
    if (!util::is_valid_utf8(line))
      return {ReadLine::Kind::Failed, util::Error("stream did not contain valid UTF-8")};
    return {ReadLine::Kind::Line, {}};
  };
  for (;;) {
    if (pos_ < len_) {
      const char* start = buf_.data() + pos_;
      const std::size_t avail = len_ - pos_;
      const void* nl = std::memchr(start, '\n', avail);
      // Counts the line feed when there is one; otherwise everything buffered belongs to the
      // current line. With a cap of 5, "hello\n" takes 6 bytes but counts as 5 and passes.
      const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
      // The cap counts the line without its line feed.
      if (line.size() + take - (nl ? 1 : 0) > max_line_)
        return {ReadLine::Kind::Failed, util::Error("reply line too long")};
      line.append(start, take);
      pos_ += take;
      if (nl) return finish();
    }
    // Reached only when the buffer is used up, so overwriting it from the start loses nothing.
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // An expired SO_RCVTIMEO is reported as EAGAIN or EWOULDBLOCK. A partly received line is
      // given up here: the next call clears it.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) return {ReadLine::Kind::TimedOut, {}};
      return {ReadLine::Kind::Failed, util::Error::last_os_error()};
    }
    if (n == 0) {
      // A last line without a line feed is still delivered; the following call then finds nothing
      // more and reports Eof.
      if (line.empty()) return {ReadLine::Kind::Eof, {}};
      return finish();
    }
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
  }
}

ReadLine read_reply_line(ReplyReader& reader, std::string& line) { return reader.read_line(line); }

// --- One exchange ---------------------------------------------------------------------

Outcome exchange(const Request& request, std::chrono::milliseconds read_timeout) {
  return client::exchange(connect(), request, read_timeout);
}

// Takes over the connection and uses it for one request. Progress replies are printed as they
// arrive, and the first other reply, error or end of stream becomes the outcome. When not
// connected, the outcome carries the connection result back so that the caller can tell why.
Outcome exchange(ConnectOutcome connection, const Request& request, std::chrono::milliseconds read_timeout) {
  auto* connected = std::get_if<Connected>(&connection);
  if (!connected) return {Outcome::NotConnected{std::move(connection)}};
  // Closed on every path out of here.
  platform::process::UniqueFd socket = std::move(connected->socket);

  if (auto sent = send_request(socket.get(), request); !sent) {
    const SendError& e = sent.error();
    if (e.kind == SendError::Kind::Encode)
      return {Outcome::Failed{fmt::format("could not encode request: {}", e.error)}};
    return {Outcome::Failed{fmt::format("error sending request: {}", e.error)}};
  }
  set_read_timeout(socket.get(), read_timeout);

  ReplyReader reader(socket.get());
  std::string line;
  bool restarting = false;
  for (;;) {
    ReadLine r = read_reply_line(reader, line);
    switch (r.kind) {
      case ReadLine::Kind::Eof:
        // The end of the stream is a success only after the restart was announced; otherwise the
        // operation's result is unknown and it counts as failed.
        if (restarting) return {Outcome::Restarting{}};
        return {Outcome::Failed{std::string(CONNECTION_CLOSED)}};
      case ReadLine::Kind::TimedOut:
        return {Outcome::Failed{std::string(TIMED_OUT)}};
      case ReadLine::Kind::Failed:
        return {Outcome::Failed{fmt::format("error reading reply: {}", r.error)}};
      case ReadLine::Kind::Line:
        break;
    }
    // Stricter than the api loop: a line that does not decode ends the exchange, even if it is
    // valid JSON.
    auto reply = protocol::decode_reply(util::trim(line));
    if (!reply) return {Outcome::Failed{fmt::format("could not parse server reply: {}", reply.error())}};

    // Each handler returns the final outcome, or none to keep reading.
    std::optional<Outcome> done = std::visit(
        Overloaded{
            [](const Reply::Ok& ok) -> std::optional<Outcome> { return Outcome{Outcome::Ok{ok.message}}; },
            [](const Reply::Err& err) -> std::optional<Outcome> {
              if (err.code == protocol::ErrCode::Busy) return Outcome{Outcome::Busy{err.message}};
              // Kept apart from Failed because run answers it by starting the app when the
              // subcommand is open.
              if (err.code == protocol::ErrCode::Exiting) return Outcome{Outcome::Exiting{err.message}};
              return Outcome{Outcome::Failed{err.message}};
            },
            [&restarting](const Reply::Progress& p) -> std::optional<Outcome> {
              if (p.step == APP_RESTARTING_STEP) restarting = true;
              (void)write_all(1, fmt::format("  {}\n", p.detail));
              return std::nullopt;
            },
            [](const std::unique_ptr<protocol::StatusReply>& s) -> std::optional<Outcome> {
              // Copied, because the decoded reply is destroyed at the end of this pass of the loop
              // and is only read here.
              return Outcome{Outcome::Status{std::make_unique<protocol::StatusReply>(*s)}};
            },
            [](const std::unique_ptr<protocol::UpdateCheckReply>&) -> std::optional<Outcome> {
              return Outcome{Outcome::Failed{"unexpected update-check reply"}};
            },
        },
        reply->value());
    if (done) return std::move(*done);
  }
}

// Results go to standard output and failures to standard error. A status reply is printed in its
// text form; run handles the JSON form before getting here.
int report(const Outcome& outcome) {
  return std::visit(Overloaded{
                        [](const Outcome::Ok& o) {
                          print_out(o.message);
                          return EXIT_OK;
                        },
                        [](const Outcome::Failed& o) {
                          print_err(o.message);
                          return EXIT_FAILED;
                        },
                        [](const Outcome::Busy& o) {
                          print_err(o.message);
                          return EXIT_BUSY;
                        },
                        [](const Outcome::Status& o) {
                          print_status(*o.reply);
                          return EXIT_OK;
                        },
                        [](const Outcome::Restarting&) {
                          print_out("desktop update installed; the app is restarting");
                          return EXIT_OK;
                        },
                        [](const Outcome::Exiting& o) {
                          print_err(o.message);
                          return EXIT_FAILED;
                        },
                        // Callers hand a failed connection to connect_failed instead.
                        [](const Outcome::NotConnected& o) { return connect_failed(o.connect); },
                    },
                    outcome.value);
}

// --- Subcommands ----------------------------------------------------------------------

std::optional<Plan> plan_for(const cli::CliCommand& command) {
  using namespace std::chrono_literals;
  using C = cli::CliCommand;
  // The durations are the default wait per read, which the environment may override. Switching
  // backend or channel and updating get 600 s and a restart 180 s, against 30 s for the others.
  // Logs and Api have no plan, as run deals with them earlier.
  return std::visit(
      Overloaded{
          [](const C::Open&) -> std::optional<Plan> { return Plan{Request::Open{}, 30s}; },
          [](const C::Backend& b) -> std::optional<Plan> {
            // Without an argument the subcommand asks for the current value; with one it sets it.
            // Release channel and startup follow the same pattern.
            if (!b.channel) return Plan{Request::GetBackend{}, 30s};
            return Plan{Request::SetBackend{cli::to_backend(*b.channel)}, 600s};
          },
          [](const C::ReleaseChannel& c) -> std::optional<Plan> {
            if (!c.channel) return Plan{Request::GetChannel{}, 30s};
            return Plan{Request::SetChannel{cli::to_release_channel(*c.channel)}, 600s};
          },
          [](const C::Startup& s) -> std::optional<Plan> {
            if (!s.state) return Plan{Request::GetStartup{}, 30s};
            return Plan{Request::SetStartup{cli::to_enable(*s.state)}, 30s};
          },
          [](const C::Update&) -> std::optional<Plan> { return Plan{Request::Update{}, 600s}; },
          [](const C::Logs&) -> std::optional<Plan> { return std::nullopt; },
          [](const C::Restart&) -> std::optional<Plan> { return Plan{Request::Restart{}, 180s}; },
          [](const C::Quit&) -> std::optional<Plan> { return Plan{Request::Quit{}, 30s}; },
          [](const C::Status&) -> std::optional<Plan> { return Plan{Request::Status{}, 30s}; },
          [](const C::Api&) -> std::optional<Plan> { return std::nullopt; },
      },
      command.value);
}

int run(cli::CliCommand command) {
  // A reader that goes away must show up as a failed write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Both are dispatched before plan_for, which has no request for them.
  if (const auto* logs = std::get_if<cli::CliCommand::Logs>(&command.value))
    return logs::run(logs->follow, logs->open);
  if (const auto* api = std::get_if<cli::CliCommand::Api>(&command.value)) return api::run(api->method);

  std::optional<Plan> plan = plan_for(command);
  if (!plan) return EXIT_FAILED;  // unreachable: every other subcommand has a request
  Outcome outcome = client::exchange(plan->request, effective_read_timeout(plan->read_timeout));

  if (std::holds_alternative<Outcome::Exiting>(outcome.value) &&
      std::holds_alternative<cli::CliCommand::Open>(command.value)) {
    // As when nothing runs: the start waits for that exit to end, then runs.
    print_out(EXITING_LINE);
    return start_app();
  }
  // Only NotRunning leads to starting the app or to the offline status. A bad path or another
  // user's server is reported as an error for every subcommand that gets here, open included.
  if (auto* not_connected = std::get_if<Outcome::NotConnected>(&outcome.value)) {
    const bool not_running = std::holds_alternative<NotRunning>(not_connected->connect);
    if (not_running && std::holds_alternative<cli::CliCommand::Open>(command.value)) return start_app();
    if (not_running) {
      if (const auto* status = std::get_if<cli::CliCommand::Status>(&command.value))
        return print_offline_status(status->json);
    }
    return connect_failed(not_connected->connect);
  }
  // Only a real status reply is handled here; a failure or busy outcome of the status subcommand
  // goes on to report.
  if (const auto* status_cmd = std::get_if<cli::CliCommand::Status>(&command.value)) {
    if (const auto* status = std::get_if<Outcome::Status>(&outcome.value)) {
      if (status_cmd->json)
        print_status_json(*status->reply);
      else
        print_status(*status->reply);
      return EXIT_OK;
    }
  }
  return report(outcome);
}

// --- Starting the app -------------------------------------------------------------------

LaunchCommand launch_command_for(const fs::path& executable) {
  fs::path ancestor = executable;
  // Climbs from the executable to where a macOS bundle would be:
  // /Applications/X.app/Contents/MacOS/x passes MacOS and Contents and ends at X.app, which is
  // handed to open. /usr/bin/x ends at the root, which has no .app extension, so the executable is
  // run directly.
  for (int i = 0; i < 3; ++i) {
    fs::path parent = ancestor.parent_path();
    // No further ancestor: the root, or the start of a relative path.
    if (ancestor.empty() || parent == ancestor) return {executable, {}};
    ancestor = std::move(parent);
  }
  if (ancestor.extension() == ".app") return {"/usr/bin/open", {ancestor.native()}};
  return {executable, {}};
}

// A running AppImage takes precedence over the path of this process's own executable.
util::Result<fs::path> app_executable() {
  if (auto appimage = platform::proc::running_appimage()) return *appimage;
  return platform::proc::self_executable();
}

int start_app() {
  auto exe = app_executable();
  if (!exe) {
    print_err(fmt::format("could not locate the app executable: {}", exe.error()));
    return EXIT_FAILED;
  }
  const LaunchCommand launch = launch_command_for(*exe);
  platform::process::Command cmd(launch.program);
  // Its standard error tells why it did not run. Once this process has gone, the app's
  // writes there fail with EPIPE (it ignores SIGPIPE) and never block.
  cmd.args(launch.args)
      .set_stdin(platform::process::Stdio::null())
      .set_stdout(platform::process::Stdio::null())
      .set_stderr(platform::process::Stdio::piped())
      .group(platform::process::Group::NewSession);
  auto child = platform::process::spawn(cmd);
  if (!child) {
    print_err(fmt::format("failed to start Korvane Vantor: {}", child.error()));
    return EXIT_FAILED;
  }
  std::optional<fs::path> socket;
  // Failing to get a path does not stop the start; wait_for_start then receives an empty optional.
  if (auto path = protocol::socket_path()) socket = std::move(*path);
  // Kept in a variable so that the message at the end names the same duration that was waited.
  const std::chrono::milliseconds wait = start_wait();
  // Reaped here when it ends meanwhile; otherwise left running when this process ends.
  const StartOutcome started = wait_for_start(*child, child->take_stderr(), socket, wait);
  switch (started.kind) {
    case StartOutcome::Kind::Answered:
    case StartOutcome::Kind::HandedOver:
      print_out(STARTING_LINE);
      return EXIT_OK;
    case StartOutcome::Kind::Ended:
      print_err(started.reason);
      return EXIT_FAILED;
    case StartOutcome::Kind::StillStarting:
      break;
  }
  // Reached only for StillStarting. Running out of patience is not a failure, so the exit status
  // is still EXIT_OK.
  print_out(fmt::format(
      "Korvane Vantor is still starting; stopped waiting for it after {}. The dashboard will open once it is ready.",
      util::describe_wait(wait)));
  return EXIT_OK;
}

}  // namespace control::client
