// The application's directories and the Python interpreter its children run.
//
//   data directory          ${XDG_DATA_HOME or ~/.local/share}/io.korvane.desktop:
//                           settings.json, logs/, the control socket's directory
//   Python parent directory the same directory: the user tree python/, .repair-count
//   resource directory      the bundled tree python/ (read only)
//
// Nothing is cached: every call resolves (and where stated creates) again.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "korvane/build_config.h"
#include "util/error.h"

namespace framework {
class AppHandle;
}

namespace platform {

// The application identifier of the data directory when there is no application handle;
// equal to the manifest's identifier.
inline constexpr std::string_view APP_IDENTIFIER = build_config::APP_IDENTIFIER;

// The home directory of the account record of the real user (getpwuid_r), or nothing.
std::optional<std::filesystem::path> account_home_dir();

// HOME when set and not empty, else the account record's home directory, else nothing.
std::optional<std::filesystem::path> home_dir();
// The same rule with its inputs given: home_env is HOME's value (nullptr when unset).
std::optional<std::filesystem::path> home_dir(
    const char* home_env, const std::function<std::optional<std::filesystem::path>()>& account_home);

// The user's data directory joined with the identifier: XDG_DATA_HOME when it is an
// absolute path, else <home>/.local/share; nothing without either. Creates nothing. The
// framework's path service and data_dir_no_handle both use it, so they never disagree.
std::optional<std::filesystem::path> data_dir_for(std::string_view identifier);

// data_dir_for(APP_IDENTIFIER): for the command-line client and the logging set-up.
std::optional<std::filesystem::path> data_dir_no_handle();

// The data directory, created with its ancestors. Errors: "Failed to get app data
// directory", "Failed to create data directory". DEBUG "Data directory: {}".
util::Result<std::filesystem::path> get_data_dir(const framework::AppHandle& app);

// The Python parent directory (holding the user tree), created with its ancestors.
// Errors: "Failed to get app local data directory", "Failed to create local data
// directory". DEBUG "Python parent directory: {}".
util::Result<std::filesystem::path> get_python_parent_dir(const framework::AppHandle& app);

// The resource directory; nothing is created or tested. Error: "Failed to get resource
// directory". DEBUG "Bundled resource dir: {}".
util::Result<std::filesystem::path> get_bundled_resource_dir(const framework::AppHandle& app);

// The resource tree: the resource directory joined with "python" (not tested).
util::Result<std::filesystem::path> get_bundled_python_root(const framework::AppHandle& app);

// <tree>/bin/python3
std::filesystem::path interpreter_in_tree(const std::filesystem::path& tree);
// <tree>/bin
std::filesystem::path bin_dir_in_tree(const std::filesystem::path& tree);

// The interpreter Python children run and the tree it was taken from. Installs must
// refuse anything but the user tree: pip never writes into the bundled or system Python.
struct PythonChoice {
  enum class Tree { User, Bundled, System };
  std::filesystem::path path;
  Tree tree;
};

// The user tree's interpreter when it exists (following links: a dangling link counts as
// missing), else the resource tree's, else the bare "python3" to be found on PATH when the
// child starts. Fails only when a directory cannot be resolved or the Python parent
// directory cannot be created. DEBUG "Using user Python: {}", "Using bundled Python: {}"
// or "Falling back to system Python".
util::Result<PythonChoice> resolve_python(const framework::AppHandle& app);
// resolve_python's path.
util::Result<std::filesystem::path> get_python_path(const framework::AppHandle& app);

// The user tree's bin directory when it exists, else the resource tree's (not tested).
// A user bin directory without python3 still wins here, while get_python_path then
// gives the resource interpreter.
util::Result<std::filesystem::path> get_python_bin(const framework::AppHandle& app);

}  // namespace platform
