#include "platform/process/spawner_thread.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "logging/log.h"

#include "platform/process/vfork_child.h"
#include "util/open_fds.h"

namespace platform::process {
namespace {

constexpr std::string_view LOG_TARGET = "korvane_desktop::platform::process";

// The thread that forks the children dying with the application. The kernel sends a
// child's parent-death signal when the thread that forked it ends, not the process, and
// the threads that run children come and go; this one is started once and never ends.
// Jobs run one at a time, in order.
class Spawner {
 public:
  // Runs `job` on the spawner thread and waits for its result. The error when the
  // thread cannot be started (tried again on the next call).
  util::Result<Child> run(const std::function<util::Result<Child>()>& job) {
    // Shared with the job, so the promise outlives whatever the spawner thread still
    // does with it after the result is ready.
    auto promise = std::make_shared<std::promise<util::Result<Child>>>();
    auto result = promise->get_future();
    {
      std::lock_guard lock(mutex_);
      if (!started_) {
        try {
          std::thread([this] { loop(); }).detach();
        } catch (const std::system_error& e) {
          return util::fail(fmt::format("could not start the spawner thread: {}", e.what()));
        }
        started_ = true;
      }
      jobs_.emplace_back([promise, &job] {
        try {
          promise->set_value(job());
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      });
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  [[noreturn]] void loop() {
    ::pthread_setname_np(::pthread_self(), "spawner");
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false;
};

// Never destroyed: the thread uses it until the process ends.
Spawner& spawner() {
  static Spawner* s = new Spawner;
  return *s;
}

// The spawn itself, on the spawner thread.
util::Result<Child> spawn_on_this_thread(const Command& command) {
  UniqueFd parent_end[3], child_end[3];
  ChildPlan plan;
  plan.io[0] = command.stdin_io();
  plan.io[1] = command.stdout_io();
  plan.io[2] = command.stderr_io();
  for (int target = 0; target < 3; ++target) {
    if (plan.io[target].kind == Stdio::Kind::Fd) plan.io_fd[target] = plan.io[target].fd;
    if (plan.io[target].kind != Stdio::Kind::Piped) continue;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return util::fail(util::Error::last_os_error());
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    parent_end[target] = target == 0 ? std::move(write_end) : std::move(read_end);
    child_end[target] = target == 0 ? std::move(read_end) : std::move(write_end);
    plan.io_fd[target] = child_end[target].get();
  }

  const std::string& program = command.program().native();
  std::vector<std::string> candidates = exec_candidates(program);
  for (const auto& c : candidates) plan.candidates.push_back(c.c_str());
  const ExecArgs exec_args(command);
  plan.argv = exec_args.argv();
  plan.envp = exec_args.envp();
  if (command.dir()) plan.dir = command.dir()->c_str();
  plan.group = command.group();
  plan.close_bound = util::last_resort_fd_bound();

  int report_fds[2];
  if (::pipe2(report_fds, O_CLOEXEC) != 0) return util::fail(util::Error::last_os_error());
  UniqueFd report_read(report_fds[0]), report_write(report_fds[1]);
  plan.report = report_write.get();
  plan.parent = ::getpid();

  // No signal handler may run in the child (on this thread's stack) before its
  // dispositions are reset.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = start_child(plan);
  const int start_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return util::fail(util::Error::from_errno(start_error));

  // The report pipe closes at the exec; an errno arrives when the child failed before.
  report_write.reset();
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return util::fail(util::Error::from_errno(child_error));
  }
  return Child(pid, command.group(), std::move(parent_end[0]), std::move(parent_end[1]), std::move(parent_end[2]));
}

// Says once per run when this kernel has no close_range (Linux 5.9): the child cannot log,
// and there it closes what /proc/self/fd lists instead.
void note_close_range_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A range above every descriptor closes nothing where close_range exists.
    if (::close_range(~0U, ~0U, 0) != 0 && errno == ENOSYS)
      LOG_DEBUG(
          "This kernel cannot close a range of descriptors (Linux 5.9); a new child closes what /proc/self/fd "
          "lists instead");
  });
}

}  // namespace

util::Result<Child> spawn_dying_with_app(const Command& command) {
  note_close_range_once();
  return spawner().run([&] { return spawn_on_this_thread(command); });
}

}  // namespace platform::process
