/*
 * Implements the application handle: small forwarding methods over one shared core, plus the
 * lookup of the data and resource directories. Main-thread work and exit requests wait in a queue
 * in the core until a backend is attached, then go straight to that backend. The state registry,
 * the backend with its queue, and the hooks each have their own mutex, and neither backend calls
 * nor hooks run while one is held. A restart is an exit with code 0 plus a flag that is set first.
 */
#include "framework/app_handle.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "framework/core.h"
#include "korvane/build_config.h"
#include "platform/paths.h"

namespace framework {

namespace fs = std::filesystem;

// --- PathService -------------------------------------------------------------------

util::Result<fs::path> PathService::app_data_dir() const {
  if (auto dir = platform::data_dir_for(identifier_)) return *dir;
  return util::fail("could not resolve the user's data directory (no home directory found)");
}

util::Result<fs::path> PathService::app_local_data_dir() const { return app_data_dir(); }

util::Result<fs::path> PathService::resource_dir() const {
  if (const char* env = std::getenv(RESOURCE_DIR_ENV); env && *env) return fs::path(env);
  std::string exe(4096, '\0');
  // readlink adds no terminator and cuts a long path silently, so a result that fills the buffer
  // counts as too long: n = 4096 gives ENAMETOOLONG, n = 4095 is accepted.
  ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  if (n < 0 || static_cast<size_t>(n) >= exe.size()) {
    int err = n < 0 ? errno : ENAMETOOLONG;
    return util::fail(util::Error::from_errno(err).context("could not resolve the executable's path"));
  }
  // Without the cut the path would carry the buffer's trailing NUL bytes.
  exe.resize(static_cast<size_t>(n));
  // The normalisation works on the text alone: /opt/app/bin joined with ../share becomes
  // /opt/app/share, and symbolic links are not followed.
  return (fs::path(exe).parent_path() / build_config::RESOURCE_DIR_REL).lexically_normal();
}

// --- AppCore -----------------------------------------------------------------------

namespace detail {

// The identifier is read through the member, because the parameter has been moved from by then.
// This relies on context being declared before paths in AppCore.
AppCore::AppCore(std::shared_ptr<const manifest::Context> ctx)
    : context(std::move(ctx)),
      paths(context->config.identifier),
      process(ProcessInfo::resolve()),
      creator_thread(std::this_thread::get_id()) {}

std::shared_ptr<UiBackend> AppCore::get_backend() const {
  std::lock_guard lock(backend_mu);
  return backend;
}

}  // namespace detail

// --- AppHandle ---------------------------------------------------------------------

AppHandle AppHandle::create(std::shared_ptr<const manifest::Context> context) {
  return AppHandle(std::make_shared<detail::AppCore>(std::move(context)));
}

const manifest::Context& AppHandle::context() const { return *inner_->context; }

const std::shared_ptr<const manifest::Context>& AppHandle::context_ptr() const { return inner_->context; }

const PathService& AppHandle::path() const { return inner_->paths; }

std::string AppHandle::version() const { return inner_->context->package_info.version.to_string(); }

// emplace leaves an existing entry alone, so its second value is false for a duplicate type and
// the first state stays registered.
bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> state) const {
  if (!state) return false;
  std::lock_guard lock(inner_->state_mu);
  return inner_->states.emplace(type, std::move(state)).second;
}

std::shared_ptr<void> AppHandle::try_state_erased(std::type_index type) const {
  std::lock_guard lock(inner_->state_mu);
  auto it = inner_->states.find(type);
  // The caller gets its own share of the state, which stays valid after the lock is released.
  return it == inner_->states.end() ? nullptr : it->second;
}

// The check and the push happen under one lock, so attach_backend cannot take the queue in between
// and strand this task.
void AppHandle::post_main(std::function<void()> fn) const {
  std::shared_ptr<UiBackend> backend;
  {
    std::lock_guard lock(inner_->backend_mu);
    if (!inner_->backend) {
      inner_->pending_posts.push_back(std::move(fn));
      return;
    }
    backend = inner_->backend;
  }
  backend->post(std::move(fn));
}

bool AppHandle::on_main_thread() const {
  if (auto backend = inner_->get_backend()) return backend->is_main_thread();
  return std::this_thread::get_id() == inner_->creator_thread;
}

void AppHandle::exit(int code) const {
  // Before the request is queued: from now on no later start hands itself over to this
  // instance (the single-instance listener asks).
  mark_exit_begun();
  std::shared_ptr<UiBackend> backend;
  {
    std::lock_guard lock(inner_->backend_mu);
    if (!inner_->backend) {
      // Keep the order with earlier posts; the request goes to the backend once attached.
      std::weak_ptr<detail::AppCore> weak = inner_;
      // The queue lives in the core, so a strong pointer in this task would make the core own
      // itself and never be freed.
      inner_->pending_posts.push_back([weak, code] {
        if (auto core = weak.lock())
          if (auto b = core->get_backend()) b->request_exit(code);
      });
      return;
    }
    backend = inner_->backend;
  }
  backend->request_exit(code);
}

void AppHandle::restart() const {
  // Stored before the exit request, so whoever handles that request already sees the restart
  // intent.
  inner_->restart_requested.store(true, std::memory_order_release);
  exit(0);
  // The main thread has to return to its loop, which still has the exit request to process;
  // sleeping here would block the exit for good.
  if (on_main_thread()) return;
  // The main thread ends the run and replaces the image; this thread never goes on.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool AppHandle::restart_requested() const { return inner_->restart_requested.load(std::memory_order_acquire); }

bool AppHandle::exit_begun() const { return inner_->exit_begun.load(); }

void AppHandle::mark_exit_begun() const { inner_->exit_begun.store(true); }

const ProcessInfo& AppHandle::process() const { return inner_->process; }

ShellService& AppHandle::shell() const { return inner_->shell; }
NotificationService& AppHandle::notification() const { return inner_->notification; }
DialogService& AppHandle::dialog() const { return inner_->dialog; }
AutostartService& AppHandle::autostart() const { return inner_->autostart; }
UpdaterService& AppHandle::updater() const { return inner_->updater; }

void AppHandle::set_emergency_hook(std::function<void()> hook) const {
  std::lock_guard lock(inner_->hooks_mu);
  inner_->emergency_hook = std::move(hook);
}

void AppHandle::run_emergency_hook() const {
  std::function<void()> hook;
  {
    std::lock_guard lock(inner_->hooks_mu);
    // The hook is copied and called unlocked, so it may itself set a new hook or add an exit hook
    // without a deadlock.
    hook = inner_->emergency_hook;
  }
  if (hook) hook();
}

bool AppHandle::attach_backend(std::shared_ptr<UiBackend> backend) const {
  if (!backend) return false;
  std::vector<std::function<void()>> pending;
  {
    std::lock_guard lock(inner_->backend_mu);
    // A second backend is refused before anything changes. Storing the backend and taking the
    // queue form one step: a concurrent post is either in the queue taken here or sees the
    // backend.
    if (inner_->backend) return false;
    inner_->backend = backend;
    pending.swap(inner_->pending_posts);
  }
  for (auto& fn : pending) backend->post(std::move(fn));
  return true;
}

std::shared_ptr<UiBackend> AppHandle::backend() const { return inner_->get_backend(); }

void AppHandle::add_exit_hook(std::function<void()> hook) const {
  std::lock_guard lock(inner_->hooks_mu);
  inner_->exit_hooks.push_back(std::move(hook));
}

void AppHandle::run_exit_hooks() const {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(inner_->hooks_mu);
    // A copy is run and the list is kept: a hook added meanwhile is not part of this run, and a
    // second call runs them all again.
    hooks = inner_->exit_hooks;
  }
  for (auto& h : hooks) h();
}

}  // namespace framework
