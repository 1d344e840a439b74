/*
 * Runs two independent checks that warn the user about Git: whether a usable one is on the search
 * path, and whether the configuration directory has a repository above it. Each notify function
 * makes its decision through the helpers, writes a log line and then shows a translated
 * notification. Problems met on the way, such as a process that does not start or a notification
 * that is not shown, end here and are not returned to the caller.
 */
#include "git_check/git_check.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "i18n/i18n.h"
#include "logging/log.h"
#include "platform/env_path/env_path.h"
#include "platform/process/process.h"
#include "util/text.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::git_check";
}

namespace git_check {

namespace proc = platform::process;

namespace {

// The path with its trailing separators removed (the root stays "/"), so that its
// parent is the parent of the directory it names and not the directory itself.
std::filesystem::path without_trailing_separators(const std::filesystem::path& path) {
  // For "/x/proj/", parent_path would give "/x/proj", the directory itself; with the separator
  // gone it gives "/x". Stopping at one character keeps "/" from becoming empty.
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Any kind of entry counts, so the plain `.git` file of a worktree or submodule is found as well
// as a directory. stat follows links and every error reads as absent, including a dangling link or
// a directory that may not be searched.
bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The first ancestor of `dir` (its parent first, the root last) holding a `.git` entry.
std::optional<std::filesystem::path> repository_root_above(const std::filesystem::path& dir) {
  std::filesystem::path current = without_trailing_separators(dir);
  while (true) {
    std::filesystem::path parent = without_trailing_separators(current.parent_path());
    // The parent of "/" is "/" again, so equality marks the end of the walk; without this test the
    // loop would not finish. An empty parent ends it for a relative path.
    if (parent.empty() || parent == current) return std::nullopt;
    if (entry_exists(parent / ".git")) return parent;
    current = std::move(parent);
  }
}

}  // namespace

bool git_is_usable(const std::filesystem::path& candidate, const Host& host) {
  // The order matters: off macOS nothing is compared or started, and on macOS a Git at another
  // path, such as one from a package manager, is accepted without running xcode-select.
  if (!host.macos || !platform::env_path::same_path(candidate, host.tools.git_stub)) return true;
  proc::Command command(host.tools.xcode_select);
  command.arg("-p").set_stdin(proc::Stdio::inherit());
  auto child = proc::spawn(command);
  if (!child) return false;
  // Blocks until xcode-select exits. A failed start, a failed wait and a non-zero exit all make
  // the stub unusable, and the PATH search then goes on to the next candidate.
  auto status = child->wait();
  return status && status->success();
}

bool is_git_available(const Host& host) {
  const std::string names[] = {"git"};
  for (const auto& candidate : platform::env_path::executables_in_path(names)) {
    if (git_is_usable(candidate, host)) return true;
  }
  return false;
}

void trigger_command_line_tools_install(const MacTools& tools) {
  proc::Command command(tools.xcode_select);
  command.arg("--install")
      .set_stdin(proc::Stdio::null())
      .set_stdout(proc::Stdio::piped())
      .set_stderr(proc::Stdio::piped());
  auto child = proc::spawn(command);
  if (!child) {
    LOG_WARN("Failed to run xcode-select --install: {}", child.error());
    return;
  }
  // Both output streams are pipes, so they are collected while waiting; the stderr text is needed
  // for the log line below. The caller is blocked until xcode-select exits.
  auto output = proc::wait_with_output(std::move(*child));
  if (!output) {
    LOG_WARN("Failed to run xcode-select --install: {}", output.error());
    return;
  }
  if (!output->status.success()) {
    LOG_INFO("xcode-select --install exited {}: {}", output->status.to_string(),
             util::trim(util::lossy_utf8(output->stderr_bytes)));
    return;
  }
  LOG_INFO("Opened the Command Line Tools installer (xcode-select --install)");
}

void show_git_missing_notification(const framework::AppHandle& app, const Host& host) {
  const std::string title = i18n::t("git_check.missing_title");
  const std::string body = i18n::t(host.macos ? "git_check.missing_body_macos" : "git_check.missing_body_linux");
  if (auto shown = app.notification().show(title, body); !shown)
    LOG_WARN("Failed to show git-missing notification: {}", shown.error());
}

void notify_if_git_missing(const framework::AppHandle& app, const Host& host) {
  // With PATH unset the search is not attempted and Git counts as missing.
  if (std::getenv("PATH") != nullptr && is_git_available(host)) {
    LOG_INFO("git executable found on PATH");
    return;
  }
  LOG_WARN(
      "git executable not found on PATH; github:// packages and external components will fail until git is "
      "installed (see issue #113)");
  // The outcome of the installer call is not passed back, so the notification appears even when
  // xcode-select could not be started.
  if (host.macos) trigger_command_line_tools_install(host.tools);
  show_git_missing_notification(app, host);
}

void notify_if_config_dir_in_git_repo(const framework::AppHandle& app, const std::filesystem::path& config_dir) {
  std::filesystem::path absolute = config_dir;
  if (!absolute.is_absolute()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // Without a working directory a relative path has no known ancestors, so the check is given up
    // silently.
    if (ec) return;
    absolute = cwd / config_dir;
  }
  // "/x/proj/." names /x/proj, whose parent is /x; unnormalised, the walk would start
  // with /x/proj itself.
  auto root = repository_root_above(absolute.lexically_normal());
  if (!root) return;

  // Shows the path as the caller gave it, while the walk used the absolute, normalised form.
  const std::string shown_dir = util::plain(config_dir);
  const std::string shown_root = util::plain(*root);
  LOG_WARN(
      "config directory {} sits inside a Git repository rooted at {}; ESP-IDF builds may fail with an opaque CMake "
      "head-ref error (see issue #170)",
      shown_dir, shown_root);
  const std::string title = i18n::t("git_check.parent_repo_title");
  const std::string body =
      i18n::t_with("git_check.parent_repo_body", {{"config_dir", shown_dir}, {"repo_root", shown_root}});
  if (auto shown = app.notification().show(title, body); !shown)
    LOG_WARN("Failed to show parent-git-repo notification: {}", shown.error());
}

}  // namespace git_check
