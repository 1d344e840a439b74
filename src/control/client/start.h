// The client's start of the app, once it has launched it: waiting until the app it
// launched answers on the control socket, or has ended, and why it ended.
//
// "The app it launched" is told by the pid of the process serving the control socket
// (SO_PEERCRED): while an earlier instance is still exiting, that one answers there.
// Nothing is sent on these connections: a bare connect, a look at the peer and close,
// which costs the app no work and leaves no log line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/process/process.h"

namespace control::client {

// Replaces the start wait (start_wait) when set to a positive number of milliseconds.
// Meant for tests, which cannot wait out the real one.
inline constexpr const char* START_WAIT_ENV = "KORVANE_DESKTOP_CLIENT_START_WAIT_MS";

// What a start may take for its own set-up before its control server answers, beyond
// the exit of an earlier instance that it waits for: a first start copies its Python
// tree and asks the core tool for its version.
inline constexpr std::chrono::milliseconds START_SETUP_MARGIN{30000};

// How often the wait looks for the started app's answer.
inline constexpr std::chrono::milliseconds START_LOOK_INTERVAL{50};

// The most of the started app's standard error that is kept for its reason.
inline constexpr std::size_t START_REASON_BYTES = 64 * 1024;

// How long a start is waited for: the value of START_WAIT_ENV when it is a positive
// integer; else the longest exit of an earlier instance (korvane::shutdown::longest_exit,
// which the start may wait for) plus START_SETUP_MARGIN.
std::chrono::milliseconds start_wait();

// Whether the Unix-domain socket at `path` is served by the process `pid`. The connect
// does not block (a full backlog counts as no); nothing is sent.
bool served_by(const std::filesystem::path& path, pid_t pid);

// How the launched app fared.
struct StartOutcome {
  enum class Kind {
    Answered,       // it serves the control socket
    HandedOver,     // it ended with status 0 (it handed the start to an instance that runs)
    Ended,          // it ended otherwise; `reason` says why
    StillStarting,  // neither within the wait
  };
  Kind kind = Kind::StillStarting;
  // Ended: what it wrote on its standard error (whole lines, without the last line
  // feed), or "Korvane Vantor ended without running ({status})" when it wrote nothing.
  std::string reason;
};

// Waits until `child` serves the socket at `socket` (none: it is only watched for its
// end), ends (reaped here), or `wait` has passed. Meanwhile its standard error is read
// from `stderr_fd` (this process's end of a pipe; it need not reach its end: whatever
// the app started may hold it open).
StartOutcome wait_for_start(platform::process::Child& child, platform::process::UniqueFd stderr_fd,
                            const std::optional<std::filesystem::path>& socket, std::chrono::milliseconds wait);

}  // namespace control::client
