#include "settings/settings.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

#include "framework/app_handle.h"
#include "json/reader.h"
#include "json/writer.h"
#include "logging/log.h"
#include "platform/paths.h"
#include "util/file_util.h"
#include "util/text.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::settings";
}

namespace fs = std::filesystem;

namespace settings {

// The lenient reader. The document is one object; members are matched by exact name:
//   port               any value; counts only as a bare integer 1..65535, else 6052
//   config_dir         a string (any, "" included) or null; anything else is an error
//   open_on_start,
//   launch_at_startup,
//   check_updates      true or false; anything else is an error
//   release_channel    exactly "stable", "beta" or "dev"; anything else is an error
//   backend            any value; only the string "vantor_beta" gives vantor_beta
//   anything else      read and dropped
// A field named twice is an error; malformed JSON anywhere is an error.
util::Result<Settings> parse_settings(std::string_view text) {
  json::Reader r(text);
  auto type = r.peek();
  if (!type) return tl::unexpected(type.error());
  if (*type != json::Type::Object) {
    auto v = r.read_value();
    if (!v) return tl::unexpected(v.error());
    return tl::unexpected(
        r.error(fmt::format("invalid type: {}, expected struct Settings", json::describe(*v))));
  }
  if (auto st = r.begin_object(); !st) return tl::unexpected(st.error());

  Settings s;
  enum Field { Port, ConfigDir, OpenOnStart, LaunchAtStartup, CheckUpdates, Channel, BackendField, Count };
  static constexpr std::string_view names[Count] = {"port",          "config_dir",      "open_on_start",
                                                    "launch_at_startup", "check_updates", "release_channel",
                                                    "backend"};
  bool seen[Count] = {};

  for (;;) {
    auto key = r.next_key();
    if (!key) return tl::unexpected(key.error());
    if (!*key) break;
    const std::string& name = **key;
    int field = Count;
    for (int i = 0; i < Count; ++i)
      if (names[i] == name) field = i;
    if (field == Count) {
      if (auto st = r.skip_value(); !st) return tl::unexpected(st.error());
      continue;
    }
    if (seen[field]) return tl::unexpected(r.error(fmt::format("duplicate field `{}`", name)));
    seen[field] = true;

    auto v = r.read_value();
    if (!v) return tl::unexpected(v.error());
    switch (field) {
      case Port:
        if (v->is_number() && v->as_number().is_plain_unsigned() && v->as_number().as_u64() >= 1 &&
            v->as_number().as_u64() <= 65535)
          s.port = static_cast<uint16_t>(v->as_number().as_u64());
        else
          s.port = DEFAULT_PORT;
        break;
      case ConfigDir:
        if (v->is_null()) s.config_dir.reset();
        else if (v->is_string()) s.config_dir = fs::path(v->as_string());
        else return tl::unexpected(r.error(fmt::format("invalid type: {}, expected path string", json::describe(*v))));
        break;
      case OpenOnStart:
      case LaunchAtStartup:
      case CheckUpdates: {
        if (!v->is_bool())
          return tl::unexpected(r.error(fmt::format("invalid type: {}, expected a boolean", json::describe(*v))));
        bool& target = field == OpenOnStart ? s.open_on_start
                       : field == LaunchAtStartup ? s.launch_at_startup
                                                  : s.check_updates;
        target = v->as_bool();
        break;
      }
      case Channel: {
        if (!v->is_string())
          return tl::unexpected(r.error(fmt::format("invalid type: {}, expected string", json::describe(*v))));
        auto c = release_channel_from_name(v->as_string());
        if (!c) return tl::unexpected(r.error(unknown_release_channel_message(v->as_string())));
        s.release_channel = *c;
        break;
      }
      case BackendField:
        s.backend = v->is_string() && v->as_string() == json_name(Backend::VantorBeta) ? Backend::VantorBeta
                                                                                      : Backend::VantorStable;
        break;
    }
  }
  if (auto st = r.finish(); !st) return tl::unexpected(st.error());
  return s;
}

util::Result<std::string> serialize_settings(const Settings& s) {
  json::Object o;
  o.push_back("port", json::Value(static_cast<unsigned>(s.port)));
  if (s.config_dir) {
    const std::string& native = s.config_dir->native();
    if (!util::is_valid_utf8(native)) return util::fail("path contains invalid UTF-8 characters");
    o.push_back("config_dir", json::Value(native));
  } else {
    o.push_back("config_dir", json::Value(nullptr));
  }
  o.push_back("open_on_start", json::Value(s.open_on_start));
  o.push_back("launch_at_startup", json::Value(s.launch_at_startup));
  o.push_back("check_updates", json::Value(s.check_updates));
  o.push_back("release_channel", to_json(s.release_channel));
  o.push_back("backend", to_json(s.backend));
  return json::to_pretty(json::Value(std::move(o)));
}

fs::path settings_file_in(const fs::path& data_dir) { return data_dir / SETTINGS_FILE_NAME; }

namespace {

// settings.json is only ever written by us, as a regular file replaced whole. A link,
// a FIFO, a socket, a device or a directory in its place is unreadable (and never
// waited on), and so is a file larger than this.
constexpr util::ReadOptions SETTINGS_READ{.max_bytes = 1024 * 1024, .follow_links = false};

// The file's text, or the read error; "not found" is told apart by the caller. Text
// that is not UTF-8 counts as a read failure.
util::Result<std::string> read_text(const fs::path& file) {
  auto text = util::read_file(file, SETTINGS_READ);
  if (!text) return text;
  if (!util::is_valid_utf8(*text)) return util::fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

Settings read_settings_file(const fs::path& file) {
  auto text = read_text(file);
  if (!text) {
    if (text.error().os_error() == ENOENT) {
      LOG_INFO("No settings file found, using defaults");
      return Settings{};
    }
    LOG_WARN("Settings file {} is unreadable ({}); backing it up and using defaults", util::quoted(file),
             text.error());
    back_up_corrupt_settings(file);
    return Settings{};
  }
  auto parsed = parse_settings(*text);
  if (!parsed) {
    LOG_WARN("Settings file {} is corrupt ({}); backing it up and using defaults", util::quoted(file),
             parsed.error());
    back_up_corrupt_settings(file);
    return Settings{};
  }
  LOG_DEBUG("Loaded settings from {}", util::quoted(file));
  return *parsed;
}

util::Result<Settings> Settings::load(const framework::AppHandle& app, const VersionQuery& version_query) {
  auto dir = platform::get_data_dir(app);
  if (!dir) return tl::unexpected(dir.error());
  Settings s = read_settings_file(settings_file_in(*dir));
  if (version_query) {
    auto version = version_query(app);
    if (version) {
      s.installed_korvane_version = std::move(*version);
    } else {
      LOG_DEBUG("Could not detect installed Korvane version: {}", version.error());
      s.installed_korvane_version.reset();
    }
  }
  return s;
}

util::Status write_settings_file(const Settings& settings, const fs::path& file) {
  if (auto st = util::create_dir_all(file.parent_path()); !st)
    return util::fail(std::move(st.error()).context("Failed to create settings directory"));
  auto text = serialize_settings(settings);
  if (!text) return util::fail(std::move(text.error()).context("Failed to serialize settings"));
  if (auto st = util::atomic_write(file, *text); !st)
    return util::fail(std::move(st.error()).context("Failed to write settings file"));
  LOG_INFO("Settings saved to {}", util::quoted(file));
  return {};
}

util::Status Settings::save(const framework::AppHandle& app) const {
  auto dir = platform::get_data_dir(app);
  if (!dir) return tl::unexpected(dir.error());
  return write_settings_file(*this, settings_file_in(*dir));
}

std::optional<Settings> peek_settings_file(const fs::path& file) {
  auto text = read_text(file);
  if (!text) return std::nullopt;
  auto parsed = parse_settings(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

bool backend_was_classic_in(const fs::path& file) {
  auto text = util::read_file(file, SETTINGS_READ);
  if (!text) return false;
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return false;
  // As in a JSON map, a member given twice counts with its last value.
  const json::Value* backend = value->as_object().find_last("backend");
  return backend && backend->is_string() && backend->as_string() == "classic";
}

bool persisted_backend_was_classic(const framework::AppHandle& app) {
  auto dir = platform::get_data_dir(app);
  if (!dir) return false;
  return backend_was_classic_in(settings_file_in(*dir));
}

namespace {

// Renames without ever replacing an existing entry. EEXIST when the name is taken.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // The file system cannot refuse a replacement itself: check, then rename.
  LOG_DEBUG_ONCE("This file system cannot rename without replacing (RENAME_NOREPLACE: {}); checking the name first instead",
                 util::Error::from_errno(err));
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  return errno;
}

bool metadata_readable(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

void back_up_corrupt_settings(const fs::path& file) {
  fs::path first = file;
  first.replace_extension("json.corrupt");
  unsigned n = 0;
  for (;;) {
    fs::path candidate = n == 0 ? first : util::numbered(first, n);
    if (metadata_readable(candidate)) {
      ++n;
      continue;
    }
    int err = rename_no_replace(file, candidate);
    if (err == 0) {
      LOG_WARN("Moved corrupt settings file to {}", util::quoted(candidate));
      return;
    }
    if (err == EEXIST) {  // taken since we looked: try the next name
      ++n;
      continue;
    }
    LOG_WARN("Failed to back up corrupt settings file {}: {}", util::quoted(file), util::Error::from_errno(err));
    return;
  }
}

fs::path default_config_dir(const std::optional<fs::path>& home) {
  if (home) return *home / "korvane";
  return fs::path("korvane");
}

fs::path default_config_dir() { return default_config_dir(platform::home_dir()); }

fs::path config_dir_or(const Settings& settings, const fs::path& default_dir) {
  return settings.config_dir && !settings.config_dir->empty() ? *settings.config_dir : default_dir;
}

}  // namespace settings
