// A start of the application that ends without running it says why, where the user
// looks: on standard error (a terminal), in the log (the day's log once logging has its
// logs directory), and as a desktop notification, since a start from the application
// menu, at login or by another program has no terminal anybody reads. Every such end
// goes through here: a data directory that is not ours, the application context or the
// build failing, a single-instance refusal, a failed setup hook.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "manifest/manifest.h"

namespace framework {

// Whose notification it is: the application's identifier (its icon and its launcher
// entry) and its name.
struct RefusalSender {
  std::string identifier;
  std::string product_name;

  static RefusalSender of(const manifest::Context& context);
};

// How long a refused start waits for its notification to be shown before it ends anyway.
inline constexpr std::chrono::milliseconds REFUSAL_NOTICE_WAIT{2000};

// Where the notification of a refused start goes, from the environment:
//   KORVANE_DESKTOP_UI=headless: a "notify" record in the headless journal when
//     KORVANE_DESKTOP_HEADLESS_JOURNAL names one, else nowhere;
//   otherwise the desktop's notification server through the gtk module (libnotify, no
//     display needed), when a session bus is there: DBUS_SESSION_BUS_ADDRESS set and not
//     empty, or $XDG_RUNTIME_DIR/bus present. No bus is ever started for it.
struct RefusalNoticeRoute {
  enum class Kind { Journal, Desktop, None };
  Kind kind = Kind::None;
  std::filesystem::path journal;  // Journal
  std::string why_none;           // None: "no session bus", ...
};
RefusalNoticeRoute refusal_notice_route();

// Says why this start does not run: ERROR `line` under `log_target` (flushed), `line` on
// standard error, then the notification by the route above, titled
// "errors.start_refused_title" with the body "errors.start_refused_body" (the line as
// its {reason}). The notification is sent once per process and waited for at most
// REFUSAL_NOTICE_WAIT; one that cannot be sent is said at INFO.
void report_refused_start(std::string_view log_target, const std::string& line, const RefusalSender& sender);

// report_refused_start, then the end of the process with `status` (the logs flushed).
[[noreturn]] void end_refused_start(std::string_view log_target, const std::string& line, const RefusalSender& sender,
                                    int status);

// A start that the user ended while it waited (Ctrl-C, or the session's end): INFO `line`
// under `log_target` and `line` on standard error, no notification; then the end of the
// process with `status`.
[[noreturn]] void end_stopped_start(std::string_view log_target, const std::string& line, int status);

}  // namespace framework
