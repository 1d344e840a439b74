// The user settings in settings.json (in the data directory), their two enumerations
// with display texts and strict JSON forms, the lenient file reader, load and save, the
// corrupt-file backup, and the small side-effect-free helpers around the file.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "settings/enums.h"
#include "util/error.h"

namespace framework {
class AppHandle;
}

namespace settings {

inline constexpr uint16_t DEFAULT_PORT = 6052;
inline constexpr std::string_view SETTINGS_FILE_NAME = "settings.json";

// The core tool's version query: the installed version, none when it is not installed,
// or an error when it could not be run.
using VersionQuery = std::function<util::Result<std::optional<std::string>>(const framework::AppHandle&)>;

struct Settings {
  // Persisted, in this order.
  uint16_t port = DEFAULT_PORT;
  std::optional<std::filesystem::path> config_dir;  // none or "": default_config_dir()
  bool open_on_start = true;
  bool launch_at_startup = true;
  bool check_updates = true;  // stored and read back only
  ReleaseChannel release_channel = ReleaseChannel::Stable;
  Backend backend = Backend::VantorStable;
  // In memory only: filled by load, never written.
  std::optional<std::string> installed_korvane_version;

  // Reads settings.json of the data directory (never writes it) and fills the installed
  // version with the query. Fails only when the data directory cannot be resolved or
  // created (that error unchanged); a missing, unreadable or corrupt file gives the
  // defaults (the latter two moved aside).
  static util::Result<Settings> load(const framework::AppHandle& app, const VersionQuery& version_query);

  // Writes the persisted fields to settings.json of the data directory. Errors: the data
  // directory's error unchanged, or one with the context "Failed to create settings
  // directory", "Failed to serialize settings" or "Failed to write settings file".
  util::Status save(const framework::AppHandle& app) const;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The lenient reader of the file's text (see settings.cpp). Errors are positioned.
util::Result<Settings> parse_settings(std::string_view text);

// The file's text: the seven persisted members, pretty-printed, no trailing line feed.
// Fails with "path contains invalid UTF-8 characters" for such a config_dir.
util::Result<std::string> serialize_settings(const Settings& settings);

// settings.json inside a data directory.
std::filesystem::path settings_file_in(const std::filesystem::path& data_dir);

// Load's reading of a given file: the three branches with their log lines and the
// backup; the installed version stays absent.
Settings read_settings_file(const std::filesystem::path& file);

// Save's steps for a given file: create its directory, serialise, write atomically, log.
util::Status write_settings_file(const Settings& settings, const std::filesystem::path& file);

// Reads and parses the file with the lenient reader; nothing on any failure. No log
// line, no backup, no version query.
std::optional<Settings> peek_settings_file(const std::filesystem::path& file);

// True only when settings.json of the data directory parses as a JSON object whose
// member "backend" is the string "classic". Every failure gives false, silently.
bool persisted_backend_was_classic(const framework::AppHandle& app);
bool backend_was_classic_in(const std::filesystem::path& file);

// Moves the file to settings.json.corrupt, or .corrupt.1, .corrupt.2, ... (the first
// free name; an existing backup is never replaced). Logs the outcome at WARN.
void back_up_corrupt_settings(const std::filesystem::path& file);

// The home directory (platform::home_dir) joined with "korvane", or the relative path
// "korvane" without a home directory. Creates nothing.
std::filesystem::path default_config_dir();
std::filesystem::path default_config_dir(const std::optional<std::filesystem::path>& home);

// The configuration directory the settings name: `config_dir`, or `default_dir` when it
// is absent or empty (an empty one counts as absent).
std::filesystem::path config_dir_or(const Settings& settings, const std::filesystem::path& default_dir);

}  // namespace settings
