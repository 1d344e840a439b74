// Git checks after the backend has started: warn (and notify) when no usable Git is on
// the search path, and when the backend's configuration directory lies inside a Git
// repository, which breaks some builds. Git itself is only looked for, never run.
//
// On macOS "/usr/bin/git" is a stub that exists without the Command Line Tools: it
// counts as usable only when `xcode-select -p` succeeds, and a missing Git starts the
// tools' installer. Elsewhere any Git on PATH is usable and nothing is installed.
#pragma once

#include <filesystem>

#include "framework/app_handle.h"

namespace git_check {

#ifdef __APPLE__
inline constexpr bool ON_MACOS = true;
#else
inline constexpr bool ON_MACOS = false;
#endif

// The macOS system tools the checks rely on; tests point them at fakes.
struct MacTools {
  std::filesystem::path git_stub = "/usr/bin/git";
  std::filesystem::path xcode_select = "/usr/bin/xcode-select";
};

// Which platform's rules apply (this one's unless a test says otherwise).
struct Host {
  bool macos = ON_MACOS;
  MacTools tools;
};

// Whether a Git found on PATH can be used. On macOS the stub counts only when
// `xcode-select -p` (run with our standard streams) starts and exits with 0; any other
// path, and every path elsewhere, is usable.
bool git_is_usable(const std::filesystem::path& candidate, const Host& host = {});

// Whether some `git` on PATH is usable; candidates are tried in PATH order and the
// search stops at the first usable one.
bool is_git_available(const Host& host = {});

// Runs `xcode-select --install` (stdin empty, output captured) and logs how it went.
void trigger_command_line_tools_install(const MacTools& tools = {});

// The missing-Git notification (the body names the macOS installer only on macOS); a
// failure is logged at WARN.
void show_git_missing_notification(const framework::AppHandle& app, const Host& host = {});

// INFO "git executable found on PATH" when PATH is set and a usable Git is on it;
// otherwise a WARN line, on macOS the installer, and the notification. Never fails.
void notify_if_git_missing(const framework::AppHandle& app, const Host& host = {});

// Looks for a `.git` entry in the ancestors of the configuration directory (made
// absolute against the working directory; the directory itself is not examined). When
// one is found: a WARN line and a notification, both naming the directory as the caller
// passed it and the repository root. Never fails.
void notify_if_config_dir_in_git_repo(const framework::AppHandle& app, const std::filesystem::path& config_dir);

}  // namespace git_check
