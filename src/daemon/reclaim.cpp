#include "daemon/reclaim.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/proc/appimage.h"
#include "platform/proc/pidfd.h"

namespace korvane::daemon {

namespace proc = platform::proc;

namespace {

constexpr auto POLL = std::chrono::milliseconds(20);

// "{python} -m korvane_vantor ...": our backend's module with our interpreter.
bool runs_our_backend(const std::vector<std::string>& argv, const std::filesystem::path& python) {
  return argv.size() >= 3 && argv[0] == python.native() && argv[1] == "-m" && argv[2] == "korvane_vantor";
}

bool alive_as(const RecordedProcess& process) {
  const auto facts = proc::process_facts(static_cast<pid_t>(process.pid));
  return facts && !facts->ended() && facts->stat.start_time == process.start_time;
}

// Whether `pid` is an instance of this application: this process, or a live process
// whose executable has the same file name as ours.
bool is_our_application(pid_t pid) {
  if (pid == ::getpid()) return true;
  if (pid <= 1) return false;
  const auto facts = proc::process_facts(pid);
  if (!facts || facts->ended()) return false;
  const auto theirs = proc::executable_of(pid);
  const auto ours = proc::self_executable();
  return theirs && ours && std::filesystem::path(*theirs).filename() == ours->filename();
}

}  // namespace

Candidate Candidate::from_record(const BackendRecord& record) {
  return Candidate{static_cast<pid_t>(record.pid), record.start_time, record.app, record.argv};
}

Judgement judge(const Candidate& candidate, const std::filesystem::path& python) {
  Judgement judgement;
  if (candidate.pid <= 1 || candidate.pid == ::getpid()) return judgement;
  auto facts = proc::process_facts(candidate.pid);
  if (!facts || facts->ended()) return judgement;
  if (candidate.start_time && facts->stat.start_time != *candidate.start_time) return judgement;
  if (facts->stat.pgrp != candidate.pid || facts->uid != ::geteuid()) return judgement;
  if (!runs_our_backend(facts->argv, python)) return judgement;
  if (!candidate.argv.empty() && facts->argv != candidate.argv) return judgement;

  if (candidate.app) {
    if (alive_as(*candidate.app)) {
      judgement.standing = Standing::AppRunning;
      judgement.app_pid = static_cast<pid_t>(candidate.app->pid);
    } else {
      judgement.standing = Standing::LeftBehind;
    }
  } else if (is_our_application(facts->stat.ppid)) {
    judgement.standing = Standing::AppRunning;
    judgement.app_pid = facts->stat.ppid;
  } else {
    judgement.standing = Standing::LeftBehind;
  }
  judgement.facts = std::move(*facts);
  return judgement;
}

StopOutcome stop_left_behind(const Candidate& candidate, const Judgement& judged, const std::filesystem::path& python,
                             std::chrono::milliseconds limit) {
  const pid_t pid = candidate.pid;
  // From here on only that very process: the start time and the command line it was
  // judged with.
  Candidate exact = candidate;
  exact.start_time = judged.facts.stat.start_time;
  exact.argv = judged.facts.argv;

  auto pidfd = proc::open_pidfd(pid);
  if (!pidfd && !proc::pidfd_unsupported(pidfd.error())) return StopOutcome::NotOurs;
  // With a pidfd held, a process still judged ours now is the pidfd's process.
  if (judge(exact, python).standing != Standing::LeftBehind) return StopOutcome::NotOurs;
  if (pidfd) {
    if (!proc::signal_group(pidfd->get(), pid, SIGTERM)) return StopOutcome::NotOurs;
  } else {
    (void)::killpg(pid, SIGTERM);
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto left = [&] {
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  if (pidfd) {
    if (!proc::wait_ended(pidfd->get(), std::max(left(), std::chrono::milliseconds(0)))) return StopOutcome::TimedOut;
  } else {
    const auto gone = [&] {
      const auto now = proc::process_facts(pid);
      return !now || now->ended() || now->stat.start_time != *exact.start_time;
    };
    while (!gone()) {
      if (left().count() <= 0) return StopOutcome::TimedOut;
      std::this_thread::sleep_for(POLL);
    }
  }
  // The rest of its group (children it started) ends with it.
  while (proc::group_running(pid)) {
    if (left().count() <= 0) return StopOutcome::TimedOut;
    std::this_thread::sleep_for(POLL);
  }
  return StopOutcome::Stopped;
}

}  // namespace korvane::daemon
