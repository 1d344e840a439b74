#include "daemon/daemon_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "daemon/backend_record.h"
#include "daemon/reclaim.h"
#include "i18n/i18n.h"
#include "logging/log.h"
#include "platform/paths.h"
#include "platform/proc/facts.h"
#include "platform/proc/ports.h"
#include "platform/process/exit_wait.h"
#include "platform/process/process.h"
#include "runtime/runtime.h"
#include "tray/items.h"
#include "util/file_util.h"
#include "util/text.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::daemon";
}

namespace korvane::daemon {

namespace proc = platform::process;
using platform::proc::port_in_use;

// The process slot: the running backend's child behind the mutex that serialises start,
// stop (for its whole wait) and each exit-watcher poll. The stop sources of the latest
// start's two tasks let the manager end them when it goes away.
struct Slot {
  std::mutex mutex;
  std::optional<proc::Child> child;
  // Set for the exit: starts fail from then on.
  std::atomic<bool> closing{false};
  // Starts under way: counted from before the slot is locked until the backend is
  // recorded. Read against `closing` (both sequentially consistent): a start counts
  // itself before it reads `closing`, the exit sets `closing` before it reads the count,
  // so at least one of the two sees the other.
  std::atomic<int> starting{0};
  // Why the latest start found the port taken (its error text); empty when it did not.
  std::mutex taken_mutex;
  std::string taken_text;

  std::mutex tasks_mutex;
  std::vector<std::stop_source> tasks;
};

namespace {

constexpr unsigned LOG_KEEP = 3;

void relabel_status(bool running) {
  tray::set_slot_text(tray::STATUS_ITEM, i18n::t(running ? "tray.status_running" : "tray.status_stopped"));
}

struct Exited {
  proc::ExitStatus status;
};
struct WaitFailed {
  util::Error error;
};
struct TimedOut {};
using WaitOutcome = std::variant<Exited, WaitFailed, TimedOut>;

// Waits for the child to exit and reaps it, for at most `limit` (a limit too long to be
// represented as a deadline means none).
WaitOutcome wait_with_deadline(proc::Child& child, std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  auto deadline = clock::time_point::max();
  if (limit < std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now))
    deadline = now + limit;
  constexpr auto tick = std::chrono::milliseconds(10);
  // Each round's wait ends as soon as the child exits.
  const proc::ExitWatch exit_watch(child.id());
  while (true) {
    auto polled = child.try_wait();
    if (!polled) return WaitFailed{std::move(polled.error())};
    if (*polled) return Exited{**polled};
    const auto current = clock::now();
    if (current >= deadline) return TimedOut{};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - current);
    exit_watch.wait(std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(tick)));
  }
}

// One per started backend: probes it every `interval` and only logs. Ends once the
// running flag is clear or the pid is no longer its generation.
void health_task(std::stop_token stop, std::shared_ptr<std::atomic<bool>> running,
                 std::shared_ptr<std::atomic<std::uint32_t>> pid, std::uint32_t generation, std::uint16_t port,
                 Timings timings) {
  while (true) {
    if (!runtime::sleep_for(stop, timings.health_interval)) return;
    if (!running->load() || pid->load() != generation) return;
    auto healthy = health_check(port, generation, timings.health_timeout);
    if (!healthy)
      LOG_WARN("Health check error: {}", healthy.error());
    else if (*healthy)
      LOG_DEBUG("Health check passed");
    else
      LOG_WARN("Health check failed - backend may be starting");
  }
}

// One per started backend: polls the child without waiting and reports an exit that
// nobody asked for. A stop in progress holds the slot, so it is never reported.
void exit_watcher(std::stop_token stop, std::shared_ptr<Slot> slot, std::shared_ptr<std::atomic<bool>> running,
                  std::shared_ptr<std::atomic<std::uint32_t>> pid, std::uint32_t generation,
                  framework::AppHandle app, std::filesystem::path log_path, std::filesystem::path record_path,
                  std::string name, std::chrono::milliseconds poll) {
  while (true) {
    if (!runtime::sleep_for(stop, poll)) return;
    if (!running->load() || pid->load() != generation) return;

    std::unique_lock lock(slot->mutex);
    if (pid->load() != generation || !slot->child) return;
    auto polled = slot->child->try_wait();
    if (!polled) {
      LOG_WARN("try_wait on {} failed: {}", name, polled.error());
      continue;
    }
    if (!*polled) continue;

    const std::string status = (*polled)->to_string();
    LOG_ERROR("{} exited unexpectedly with status: {}. See log at {}.", name, status, util::quoted(log_path));
    slot->child.reset();
    remove_record(record_path);
    lock.unlock();

    running->store(false);
    pid->store(0);
    relabel_status(false);

    const std::string title = i18n::t_with("daemon.stopped_title", {{"backend", name}});
    const std::string body = i18n::t_with("daemon.stopped_body", {{"backend", name}, {"status", status}});
    if (auto shown = app.notification().show(title, body); !shown)
      LOG_WARN("Failed to show daemon-crash notification: {}", shown.error());
    return;
  }
}

// A backend of ours whose application still runs is never touched.
void log_left_alone(pid_t pid, pid_t app_pid) {
  LOG_INFO("Leaving {} (pid {}) alone: the application that started it (pid {}) is still running", BACKEND_NAME, pid,
           app_pid);
}

// A new log file, made where nothing stands (so a dangling link there never creates its
// target). Only when the rotation could not clear the place does an existing regular file
// of ours take the log, emptied, as before; anything else there fails the start.
util::Result<proc::UniqueFd> open_log_file(const std::filesystem::path& file) {
  util::RegularFileOptions fresh;
  fresh.create_mode = 0666;
  fresh.exclusive = true;
  auto made = util::open_regular_file(file, util::FileAccess::Truncate, fresh);
  if (made || made.error().os_error() != EEXIST) return made;
  return util::open_regular_file(file, util::FileAccess::Truncate);
}

// The path of the running executable for the backend's environment, when known.
std::optional<std::string> desktop_bin(const framework::AppHandle& app) {
  const auto& info = app.process();
  if (info.error || info.executable.empty()) return std::nullopt;
  return info.executable.native();
}

}  // namespace

util::Result<DaemonManager> DaemonManager::create(const framework::AppHandle& app, const settings::Settings& settings,
                                                  Timings timings) {
  auto data_dir = platform::get_data_dir(app);
  if (!data_dir) return util::fail(std::move(data_dir.error()));
  auto python_path = platform::get_python_path(app);
  if (!python_path) return util::fail(std::move(python_path.error()));
  auto python_bin = platform::get_python_bin(app);
  if (!python_bin) return util::fail(std::move(python_bin.error()));

  // An empty config_dir counts as absent. A relative one is made absolute here, once:
  // the backend runs inside it and gets it as its argument, which only works when both
  // name the same directory whatever the working directory.
  std::filesystem::path config_dir = settings::config_dir_or(settings, settings::default_config_dir());
  if (config_dir.is_relative()) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(config_dir, ec);
    if (!ec) config_dir = std::move(absolute);
  }
  if (auto created = util::create_dir_all(config_dir); !created)
    return util::fail(std::move(created.error())
                          .context(fmt::format("Failed to create config directory {}", util::quoted(config_dir))));
  std::filesystem::path logs_dir = *data_dir / "logs";
  if (auto created = util::create_dir_all(logs_dir); !created)
    return util::fail(std::move(created.error())
                          .context(fmt::format("Failed to create logs directory {}", util::quoted(logs_dir))));

  DaemonManager manager;
  manager.app_.emplace(app);
  manager.python_path_ = std::move(*python_path);
  manager.python_bin_ = std::move(*python_bin);
  manager.config_dir_ = std::move(config_dir);
  manager.logs_dir_ = std::move(logs_dir);
  manager.record_path_ = *data_dir / BACKEND_RECORD_FILE;
  manager.slot_ = std::make_shared<Slot>();
  manager.running_ = std::make_shared<std::atomic<bool>>(false);
  manager.pid_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  manager.port_ = settings.port;
  manager.timings_ = timings;
  return manager;
}

DaemonManager::~DaemonManager() {
  if (!slot_) return;  // moved from
  std::lock_guard lock(slot_->tasks_mutex);
  for (auto& task : slot_->tasks) task.request_stop();
}

bool DaemonManager::is_running() const { return running_ && running_->load(); }

void DaemonManager::refuse_starts() const {
  if (slot_) slot_->closing.store(true);
}

bool DaemonManager::start_under_way() const { return slot_ && slot_->starting.load() > 0; }

bool DaemonManager::settle_start() const {
  if (!slot_) return false;
  // A start holds the slot from its check of `closing` to the record.
  { std::lock_guard lock(slot_->mutex); }
  return is_running();
}

void DaemonManager::set_spawn_hook(std::function<void(pid_t)> hook) { spawn_hook_ = std::move(hook); }

bool DaemonManager::port_taken() const { return !port_taken_text().empty(); }

std::string DaemonManager::port_taken_text() const {
  if (!slot_) return {};
  std::lock_guard lock(slot_->taken_mutex);
  return slot_->taken_text;
}

std::vector<std::string> DaemonManager::backend_args(std::uint16_t port) const {
  const std::string config_arg =
      util::is_valid_utf8(config_dir_.native()) ? config_dir_.native() : std::string(".");
  return {"-m", "korvane_vantor", config_arg, "--host", "127.0.0.1", "--port", std::to_string(port)};
}

void DaemonManager::remove_stale_record_temp_files() const {
  for (const auto& file : stale_record_temp_files(record_path_)) {
    if (::unlink(file.c_str()) == 0)
      LOG_INFO("Removed {}, left by a run that ended while it recorded its backend", util::quoted(file));
    else
      LOG_WARN("Could not remove {}: {}", util::quoted(file), util::Error::last_os_error());
  }
}

bool DaemonManager::reclaim(const Candidate& candidate, const Judgement& judged) const {
  const std::string name = BACKEND_NAME;
  LOG_INFO("Stopping {} left running by an earlier run (pid {})", name, candidate.pid);
  switch (stop_left_behind(candidate, judged, python_path_, timings_.stop_wait)) {
    case StopOutcome::Stopped:
      LOG_INFO("{} left running by an earlier run stopped", name);
      return true;
    case StopOutcome::NotOurs:
      LOG_INFO("{} left running by an earlier run (pid {}) went away before it was stopped", name, candidate.pid);
      return true;
    case StopOutcome::TimedOut:
      LOG_WARN("{} left running by an earlier run (pid {}) did not stop within {}; not force-killing it", name,
               candidate.pid, util::describe_wait(timings_.stop_wait));
      return false;
  }
  return false;
}

std::vector<pid_t> DaemonManager::reclaim_left_behind() const {
  const std::string name = BACKEND_NAME;
  std::vector<pid_t> still_running;
  std::vector<pid_t> judged;

  auto read = read_record(record_path_);
  if (!read) {
    LOG_WARN("Ignoring the backend record {}: {}", util::quoted(record_path_), read.error());
  } else if (*read) {
    const Candidate candidate = Candidate::from_record(**read);
    judged.push_back(candidate.pid);
    const Judgement judgement = judge(candidate, python_path_);
    switch (judgement.standing) {
      case Standing::NotOurs:
        LOG_INFO("Dropping the record of an earlier {} (pid {}): that process is gone or is not ours", name,
                 candidate.pid);
        remove_record(record_path_);
        break;
      case Standing::AppRunning:
        // Another instance's backend, recorded in the same data directory: its record stays.
        log_left_alone(candidate.pid, judgement.app_pid);
        break;
      case Standing::LeftBehind:
        if (reclaim(candidate, judgement))
          remove_record(record_path_);
        else
          still_running.push_back(candidate.pid);
        break;
    }
  }

  // A backend of ours that holds the port without a record: its application was killed
  // between the spawn and the end of the record's write.
  if (!port_in_use(port_)) return still_running;
  for (pid_t group : platform::proc::listener_groups(port_).value_or(std::vector<pid_t>{})) {
    if (std::find(judged.begin(), judged.end(), group) != judged.end()) continue;
    judged.push_back(group);
    const Candidate candidate{group, std::nullopt, std::nullopt, {}};
    const Judgement judgement = judge(candidate, python_path_);
    if (judgement.standing == Standing::AppRunning) log_left_alone(group, judgement.app_pid);
    if (judgement.standing == Standing::LeftBehind && !reclaim(candidate, judgement)) still_running.push_back(group);
  }
  return still_running;
}

util::Status DaemonManager::fail_port_taken(const std::vector<pid_t>& still_running) const {
  const std::string name = BACKEND_NAME;
  const std::string port_text = std::to_string(port_);
  // A backend left behind that would not stop and holds the port is named as such.
  std::optional<pid_t> holder;
  if (!still_running.empty()) {
    const auto groups = platform::proc::listener_groups(port_);
    for (pid_t pid : still_running)
      if (!groups || std::find(groups->begin(), groups->end(), pid) != groups->end()) {
        holder = pid;
        break;
      }
  }
  std::string title, body, error;
  if (holder) {
    LOG_ERROR("Port {} is held by {} left running by an earlier run (pid {}), which did not stop; not starting {}",
              port_, name, *holder, name);
    const std::string pid_text = std::to_string(*holder);
    title = i18n::t_with("daemon.left_running_title", {{"backend", name}});
    body = i18n::t_with("daemon.left_running_body", {{"backend", name}, {"port", port_text}, {"pid", pid_text}});
    error = fmt::format("port {} is held by {} left running by an earlier run (pid {}), which did not stop", port_,
                        name, *holder);
  } else {
    LOG_ERROR("Port {} is in use by another program; not starting {}", port_, name);
    title = i18n::t_with("daemon.port_in_use_title", {{"port", port_text}});
    body = i18n::t_with("daemon.port_in_use_body", {{"backend", name}, {"port", port_text}});
    error = fmt::format("port {} is in use by another program", port_);
  }
  {
    std::lock_guard lock(slot_->taken_mutex);
    slot_->taken_text = error;
  }
  if (auto shown = app_->notification().show(title, body); !shown)
    LOG_WARN("Failed to show port-in-use notification: {}", shown.error());
  return util::fail(std::move(error));
}

util::Status DaemonManager::write_record_of(std::uint32_t child_pid) const {
  const auto backend = platform::proc::process_facts(static_cast<pid_t>(child_pid));
  const auto app = platform::proc::process_facts(::getpid());
  if (!backend || !app) return util::fail("its start time cannot be read");
  std::vector<std::string> argv{python_path_.native()};
  for (auto& arg : backend_args(port_)) argv.push_back(std::move(arg));
  const RecordedProcess this_app{static_cast<std::uint32_t>(::getpid()), app->stat.start_time};
  return write_record(record_path_, BackendRecord{child_pid, backend->stat.start_time, port_, this_app, argv});
}

std::uint32_t DaemonManager::pid() const { return pid_ ? pid_->load() : 0; }

util::Status DaemonManager::start() const {
  const std::string name = BACKEND_NAME;
  const std::filesystem::path log_file = log_path();
  util::Status result;
  std::optional<std::uint32_t> generation;

  // Under way until the backend is recorded (the end of the locked part below).
  struct UnderWay {
    std::atomic<int>& count;
    explicit UnderWay(std::atomic<int>& c) : count(c) { count.fetch_add(1); }
    ~UnderWay() { count.fetch_sub(1); }
  };
  [&] {
    const UnderWay under_way(slot_->starting);
    std::lock_guard lock(slot_->mutex);
    if (running_->load()) {
      LOG_INFO("Daemon already running");
      return;
    }
    if (slot_->closing.load()) {
      LOG_INFO("Not starting {}: the application is exiting", name);
      // Of the kind of everything the exit ends or refuses (live_groups::ended_by_exit).
      result = util::fail(util::Error::of_kind(util::Error::Kind::EndedByExit, "the application is exiting"));
      return;
    }
    LOG_INFO("Starting {} on port {}", name, port_);
    LOG_DEBUG("Python path: {}", util::quoted(python_path_));
    LOG_DEBUG("Python bin: {}", util::quoted(python_bin_));
    LOG_DEBUG("Config dir: {}", util::quoted(config_dir_));
    LOG_DEBUG("Logs dir: {}", util::quoted(logs_dir_));

    struct stat st {};
    if (::stat(python_path_.c_str(), &st) != 0) {
      result = util::fail(fmt::format("Python not found at {}", util::quoted(python_path_)));
      return;
    }

    // A backend an earlier run left behind goes first; then whatever still listens on
    // the port is somebody else's (or ours that would not stop), and a backend of ours
    // could not bind it.
    remove_stale_record_temp_files();
    const std::vector<pid_t> still_running = reclaim_left_behind();
    if (port_in_use(port_)) {
      result = fail_port_taken(still_running);
      return;
    }
    {
      std::lock_guard taken_lock(slot_->taken_mutex);
      slot_->taken_text.clear();
    }

    // Whatever stands at the log's place goes aside as it is: a link is moved, never
    // followed, and a FIFO or a directory is never opened.
    if (auto rotated = util::rotate_log(log_file, LOG_KEEP); !rotated)
      LOG_WARN("Failed to rotate {}: {}", util::quoted(log_file), rotated.error());

    auto opened = open_log_file(log_file);
    if (!opened) {
      result = util::fail(std::move(opened.error()).context("Failed to create log file"));
      return;
    }
    proc::UniqueFd out = std::move(*opened);
    // Standard error shares the open file (and its offset) with standard output.
    proc::UniqueFd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
    if (!err) {
      result = util::fail(util::Error::last_os_error().context("Failed to clone log file handle"));
      return;
    }
    LOG_INFO("{} logs: {}", name, util::quoted(log_file));

    proc::Command command(python_path_);
    command.args(backend_args(port_))
        .current_dir(config_dir_)
        .set_stdin(proc::Stdio::null())
        .set_stdout(proc::Stdio::from_fd(out.get()))
        .set_stderr(proc::Stdio::from_fd(err.get()))
        .group(proc::Group::Own);
    command.env("PYTHONNOUSERSITE", "1");
    command.env("KORVANE_DASHBOARD", "1");
    command.env("KORVANE_DESKTOP_VERSION", app_->version());
    if (auto bin = desktop_bin(*app_)) command.env("KORVANE_DESKTOP_BIN", *bin);
    command.env_remove("PYTHONPATH");
    command.env_remove("PYTHONHOME");
    command.env_remove("PYTHONSTARTUP");

    auto child = proc::spawn(command);
    if (!child) {
      result = util::fail(std::move(child.error()).context("Failed to spawn Korvane process"));
      return;
    }
    // `out` and `err` close at the end of this scope: the child has its own copies.
    const auto child_pid = static_cast<std::uint32_t>(child->id());
    if (spawn_hook_) spawn_hook_(child->id());
    pid_->store(child_pid);
    slot_->child.reset();
    slot_->child.emplace(std::move(*child));
    running_->store(true);
    generation = child_pid;

    // Recorded while it runs, for a start after a run that could not stop it.
    util::Status recorded = write_record_of(child_pid);
    if (!recorded)
      LOG_WARN("Failed to record the {} process in {}: {}", name, util::quoted(record_path_), recorded.error());
  }();

  if (generation) {
    auto health = runtime::spawn("daemon-health",
                                 [running = running_, pid = pid_, gen = *generation, port = port_,
                                  timings = timings_](std::stop_token stop) {
                                   health_task(stop, running, pid, gen, port, timings);
                                 });
    auto watcher = runtime::spawn("daemon-exit-watch",
                                  [slot = slot_, running = running_, pid = pid_, gen = *generation, app = *app_,
                                   log_file, record = record_path_, name,
                                   poll = timings_.exit_poll](std::stop_token stop) {
                                    exit_watcher(stop, slot, running, pid, gen, app, log_file, record, name, poll);
                                  });
    {
      std::lock_guard lock(slot_->tasks_mutex);
      slot_->tasks = {std::move(health), std::move(watcher)};
    }
    LOG_INFO("{} started", name);
  }

  relabel_status(running_->load());
  return result;
}

util::Status DaemonManager::stop() const {
  const std::string name = BACKEND_NAME;
  relabel_status(false);

  std::unique_lock lock(slot_->mutex);
  if (!running_->load()) {
    LOG_INFO("Daemon not running");
    return {};
  }
  LOG_INFO("Stopping {}", name);

  std::optional<proc::Child> child = std::move(slot_->child);
  slot_->child.reset();
  if (child) {
    // A reaped child has no id any more and gets no signal.
    child->signal_group(SIGTERM);
    WaitOutcome outcome = wait_with_deadline(*child, timings_.stop_wait);
    if (auto* exited = std::get_if<Exited>(&outcome)) {
      LOG_INFO("{} exited with status: {}", name, exited->status.to_string());
    } else if (auto* failed = std::get_if<WaitFailed>(&outcome)) {
      LOG_WARN("Error waiting for process: {}", failed->error);
    } else {
      LOG_WARN(
          "Timeout waiting for {} to honor SIGTERM after {}; not force-killing (would corrupt dashboard state) "
          "\u2014 reporting stop failure so callers can abort.",
          name, util::describe_wait(timings_.stop_wait));
      slot_->child = std::move(child);
      lock.unlock();
      relabel_status(running_->load());
      return util::fail(fmt::format("timed out waiting for {} to stop", name));
    }
  }
  child.reset();
  remove_record(record_path_);
  running_->store(false);
  pid_->store(0);
  LOG_INFO("{} stopped", name);
  return {};
}

util::Status DaemonManager::restart() const {
  if (auto stopped = stop(); !stopped) return stopped;
  std::this_thread::sleep_for(timings_.restart_pause);
  return start();
}

void DaemonManager::terminate_blocking() const {
  if (!pid_) return;
  const std::uint32_t recorded = pid_->exchange(0);
  if (recorded == 0) return;
  const auto pid = static_cast<pid_t>(recorded);
  if (::getpgid(pid) == pid) {
    (void)::killpg(pid, SIGTERM);
    return;
  }
  LOG_WARN(
      "Recorded dashboard pid {} is no longer its own process group leader; skipping SIGTERM to avoid signaling a "
      "recycled-PID stranger.",
      recorded);
}

}  // namespace korvane::daemon
