/*
 * Replaces the user's Python tree with the bundled one when it is out of date, and carries newer
 * package versions across the wipe. The installed versions are read through the old interpreter
 * before anything is removed, because the wipe destroys the metadata they come from. The resulting
 * plan either puts the refresh off or lets it go on to removal, copy, metadata dedupe, marker and
 * pinned reinstalls, in that order. The marker and the defer counter both lie inside the tree, so
 * removing the tree clears them as well.
 */
#include "platform/python_env/env.h"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "framework/app_handle.h"
#include "logging/log.h"
#include "platform/health/health.h"
#include "platform/paths.h"
#include "platform/process/live_groups.h"
#include "platform/python_env/copy.h"
#include "update/version.h"
#include "util/file_util.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::platform::python_env";
}

namespace platform::python_env {
namespace {

// Whether something is at the path, following links (a dangling link is nothing).
bool exists_following(const fs::path& path) {
  // A stat that fails for whatever reason counts as nothing there, not just a missing path.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Whether an entry is at the path itself (a link counts, wherever it points).
bool exists_here(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The comparison is for equality, so an older application version triggers a refresh just as a
// newer one does. A marker that cannot be read counts as a mismatch. Trimming lets a trailing
// newline pass.
bool marker_matches(const fs::path& marker) {
  auto text = util::read_file(marker, health::SMALL_FILE_READ);
  return text && util::trim(*text) == APP_VERSION;
}

enum class Decision { Defer, Refresh };

// The default value means refresh and restore nothing, which is what the paths without usable
// version information return.
struct Plan {
  Decision decision = Decision::Refresh;
  PreservedVersions preserved;
};

// Reads what the user has installed, or decides what to do when that fails. The error
// of a read that the application's exit ended: then nothing is known and nothing may
// be touched.
util::Result<Plan> plan_refresh(const fs::path& python, const fs::path& defer_counter, RefreshReason reason,
                  const Limits& limits) {
  // Without an interpreter there is nothing to ask for versions, so the copy goes ahead with
  // nothing to restore.
  if (!exists_following(python)) return Plan{};

  PreservedVersions preserved;
  util::Result<std::optional<std::string>> read = probe::read_package_version(python, CORE_PACKAGE, limits.probe);
  if (read) {
    preserved.korvane = std::move(*read);
    // A classic migration carries over the core package alone; the backend version is left unread
    // and so stays at the bundled one.
    if (reason == RefreshReason::ClassicMigration) return Plan{Decision::Refresh, std::move(preserved)};
    read = probe::read_package_version(python, BACKEND_PACKAGE, limits.probe);
    if (read) {
      preserved.korvane_vantor = std::move(*read);
      return Plan{Decision::Refresh, std::move(preserved)};
    }
  }
  // `read` was reused for the second package, so this is the error of whichever read failed first.
  const util::Error& error = read.error();
  // This check must precede the fallbacks below: a read cut short by the exit says nothing about
  // the tree, and treating it as broken metadata could lead to a wipe.
  if (process::live_groups::ended_by_exit(error)) return util::fail(error);

  // Deferral is for start-ups only. A migration or a repair goes ahead even though the versions
  // are lost.
  if (reason != RefreshReason::Startup) {
    LOG_WARN("Could not read existing Python package versions ({:#}) during a {}; refreshing to the bundled tree "
             "anyway.",
             error, reason_name(reason));
    return Plan{};
  }

  // Stays true when the check itself fails, so that an unclear answer leads to a deferral and not
  // straight to a wipe.
  bool usable = true;
  if (auto probed = probe::interpreter_is_usable(python, limits.probe); !probed) {
    if (process::live_groups::ended_by_exit(probed.error())) return util::fail(std::move(probed.error()));
    LOG_WARN("Could not check whether the interpreter at {} is usable ({:#}); assuming it is rather than wiping a "
             "tree that may be fine",
             util::quoted(python), probed.error());
  } else {
    usable = *probed;
  }
  if (!usable) {
    LOG_WARN("Existing Python interpreter at {} is unusable ({:#}); wiping and re-copying the bundled tree to "
             "recover.",
             util::quoted(python), error);
    return Plan{};
  }

  const std::uint32_t deferred = health::read_counter(defer_counter);
  // With a limit of 3, stored counts 0, 1 and 2 defer and become 1, 2 and 3; the next start-up
  // reads 3 and refreshes. The new count must be stored before deferring: if it cannot be, the
  // refresh goes ahead, as the count would otherwise never reach the limit.
  if (deferred < MAX_DEFERS && health::bump_counter(defer_counter, deferred + 1)) {
    LOG_WARN("Could not read existing Python package versions ({:#}); deferring the bundled-Python refresh to avoid "
             "downgrading a user-pinned version (defer {}/{}). Will retry on next launch.",
             error, deferred + 1, MAX_DEFERS);
    return Plan{Decision::Defer, {}};
  }
  LOG_WARN("Could not read existing Python package versions ({:#}); the package metadata appears persistently "
           "broken (or the defer counter is unwritable). Wiping and re-copying the bundled tree to recover.",
           error);
  return Plan{};
}

}  // namespace

std::string_view reason_name(RefreshReason reason) {
  switch (reason) {
    case RefreshReason::Startup: return "Startup";
    case RefreshReason::ClassicMigration: return "ClassicMigration";
    case RefreshReason::Repair: return "Repair";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "Startup";
}

util::Status ensure_user_python(const framework::AppHandle& app, RefreshReason reason) {
  return ensure_user_python(app, reason, Limits{});
}

util::Status ensure_user_python(const framework::AppHandle& app, RefreshReason reason, const Limits& limits) {
  auto parent = get_python_parent_dir(app);
  if (!parent) return util::fail(std::move(parent.error()));
  const fs::path tree = *parent / USER_TREE_DIR;
  const fs::path python = interpreter_in_tree(tree);
  const fs::path marker = tree / VERSION_MARKER;
  const fs::path defer_counter = tree / DEFER_COUNTER;

  // Taken before the removal, which deletes the marker, and kept for the log line there.
  const bool marker_match = marker_matches(marker);
  // A matching marker is not enough, since the interpreter may have gone missing since. A repair
  // ignores both and always continues.
  if (reason != RefreshReason::Repair && marker_match && exists_following(python)) {
    LOG_DEBUG("User Python already up-to-date (version {})", APP_VERSION);
    return {};
  }

  auto bundled = get_bundled_python_root(app);
  // The bundle is located and checked before the user tree is touched, so a missing bundle leaves
  // the old tree in place.
  if (!bundled) return util::fail(std::move(bundled.error()));
  if (!exists_following(*bundled)) return util::fail(fmt::format("Bundled Python not found at {}", util::quoted(*bundled)));

  // Without knowing what the user installed, the tree is never wiped.
  auto plan = plan_refresh(python, defer_counter, reason, limits);
  if (!plan) return util::fail(std::move(plan.error()));
  // A deferral is reported as success. The old marker stays, so the next start-up comes back here.
  if (plan->decision == Decision::Defer) return {};

  // Looks at the entry itself, so a dangling link is cleared too. The removal matters because the
  // copy merges into an existing directory, and files of the old tree would survive among the new
  // ones.
  if (exists_here(tree)) {
    LOG_INFO("Removing user Python at {} before re-copying the bundle ({} refresh; marker match: {})",
             util::quoted(tree), reason_name(reason), marker_match);
    std::error_code ec;
    fs::remove_all(tree, ec);  // a link is removed, never followed
    if (ec) {
      return util::fail(
          util::Error::from_errno(ec.value()).context("Failed to remove stale user Python directory"));
    }
  }

  LOG_INFO("Copying bundled Python to user data directory (version {})...", APP_VERSION);
  const auto start = std::chrono::steady_clock::now();
  // Returning here leaves the marker unwritten, so a partial copy is not taken for a finished one
  // at the next start-up.
  if (auto copied = copy::copy_dir_recursive(*bundled, tree); !copied) return copied;
  const auto copy_time = std::chrono::steady_clock::now() - start;

  // From here on `python` names the freshly copied interpreter. Deduping comes before the restore,
  // whose version reads depend on the package metadata. A failure is tolerated because the copy
  // itself is complete.
  if (auto deduped = probe::dedupe_dist_info(python, true, limits.probe); !deduped) {
    LOG_WARN("dist-info dedup after the bundle copy failed ({:#}); continuing with the copied tree", deduped.error());
  }

  if (auto written = util::atomic_write(marker, APP_VERSION); !written) {
    return util::fail(std::move(written.error()).context("Failed to write Python version marker"));
  }

  // Failures in here are logged and not returned, so the refresh still counts as successful with
  // the bundled versions.
  restore_preserved_versions(python, plan->preserved, limits);

  LOG_INFO("User Python ready at {} (copied in {})", util::quoted(tree),
           util::format_duration_1dp(std::chrono::duration_cast<std::chrono::nanoseconds>(copy_time)));
  return {};
}

void restore_preserved_versions(const fs::path& python, const PreservedVersions& preserved) {
  restore_preserved_versions(python, preserved, Limits{});
}

void restore_preserved_versions(const fs::path& python, const PreservedVersions& preserved, const Limits& limits) {
  // Holds pointers into `preserved`, which must outlive the loop; the array order is the install
  // order.
  const std::pair<std::string_view, const std::optional<std::string>*> pairs[] = {
      {CORE_PACKAGE, &preserved.korvane},
      {BACKEND_PACKAGE, &preserved.korvane_vantor},
  };
  // Only ever called with the user tree's interpreter.
  const PythonChoice target{python, PythonChoice::Tree::User};
  for (const auto& [package, wanted_ptr] : pairs) {
    const std::optional<std::string>& wanted = *wanted_ptr;
    if (!wanted) continue;
    auto fresh = probe::read_package_version(python, package, limits.probe);
    if (!fresh) {
      LOG_WARN("Could not read bundled {} version ({:#}); skipping {} restore.", package, fresh.error(), package);
      continue;
    }
    // The bundle does not contain this package, so there is no version to compare with and nothing
    // is installed.
    if (!*fresh) continue;
    const std::string& bundled = **fresh;
    // Only a strictly newer version is reinstalled: a preserved 1.4.0 over a bundled 1.3.2 is,
    // while an equal or older one leaves the bundled package alone.
    if (update::version::is_newer_version(*wanted, bundled)) {
      LOG_INFO("Restoring user-preferred {} {} over bundled {}", package, *wanted, bundled);
      if (auto installed = pip::pip_install_blocking(target, package, *wanted, limits.pip); !installed) {
        LOG_WARN("Failed to restore {} {}: {}. Continuing with bundled {}.", package, *wanted, installed.error(),
                 bundled);
      }
    } else {
      LOG_DEBUG("Bundled {} {} satisfies user preference {}; not reinstalling", package, bundled, *wanted);
    }
  }
}

}  // namespace platform::python_env
