/*
 * Resolves the home, data and resource directories and picks the Python interpreter for child
 * processes. The data directory comes either from the environment and the account record or, given
 * an app handle, from the framework's path service; the handle-based getters for the data and
 * Python parent directories also create them. Interpreter lookup builds on those getters and
 * prefers the user tree, then the bundled tree, then the system.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/app_handle.h"
#include "logging/log.h"
#include "util/file_util.h"
#include "util/text.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::platform::paths";
}

namespace platform {

namespace fs = std::filesystem;

namespace {

// "Exists" as the metadata, following links, can be read.
bool metadata_readable(const fs::path& p) {
  // The reason for a failure is not looked at: a path that may not be searched counts as missing,
  // just like one that does not exist.
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::optional<fs::path> account_home_dir() {
  // sysconf gives -1 when there is no fixed limit; 1024 bytes are then the first guess.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the record did not fit. The buffer doubles, 1024 to 2048 and so on, until it
    // has reached 1 MiB; after that the lookup gives up.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A return code of 0 with found still null means that the user has no record. pw_dir points
    // into buf, so it is copied into the path before buf goes away.
    if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
    return fs::path(found->pw_dir);
  }
}

// An empty HOME is treated like an unset one, and an empty account path like none. Callers
// therefore never join onto an empty path, which would give a relative one.
std::optional<fs::path> home_dir(const char* home_env,
                                 const std::function<std::optional<fs::path>()>& account_home) {
  if (home_env && *home_env) return fs::path(home_env);
  auto home = account_home ? account_home() : std::nullopt;
  if (home && home->empty()) return std::nullopt;
  return home;
}

std::optional<fs::path> home_dir() { return home_dir(std::getenv("HOME"), account_home_dir); }

std::optional<fs::path> data_dir_for(std::string_view identifier) {
  fs::path base;
  // A relative or empty value is skipped, since the result would otherwise depend on the working
  // directory.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else if (auto home = home_dir()) {
    base = *home / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / identifier;
}

std::optional<fs::path> data_dir_no_handle() { return data_dir_for(APP_IDENTIFIER); }

util::Result<fs::path> get_data_dir(const framework::AppHandle& app) {
  auto dir = util::with_context(app.path().app_data_dir(), "Failed to get app data directory");
  if (!dir) return dir;
  if (auto r = util::create_dir_all(*dir); !r)
    return util::fail(std::move(r.error()).context("Failed to create data directory"));
  LOG_DEBUG("Data directory: {}", util::quoted(*dir));
  return dir;
}

// Also called for mere lookups, so resolve_python and get_python_bin create this directory even
// when no user tree is there.
util::Result<fs::path> get_python_parent_dir(const framework::AppHandle& app) {
  auto dir = util::with_context(app.path().app_local_data_dir(), "Failed to get app local data directory");
  if (!dir) return dir;
  if (auto r = util::create_dir_all(*dir); !r)
    return util::fail(std::move(r.error()).context("Failed to create local data directory"));
  LOG_DEBUG("Python parent directory: {}", util::quoted(*dir));
  return dir;
}

util::Result<fs::path> get_bundled_resource_dir(const framework::AppHandle& app) {
  auto dir = util::with_context(app.path().resource_dir(), "Failed to get resource directory");
  if (!dir) return dir;
  LOG_DEBUG("Bundled resource dir: {}", util::quoted(*dir));
  return dir;
}

util::Result<fs::path> get_bundled_python_root(const framework::AppHandle& app) {
  auto dir = get_bundled_resource_dir(app);
  if (!dir) return dir;
  return *dir / "python";
}

fs::path interpreter_in_tree(const fs::path& tree) { return tree / "bin" / "python3"; }

// Derived from the interpreter's path, so a change of layout in interpreter_in_tree carries over
// to here.
fs::path bin_dir_in_tree(const fs::path& tree) { return interpreter_in_tree(tree).parent_path(); }

// The bundled tree is resolved only after the user tree has missed, so a failing resource
// directory does not disturb a user installation. A resolution error is returned and does not lead
// to the system Python.
util::Result<PythonChoice> resolve_python(const framework::AppHandle& app) {
  auto parent = get_python_parent_dir(app);
  if (!parent) return util::fail(std::move(parent.error()));
  fs::path user = interpreter_in_tree(*parent / "python");
  if (metadata_readable(user)) {
    LOG_DEBUG("Using user Python: {}", util::quoted(user));
    return PythonChoice{user, PythonChoice::Tree::User};
  }
  auto root = get_bundled_python_root(app);
  if (!root) return util::fail(std::move(root.error()));
  fs::path bundled = interpreter_in_tree(*root);
  if (metadata_readable(bundled)) {
    LOG_DEBUG("Using bundled Python: {}", util::quoted(bundled));
    return PythonChoice{bundled, PythonChoice::Tree::Bundled};
  }
  LOG_DEBUG("Falling back to system Python");
  return PythonChoice{fs::path("python3"), PythonChoice::Tree::System};
}

util::Result<fs::path> get_python_path(const framework::AppHandle& app) {
  auto choice = resolve_python(app);
  if (!choice) return util::fail(std::move(choice.error()));
  return std::move(choice->path);
}

util::Result<fs::path> get_python_bin(const framework::AppHandle& app) {
  auto parent = get_python_parent_dir(app);
  if (!parent) return parent;
  fs::path user_bin = bin_dir_in_tree(*parent / "python");
  if (metadata_readable(user_bin)) return user_bin;
  auto root = get_bundled_python_root(app);
  if (!root) return root;
  return bin_dir_in_tree(*root);
}

}  // namespace platform
