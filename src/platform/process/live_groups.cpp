#include "platform/process/live_groups.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "util/text.h"

namespace platform::process::live_groups {
namespace {

constexpr std::string_view LOG_TARGET = "korvane_desktop::platform::process::live_groups";

struct Entry {
  pid_t pid = 0;
  std::string what;
  bool ended_by_exit = false;  // the exit signalled it
};

struct Registry {
  std::mutex mutex;
  std::condition_variable removed;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, Entry> entries;
  bool exiting = false;  // stop_all has begun: no runner starts a child any more
};

// Never destroyed: a runner thread may still unregister while the process ends.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Whether `pid` is a child of this process that nobody has reaped yet (running or a
// zombie). Only meaningful while the reaps are held off.
bool unreaped_child(pid_t pid) {
  while (true) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Registration dropped(id_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

bool Registration::ended_by_exit() const {
  if (id_ == 0) return false;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto found = r.entries.find(id_);
  return found != r.entries.end() && found->second.ended_by_exit;
}

Registration::~Registration() {
  if (id_ == 0) return;
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    r.entries.erase(id_);
  }
  r.removed.notify_all();
}

std::string describe(const Command& command) {
  std::string what = command.program().filename().string();
  const auto& args = command.arguments();
  for (std::size_t i = 0; i < args.size() && i < 2; ++i) what += " " + args[i];
  return util::lossy_utf8(what);
}

Registration track(const Child& child, std::string what) {
  if (!child.leads_group() || child.reaped()) return Registration();
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const std::uint64_t id = r.next_id++;
  auto& entry = r.entries.emplace(id, Entry{child.id(), std::move(what)}).first->second;
  if (r.exiting) {
    // Started while the exit runs: it must not outlive it. Its runner is the caller and
    // has not reaped it, so the group id is still the child's.
    LOG_INFO("Stopping {} (process group {}) before exit", entry.what, entry.pid);
    entry.ended_by_exit = true;
    (void)::killpg(entry.pid, SIGKILL);
  }
  return Registration(id);
}

std::size_t count() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.entries.size();
}

void stop_all(std::chrono::milliseconds wait) {
  Registry& r = registry();
  std::vector<std::pair<std::uint64_t, Entry>> targets;
  {
    std::lock_guard lock(r.mutex);
    r.exiting = true;
    targets.assign(r.entries.begin(), r.entries.end());
  }
  if (targets.empty()) return;

  {
    auto reaps = hold_reaps();
    for (const auto& [id, entry] : targets) {
      if (!unreaped_child(entry.pid)) continue;
      LOG_INFO("Stopping {} (process group {}) before exit", entry.what, entry.pid);
      {
        // Marked before the signal, so its runner never sees the end without the mark.
        std::lock_guard lock(r.mutex);
        if (auto found = r.entries.find(id); found != r.entries.end()) found->second.ended_by_exit = true;
      }
      (void)::killpg(entry.pid, SIGTERM);
    }
  }

  // Their runners reap them and unregister.
  std::vector<Entry> left;
  {
    std::unique_lock lock(r.mutex);
    const auto registered = [&](std::uint64_t id) { return r.entries.count(id) != 0; };
    r.removed.wait_for(lock, wait, [&] {
      for (const auto& target : targets)
        if (registered(target.first)) return false;
      return true;
    });
    for (const auto& [id, entry] : targets)
      if (registered(id)) left.push_back(entry);
  }
  if (left.empty()) return;

  auto reaps = hold_reaps();
  for (const auto& entry : left) {
    if (!unreaped_child(entry.pid)) continue;
    LOG_WARN("{} (process group {}) did not stop within {}; killing it", entry.what, entry.pid,
             util::describe_wait(wait));
    (void)::killpg(entry.pid, SIGKILL);
  }
}

bool exiting() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.exiting;
}

util::Error ended_by_exit_error(std::string_view what) {
  return util::Error::of_kind(util::Error::Kind::EndedByExit,
                              fmt::format("{} did not run to its end: the application is exiting", what));
}

bool ended_by_exit(const util::Error& error) { return error.kind() == util::Error::Kind::EndedByExit; }

void reopen_for_tests() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.exiting = false;
}

}  // namespace platform::process::live_groups
