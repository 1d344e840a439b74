// Launch at login: an XDG autostart entry
//   $XDG_CONFIG_HOME/autostart/<identifier>.desktop
// (XDG_CONFIG_HOME only when it is an absolute path, else ~/.config) whose Exec line
// starts the executable resolved at start with the launch arguments
// ("--no-open-dashboard").
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace framework {

struct AutostartConfig {
  std::string identifier;            // names the entry file
  std::string app_name;              // Name=
  std::filesystem::path executable;  // the path resolved at start
  std::vector<std::string> args;     // the launch arguments
};

class AutostartService {
 public:
  AutostartService() = default;
  explicit AutostartService(AutostartConfig config) : config_(std::move(config)) {}

  // Set by the autostart plugin at start.
  void configure(AutostartConfig config);
  AutostartConfig config() const;

  // The entry's path for the current environment. Fails without a home directory (and
  // no absolute XDG_CONFIG_HOME).
  util::Result<std::filesystem::path> entry_path() const;
  // Enabled when the entry exists, Hidden is not true and X-GNOME-Autostart-enabled is
  // not false. A missing entry is false; any other read error is an error.
  util::Result<bool> is_enabled() const;
  // Writes the entry atomically (creating the autostart directory when missing).
  util::Status enable() const;
  // Removes the entry; an absent entry is no error.
  util::Status disable() const;

 private:
  mutable std::mutex mu_;
  AutostartConfig config_;
};

namespace autostart {

// One argument of an Exec line under the Desktop Entry rules: in double quotes with
// `"`, `` ` ``, `$` and `\` escaped by a backslash, then every backslash doubled again
// (the value is a string), and `%` written `%%`. Arguments made only of characters that
// need no quoting are written as they are. Refuses control characters, invalid UTF-8
// and an empty argument.
util::Result<std::string> quote_exec_arg(std::string_view arg);

// The entry's whole text. Refuses an executable path with a control character, invalid
// UTF-8, or ending in " (deleted)" (the file was replaced after start), and a relative
// one.
util::Result<std::string> entry_text(const AutostartConfig& config);

// Whether an entry's text says enabled (see AutostartService::is_enabled).
bool entry_enabled(std::string_view text);

}  // namespace autostart
}  // namespace framework
