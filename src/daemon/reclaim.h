// Recognising a backend of ours that an earlier run left behind, and stopping it.
//
// A process is a backend of ours when it runs as this user, leads its own process group
// and runs our backend's module with our interpreter ("{python} -m korvane_vantor ..."),
// whatever port or configuration directory it was given. It was left behind when the
// application that started it is gone:
// - with a record that names that application (pid and start time): when no process
//   with that pid and start time is left;
// - without one (a backend found on the port, killed before its record was written; or
//   a record of an earlier version): when its parent is not an instance of this
//   application. The application starts the backend itself, so while it lives it is the
//   backend's parent; once it is gone the backend belongs to init or a subreaper. A
//   parent counts as an instance of this application when it is this process or runs an
//   executable of the same file name.
// A backend whose application still runs is never touched.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/backend_record.h"
#include "platform/proc/facts.h"

namespace korvane::daemon {

// What a start knows of a process that may be a backend left behind.
struct Candidate {
  pid_t pid = 0;
  // From a record: the process must still have this start time.
  std::optional<std::uint64_t> start_time;
  // From a record: the application that started it.
  std::optional<RecordedProcess> app;
  // From a record: the command line it must still run (empty: not known).
  std::vector<std::string> argv;

  static Candidate from_record(const BackendRecord& record);
};

enum class Standing {
  NotOurs,     // not, or no longer, a backend of ours
  AppRunning,  // a backend of ours whose application still runs
  LeftBehind,  // a backend of ours whose application is gone
};

struct Judgement {
  Standing standing = Standing::NotOurs;
  // The process as it was judged (for the two standings of ours).
  platform::proc::ProcessFacts facts;
  // The pid of the application that started it, when known (AppRunning).
  pid_t app_pid = 0;
};

// How `candidate` stands; `python` is our interpreter.
Judgement judge(const Candidate& candidate, const std::filesystem::path& python);

enum class StopOutcome {
  Stopped,   // it and its group are gone
  NotOurs,   // it went away, or was no longer proven ours, before the signal
  TimedOut,  // still running after `limit`; never force-killed
};

// SIGTERM to the group of a backend judged LeftBehind, sent only while it is proven ours
// (judged again, as that very process, while a pidfd of it is held; without pidfds,
// judged again right before the signal), then a wait of at most `limit` for the process
// and its group to end.
StopOutcome stop_left_behind(const Candidate& candidate, const Judgement& judged, const std::filesystem::path& python,
                             std::chrono::milliseconds limit);

}  // namespace korvane::daemon
