#include "framework/start_refusal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "framework/app_handle.h"
#include "framework/headless.h"
#include "framework/ui_choice.h"
#include "i18n/i18n.h"
#include "logging/log.h"
#include "platform/proc/appimage.h"
#include "util/file_util.h"
#include "util/text.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::framework::start_refusal";
}

namespace framework {

namespace fs = std::filesystem;

namespace {

// The caller's record: under its own target, as its other lines.
void log_under(std::string_view target, logging::Level level, const std::string& line) {
  const std::string_view LOG_TARGET = target;
  if (level == logging::Level::Error)
    LOG_ERROR("{}", line);
  else
    LOG_INFO("{}", line);
}

const char* env_text(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// Through the gtk module, waiting at most REFUSAL_NOTICE_WAIT for the module to load and
// the notification to be shown: the session bus or the notification server may not
// answer, and a start at login must never hang on it. Past the wait the call goes on on
// its own thread while the process ends.
void notify_desktop(const RefusalSender& sender, const std::string& title, const std::string& body) {
  auto exe = platform::proc::self_executable();
  if (!exe) {
    LOG_INFO("No desktop notification for this start: {}", exe.error());
    return;
  }
  // The module may keep it for its own records: it lives as long as the process.
  auto* init = new GtkBackendInit;
  init->identifier = sender.identifier;
  init->product_name = sender.product_name;
  if (auto resources = PathService(sender.identifier).resource_dir())
    init->icon_theme_dir = icon_theme_dir_for(*resources);
  init->log = [](logging::Level level, std::string_view target, std::string_view message) {
    logging::write_external(target, level, message);
  };

  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<util::Status> shown;
  };
  auto outcome = std::make_shared<Outcome>();
  try {
    std::thread([module = exe->parent_path() / GTK_MODULE_FILE, init, title, body, outcome] {
      util::Status shown;
      if (auto notify = load_gtk_notify(module); !notify)
        shown = util::fail(std::move(notify.error()));
      else if (!(*notify)(init, title.c_str(), body.c_str()))
        shown = util::fail("the notification could not be shown");
      {
        std::lock_guard lock(outcome->mutex);
        outcome->shown = std::move(shown);
      }
      outcome->done.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    LOG_INFO("No desktop notification for this start: {}", e.what());
    return;
  }
  std::unique_lock lock(outcome->mutex);
  if (!outcome->done.wait_for(lock, REFUSAL_NOTICE_WAIT, [&] { return outcome->shown.has_value(); }))
    LOG_INFO("No desktop notification for this start: it was not shown within {}",
             util::describe_wait(REFUSAL_NOTICE_WAIT));
  else if (!*outcome->shown)
    LOG_INFO("No desktop notification for this start: {}", outcome->shown->error());
  else
    LOG_DEBUG("Desktop notification shown for this start");
}

void send_notice(const RefusalSender& sender, const std::string& line) {
  const RefusalNoticeRoute route = refusal_notice_route();
  if (route.kind == RefusalNoticeRoute::Kind::None) {
    LOG_INFO("No desktop notification for this start: {}", route.why_none);
    return;
  }
  const std::string title = i18n::t("errors.start_refused_title");
  const std::string body = i18n::t_with("errors.start_refused_body", {{"reason", line}});
  if (route.kind == RefusalNoticeRoute::Kind::Journal) {
    HeadlessOptions options;
    options.journal_path = route.journal;
    if (auto shown = HeadlessBackend::create(std::move(options))->notify(title, body); !shown)
      LOG_INFO("No desktop notification for this start: {}", shown.error());
    return;
  }
  notify_desktop(sender, title, body);
}

}  // namespace

RefusalSender RefusalSender::of(const manifest::Context& context) {
  return RefusalSender{context.config.identifier, context.package_info.name};
}

RefusalNoticeRoute refusal_notice_route() {
  RefusalNoticeRoute route;
  const char* ui = env_text(UI_ENV);
  if (ui && std::string_view(ui) == "headless") {
    if (const char* journal = env_text(HEADLESS_JOURNAL_ENV)) {
      route.kind = RefusalNoticeRoute::Kind::Journal;
      route.journal = journal;
    } else {
      route.why_none = "the desktop backend is headless and keeps no journal";
    }
    return route;
  }
  bool bus = env_text("DBUS_SESSION_BUS_ADDRESS") != nullptr;
  if (!bus) {
    // Where a session bus listens without the variable: the one place looked at before
    // a bus would be started.
    if (const char* runtime = env_text("XDG_RUNTIME_DIR")) {
      struct stat st;
      bus = ::lstat((fs::path(runtime) / "bus").c_str(), &st) == 0;
    }
  }
  if (bus) {
    route.kind = RefusalNoticeRoute::Kind::Desktop;
  } else {
    route.why_none = "no session bus";
  }
  return route;
}

void report_refused_start(std::string_view log_target, const std::string& line, const RefusalSender& sender) {
  log_under(log_target, logging::Level::Error, line);
  logging::flush();
  (void)util::write_all(STDERR_FILENO, line + "\n");
  static std::atomic<bool> noticed{false};
  if (noticed.exchange(true)) return;
  try {
    send_notice(sender, line);
  } catch (const std::exception& e) {
    LOG_INFO("No desktop notification for this start: {}", e.what());
  }
  logging::flush();
}

void end_refused_start(std::string_view log_target, const std::string& line, const RefusalSender& sender, int status) {
  report_refused_start(log_target, line, sender);
  logging::flush();
  ::_exit(status);
}

void end_stopped_start(std::string_view log_target, const std::string& line, int status) {
  log_under(log_target, logging::Level::Info, line);
  logging::flush();
  (void)util::write_all(STDERR_FILENO, line + "\n");
  ::_exit(status);
}

}  // namespace framework
