/*
 * Ties the app into macOS: it installs a shell command for the bundled executable, restarts the
 * app after an update and offers to move a legacy app to the Trash. The macOS steps take their
 * surroundings from a System value; default_system fills it without an app handle, and system_for
 * adds the callbacks that need one. The command install and the relaunch watcher both rely on
 * app_bundle_path and give up outside a bundle. A relaunch tries the watcher first and falls back
 * to a direct restart. The legacy prompt runs on its own thread, and a marker file keeps it from
 * being shown again.
 */
#include "platform/macos/integration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "dialog/dialog.h"
#include "i18n/i18n.h"
#include "logging/log.h"
#include "platform/paths.h"
#include "platform/process/process.h"
#include "util/file_util.h"
#include "util/text.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace platform {

namespace {

constexpr std::string_view LOG_TARGET = "korvane_desktop::platform::macos";

namespace fs = std::filesystem;

util::Result<fs::path> this_executable() {
#ifdef __APPLE__
  // With a size of zero the first call cannot succeed; it stores the needed length, terminating
  // NUL included, in size. The second call then fills a buffer of that length.
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (::_NSGetExecutablePath(buf.data(), &size) != 0) return util::fail("the executable path does not fit");
  // Cuts the string at the NUL. A path of 40 characters with a size of 41 would otherwise keep an
  // embedded NUL at its end and name no existing file.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  std::error_code ec;
  // Links are resolved here, so app_bundle_path climbs from the executable's real location and not
  // from a link placed in some other directory.
  fs::path canonical = fs::canonical(buf, ec);
  if (ec) return util::fail(util::Error::from_errno(ec.value()));
  return canonical;
#else
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return util::fail(util::Error::from_errno(ec.value()));
  return exe;
#endif
}

// The callbacks for use without an app handle. The missing data directory makes
// start_legacy_cleanup stop before it prompts, and the false answer means that nothing would be
// moved to the Trash.
macos::System default_system() {
  macos::System s;
  s.current_exe = this_executable;
  s.set_accessory_policy = [] { return util::fail("the desktop backend has no activation policy"); };
  s.data_dir = [] { return util::fail("no data directory was given"); };
  s.confirm_remove_legacy = [] { return false; };
  return s;
}

// Tells a directory that this user may not write to, which leads to TryNext, from other failures,
// which are reported as errors.
bool is_permission_denied(int err) { return err == EACCES || err == EPERM; }

}  // namespace

// Points standard input, output and error at /dev/null, so that a restarted instance does not hold
// on to the terminal of the old one. If /dev/null cannot be opened, the streams stay as they are.
void detach_stdio() {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  // dup2 clears close-on-exec on the copies, so the new image keeps them.
  for (int target = 0; target <= 2; ++target) {
    if (fd != target) ::dup2(fd, target);
  }
  // When a standard stream was closed beforehand, open may have returned 0, 1 or 2. Such a
  // descriptor is itself one of the targets and must stay open.
  if (fd > 2) ::close(fd);
}

// Exactly one of exit_zero and restart is called. An empty spawn_watcher counts as a failed one,
// which is how platforms without the watcher reach restart; the other two hooks must be set.
void relaunch_for_update(const RelaunchHooks& hooks) {
  if (hooks.spawn_watcher && hooks.spawn_watcher()) {
    hooks.exit_zero();
    return;
  }
  hooks.restart();
}

void relaunch_for_update(const framework::AppHandle& app) {
  RelaunchHooks hooks;
#ifdef __APPLE__
  hooks.spawn_watcher = [] { return macos::spawn_launchservices_relaunch(); };
#endif
  hooks.exit_zero = [app] { app.exit(0); };
  // The exit hook is added only on this path, so an exit in favour of the watcher leaves the
  // standard streams alone.
  hooks.restart = [app] {
    // The last exit hook: runs just before the framework execs the new instance.
    app.add_exit_hook(detach_stdio);
    app.restart();
  };
  relaunch_for_update(hooks);
}

void cleanup_legacy_macos_app(const framework::AppHandle& app) {
#ifdef __APPLE__
  // Destroying a std::thread that is still joinable ends the process, so the handle is detached
  // here. The prompt may stay open for long, and nobody waits for it.
  if (auto thread = macos::start_legacy_cleanup(macos::system_for(app))) thread->detach();
#else
  (void)app;
#endif
}

namespace macos {

// Replaces data_dir and confirm_remove_legacy and keeps the rest of default_system. Both lambdas
// hold their own copy of the handle, because the cleanup thread calls confirm_remove_legacy after
// this function's caller has moved on.
System system_for(const framework::AppHandle& app) {
  System s = default_system();
  s.data_dir = [app] { return platform::get_data_dir(app); };
  s.confirm_remove_legacy = [app] {
    return dialog::confirm(app, i18n::t("platform.remove_legacy_title"), i18n::t("platform.remove_legacy_prompt"),
                           i18n::t("platform.move_to_trash"), i18n::t("platform.keep"));
  };
  return s;
}

void init(const framework::AppHandle& app) {
#ifdef __APPLE__
  init(system_for(app));
#else
  (void)app;
#endif
}

// A policy that cannot be set is only logged; the command install goes ahead regardless.
void init(const System& system) {
  if (system.set_accessory_policy) {
    if (auto st = system.set_accessory_policy(); !st)
      LOG_WARN("Failed to set macOS activation policy to Accessory: {}", st.error());
  }
  install_cli_command(system);
}

// Single quotes keep the shell from expanding anything in the path. A quote inside it has to close
// the string, add an escaped quote and open it again: /Apps/Bob's.app becomes
// '/Apps/Bob'\''s.app'.
std::string render_wrapper(const fs::path& executable) {
  std::string path = util::lossy_utf8(executable.native());
  std::string quoted = "'";
  for (char c : path) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  quoted += "'";
  // The marker line is what try_install_command_in later looks for to recognize the file as
  // replaceable. At run time the script deletes itself once the executable is gone and exits with
  // 127, the shell's usual status for a command not found. Otherwise exec replaces the shell, so
  // the app's exit status reaches the caller directly.
  return fmt::format(
      "#!/bin/sh\n"
      "# {}; safe to delete\n"
      "APP={}\n"
      "if [ ! -x \"$APP\" ]; then\n"
      "\techo \"Korvane Vantor is not installed; removing this command.\" >&2\n"
      "\trm -f -- \"$0\"\n"
      "\texit 127\n"
      "fi\n"
      "exec \"$APP\" \"$@\"\n",
      WRAPPER_MARKER, quoted);
}

namespace {

// Writes the wrapper through a temporary file and a rename.
util::Result<InstallResult> write_wrapper(const fs::path& dir, const fs::path& target, std::string_view wrapper) {
  // The temporary file lies in the target's own directory because rename cannot cross file
  // systems. The process id and the counter keep parallel writers apart, and O_EXCL refuses a name
  // that already exists.
  const fs::path temp = dir / util::temp_name_for(COMMAND_NAME, ::getpid(), util::TMP_COUNTER.fetch_add(1));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) {
    int err = errno;
    if (is_permission_denied(err)) return InstallResult::TryNext;
    return util::fail(util::Error::from_errno(err));
  }
  // Closes and removes the temporary file before giving the result. The error arrives as a value,
  // so the close and unlink calls here cannot overwrite the errno being reported.
  auto fail_with = [&](int err) -> util::Result<InstallResult> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    if (is_permission_denied(err)) return InstallResult::TryNext;
    return util::fail(util::Error::from_errno(err));
  };
  std::size_t done = 0;
  // A write may take only part of the data: if 120 of 200 bytes are accepted, the next round
  // offers the 80 from offset 120. An interrupted call has written nothing and is repeated.
  while (done < wrapper.size()) {
    ssize_t n = ::write(fd, wrapper.data() + done, wrapper.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The mode given to open is narrowed by the umask; fchmod is not, so other users can run the
  // command whatever the umask. It comes before the rename, so the command never appears under its
  // final name without these rights.
  if (::fchmod(fd, 0755) != 0) return fail_with(errno);
  int closed = ::close(fd);
  // Marks the descriptor as gone, so that fail_with does not close it a second time and hit a
  // number another thread may have been given since.
  fd = -1;
  if (closed != 0) return fail_with(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail_with(errno);
  return InstallResult::Installed;
}

}  // namespace

// Decides from what already stands at the target. A free name, a dangling link and an outdated
// wrapper lead to a write; a working link, a directory or a file without the marker is Foreign and
// stays untouched.
util::Result<InstallResult> try_install_command_in(const fs::path& dir, std::string_view wrapper) {
  const fs::path target = dir / COMMAND_NAME;
  struct stat st {};
  // lstat looks at the entry itself, so a link is seen as a link and not as the file behind it. A
  // missing entry falls through to write_wrapper.
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return util::fail(util::Error::from_errno(errno));
  } else if (S_ISLNK(st.st_mode)) {
    struct stat followed {};
    if (::stat(target.c_str(), &followed) == 0) return InstallResult::Foreign;
    if (::unlink(target.c_str()) != 0) return util::fail(util::Error::from_errno(errno));
  } else if (S_ISREG(st.st_mode)) {
    auto text = util::read_file(target);
    if (!text) return util::fail(std::move(text.error()));
    if (!util::is_valid_utf8(*text)) return InstallResult::Foreign;
    if (text->find(WRAPPER_MARKER) == std::string::npos) return InstallResult::Foreign;
    // An identical wrapper is not written again. A marked file with other text, for instance after
    // the app has moved to another path, is replaced.
    if (*text == wrapper) return InstallResult::Unchanged;
  } else {
    return InstallResult::Foreign;
  }
  return write_wrapper(dir, target, wrapper);
}

// Tries command_dirs in order and stops at the first that settles the matter. Foreign settles it
// as well, so no wrapper lands in a later directory; TryNext and errors move on to the next one.
void install_cli_command(const System& system) {
  auto exe = system.current_exe();
  if (!exe) {
    LOG_DEBUG("Could not determine current executable; skipping CLI command install: {}", exe.error());
    return;
  }
  if (!app_bundle_path(system)) {
    LOG_DEBUG("Not running from an .app bundle; skipping CLI command install");
    return;
  }
  const std::string wrapper = render_wrapper(*exe);
  for (const auto& dir : system.command_dirs) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    auto result = try_install_command_in(dir, wrapper);
    if (!result) {
      LOG_DEBUG("Could not install the CLI command in {}: {}", util::plain(dir), result.error());
      continue;
    }
    switch (*result) {
      case InstallResult::Installed:
        LOG_INFO("Installed shell command {}/{}", util::plain(dir), COMMAND_NAME);
        return;
      case InstallResult::Unchanged: return;
      case InstallResult::Foreign:
        LOG_INFO("Not installing the {} shell command: {}/{} exists and is not this app's wrapper", COMMAND_NAME,
                 util::plain(dir), COMMAND_NAME);
        return;
      case InstallResult::TryNext: break;
    }
  }
  LOG_DEBUG("No writable PATH directory for the CLI command");
}

std::optional<fs::path> app_bundle_path() { return app_bundle_path(default_system()); }

// Climbs three levels from the executable: /Applications/X.app/Contents/MacOS/x gives
// /Applications/X.app. The two inner directory names are not compared; only the outermost must end
// in .app, in lower case.
std::optional<fs::path> app_bundle_path(const System& system) {
  auto exe = system.current_exe();
  if (!exe) return std::nullopt;
  const fs::path macos_dir = exe->parent_path();
  const fs::path contents = macos_dir.parent_path();
  const fs::path bundle = contents.parent_path();
  std::error_code ec;
  for (const auto* p : {&macos_dir, &contents, &bundle}) {
    if (p->empty() || !fs::exists(*p, ec)) return std::nullopt;
  }
  if (bundle.extension() != ".app") return std::nullopt;
  return bundle;
}

bool spawn_launchservices_relaunch() { return spawn_launchservices_relaunch(default_system()); }

bool spawn_launchservices_relaunch(const System& system) {
  auto bundle = app_bundle_path(system);
  if (!bundle) {
    LOG_WARN("Could not resolve .app bundle path; falling back to direct restart");
    return false;
  }
  process::Command watcher(system.shell);
  // After -c and the script, "sh" becomes $0 and the bundle path $1, so the path reaches the
  // script as an argument and is never parsed as shell code. The separate group keeps signals sent
  // to this app's process group from ending the watcher.
  watcher.args({"-c", system.watcher_script, "sh", bundle->string()})
      .set_stdin(process::Stdio::piped())
      // The new instance must not inherit a terminal (it would print the help and end).
      .set_stdout(process::Stdio::null())
      .set_stderr(process::Stdio::null())
      .group(process::Group::Own);
  auto child = process::spawn(watcher);
  if (!child) {
    LOG_WARN("Failed to spawn LaunchServices relaunch watcher: {}", child.error());
    return false;
  }
  // Keep the write end open for the rest of this process (close-on-exec, so no other
  // child holds it): its end of file at our exit is the watcher's signal. The watcher
  // is never waited for.
  (void)child->take_stdin().release();
  return true;
}

namespace {

void run_legacy_prompt(const System& system, const fs::path& marker) {
  const std::string legacy = util::plain(system.legacy_app);
  if (system.confirm_remove_legacy()) {
    // Finder does the move, so the app ends up in the Trash and is not erased. A failure at any
    // stage is only logged, and the marker is still written below.
    process::Command finder(system.osascript);
    finder.args({"-e", fmt::format("tell application \"Finder\" to delete POSIX file \"{}\"", legacy)})
        .set_stdin(process::Stdio::null())
        .set_stdout(process::Stdio::piped())
        .set_stderr(process::Stdio::piped());
    auto child = process::spawn(finder);
    if (!child) {
      LOG_WARN("Failed to spawn osascript: {}", child.error());
    } else if (auto out = process::wait_with_output(std::move(*child)); !out) {
      LOG_WARN("Failed to spawn osascript: {}", out.error());
    } else if (!out->status.success()) {
      LOG_WARN("Failed to move {} to Trash: {}", legacy, util::trim(util::lossy_utf8(out->stderr_bytes)));
    } else {
      LOG_INFO("Moved {} to Trash", legacy);
    }
  }
  // Whatever the answer: the prompt is shown once. The marker is a file of ours, never
  // made through a link.
  util::RegularFileOptions marker_file;
  marker_file.create_mode = 0644;
  if (auto made = util::open_regular_file(marker, util::FileAccess::Truncate, marker_file); !made)
    LOG_WARN("Failed to write legacy-cleanup marker: {}", made.error());
}

}  // namespace

// The legacy app is looked for first because the data_dir callback from system_for creates the
// directory. An existing marker means that the question was already put, and no thread is started.
std::optional<std::thread> start_legacy_cleanup(const System& system) {
  std::error_code ec;
  if (!fs::exists(system.legacy_app, ec)) return std::nullopt;
  auto dir = system.data_dir();
  if (!dir) {
    LOG_DEBUG("Skipping legacy app cleanup; data dir unavailable: {}", dir.error());
    return std::nullopt;
  }
  if (fs::exists(*dir / LEGACY_MARKER, ec)) return std::nullopt;
  LOG_INFO("Legacy {} detected; prompting user to remove it", util::plain(system.legacy_app));
  // The thread owns copies of the System and the marker path, since it can outlive the caller's
  // objects.
  return std::thread([system, marker = *dir / LEGACY_MARKER] { run_legacy_prompt(system, marker); });
}

}  // namespace macos

}  // namespace platform
