// The backend process manager: runs the Python web dashboard as one child of the private
// interpreter, sends its output to dashboard.log, watches it (a health probe that only
// logs, an exit watcher that reports a crash), stops it gracefully and keeps the tray's
// status line in step.
//
// The running backend is recorded in the data directory (backend_record.h: the backend,
// this application, the command line) until it is stopped. A start first stops a backend
// of ours that an earlier run left behind (killed, or its backend ignored SIGTERM),
// recognised by what it is (reclaim.h): the recorded one, or one that holds the port
// without a record. Then a port that something else still listens on fails the start.
// Only an answer from a listener of the backend's own process group counts for its health
// and readiness.
//
// The namespace is korvane::daemon: a top-level `daemon` would clash with daemon(3) from
// <unistd.h>.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app_handle.h"
#include "settings/settings.h"
#include "util/error.h"

namespace korvane::daemon {

// The label that names the backend in every line, error and notification here.
inline constexpr const char* BACKEND_NAME = "Korvane vantor";

// Time constants; tests shorten them.
struct Timings {
  std::chrono::milliseconds health_interval{30'000};
  std::chrono::milliseconds health_timeout{5'000};
  std::chrono::milliseconds exit_poll{500};
  std::chrono::milliseconds stop_wait{30'000};
  std::chrono::milliseconds restart_pause{1'000};
};

struct Slot;  // the process slot: the running child behind a mutex (daemon_manager.cpp)
struct Candidate;
struct Judgement;

class DaemonManager {
 public:
  // Resolves the data directory, the interpreter and its bin directory; creates the
  // configuration directory (settings' config_dir, or the default) and data/"logs".
  static util::Result<DaemonManager> create(const framework::AppHandle& app, const settings::Settings& settings,
                                            Timings timings = {});

  DaemonManager(DaemonManager&&) noexcept = default;
  DaemonManager& operator=(DaemonManager&&) noexcept = default;
  DaemonManager(const DaemonManager&) = delete;
  DaemonManager& operator=(const DaemonManager&) = delete;
  ~DaemonManager();

  // Starts the backend unless it runs already; blocks the calling task (never the main
  // thread) while a stop or an exit-watcher poll holds the slot.
  util::Status start() const;
  // Graceful stop: SIGTERM to the backend's process group, then a wait of at most
  // stop_wait. Fails only when the backend did not exit in time. Never SIGKILL.
  util::Status stop() const;
  // stop, a pause, start; a failed stop is returned and nothing is started.
  util::Status restart() const;
  // For the exit path: SIGTERM to the recorded process group at most once; takes no lock
  // and does not wait. Safe on the main thread.
  void terminate_blocking() const;
  // For the exit path: every later start fails ("the application is exiting", of the
  // kind EndedByExit: platform::process::live_groups::ended_by_exit), so no sequence still
  // running brings a backend up while the application ends. Takes no lock and does not
  // wait. Safe on the main thread.
  void refuse_starts() const;
  // Whether a start is under way: from its first step (before the slot is locked)
  // until the backend it spawned is marked running and recorded. Asked after
  // refuse_starts, a false answer means no start will spawn anything any more (both are
  // sequentially consistent); a true one means the exit must wait for it
  // (`settle_start`). Takes no lock; safe on the main thread.
  bool start_under_way() const;
  // Waits for a start under way to end (it holds the slot for that long, at most about
  // the stop limit) and tells whether a backend is running now. After refuse_starts, no
  // start gets past its first check any more once this has returned.
  bool settle_start() const;
  // Tests: called with the new backend's pid right after its spawn, before it is marked
  // running or recorded, while the start holds the slot (a test holds the start there).
  void set_spawn_hook(std::function<void(pid_t)> hook);

  // Whether the latest start found the port taken (by another program, or by a backend
  // left behind that would not stop), and its error text.
  bool port_taken() const;
  std::string port_taken_text() const;

  bool is_running() const;
  std::uint32_t pid() const;
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& config_dir() const { return config_dir_; }
  const std::filesystem::path& logs_dir() const { return logs_dir_; }
  const std::filesystem::path& python_path() const { return python_path_; }
  // logs_dir / "dashboard.log"
  std::filesystem::path log_path() const { return logs_dir_ / "dashboard.log"; }
  // The record of the running backend: data directory / BACKEND_RECORD_FILE.
  const std::filesystem::path& record_path() const { return record_path_; }

 private:
  DaemonManager() = default;
  // The backend's arguments after the interpreter, for `port`.
  std::vector<std::string> backend_args(std::uint16_t port) const;
  // Called by start with the slot locked, before the port check:
  // Removes the temporary files of record writes whose writers are gone.
  void remove_stale_record_temp_files() const;
  // Stops the backends of ours that earlier runs left behind: the one the record names,
  // and one that holds the port without a record (see reclaim.h); drops a record that
  // names no backend of ours. Returns the pids of those that did not stop.
  std::vector<pid_t> reclaim_left_behind() const;
  // Stops one judged left behind; false when it did not stop in time.
  bool reclaim(const Candidate& candidate, const Judgement& judged) const;
  // The start's failure for a port something listens on: ERROR, notification, error.
  util::Status fail_port_taken(const std::vector<pid_t>& still_running) const;
  // Records the backend just spawned, with this application and its command line.
  util::Status write_record_of(std::uint32_t child_pid) const;

  std::optional<framework::AppHandle> app_;
  std::filesystem::path python_path_;
  std::filesystem::path python_bin_;
  std::filesystem::path config_dir_;
  std::filesystem::path logs_dir_;
  std::filesystem::path record_path_;
  std::shared_ptr<Slot> slot_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<std::atomic<std::uint32_t>> pid_;
  std::uint16_t port_ = 0;
  Timings timings_;
  std::function<void(pid_t)> spawn_hook_;
};

// One GET of "http://127.0.0.1:{port}/" (proxies ignored, body not read) within the
// time-out: true for a 2xx status from our backend, whose process group is `group` (its
// pid; see listener_is_ours); false for any other status, for an answer of anyone else
// and when no answer came (refused, reset, time-out). An error only when the HTTP client
// cannot be set up.
util::Result<bool> health_check(std::uint16_t port, std::uint32_t group,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace korvane::daemon
