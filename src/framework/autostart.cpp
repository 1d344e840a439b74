/*
 * Turns launch at login on and off by writing, reading and removing one desktop entry file.
 * Enabling resolves the file's path, builds the complete text from the configuration, and only
 * then touches the disk; the state is read back by a small line parser. The configuration sits
 * behind a mutex and is handed out as a copy, so no file is accessed with the lock held. The text
 * functions hold no state and can be used without the service.
 */
#include "framework/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/paths.h"
#include "util/file_util.h"
#include "util/text.h"

namespace framework {

namespace fs = std::filesystem;

namespace {

// The unsigned type matters: as a signed char, the bytes of a multi-byte UTF-8 character would be
// negative and count as control characters.
bool has_control_char(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Characters an Exec argument may hold without quoting.
bool plain_exec_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '/' || c == '=' || c == ',' || c == '+' || c == ':' || c == '@';
}

util::Result<fs::path> config_home() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return fs::path(xdg);
  if (auto home = platform::home_dir()) return *home / ".config";
  return util::fail("could not resolve the autostart directory (no home directory found)");
}

}  // namespace

namespace autostart {

// The two passes must stay in this order, since the second doubles the backslashes that the first
// one added. For example a b$5% first becomes "a b\$5%" and then "a b\\$5%%".
util::Result<std::string> quote_exec_arg(std::string_view arg) {
  if (arg.empty()) return util::fail("an empty argument cannot be written into an Exec line");
  if (has_control_char(arg)) return util::fail("refusing an Exec argument with a control character");
  if (!util::is_valid_utf8(arg)) return util::fail("refusing an Exec argument that is not valid UTF-8");
  bool plain = true;
  for (char c : arg) plain = plain && plain_exec_char(c);
  if (plain) return std::string(arg);
  // The quoting rules of the Exec key.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The value is a string: every backslash is escaped once more; then the field codes.
  std::string out;
  for (char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out;
}

util::Result<std::string> entry_text(const AutostartConfig& config) {
  const std::string& exe = config.executable.native();
  if (exe.empty() || exe.front() != '/')
    return util::fail("refusing a login item for a relative executable path: " + util::quoted(exe));
  // Linux appends this ten-character suffix to the /proc/self/exe target once the file is
  // unlinked, so such a path no longer names the program.
  if (exe.size() >= 10 && exe.ends_with(" (deleted)"))
    return util::fail("refusing a login item for a deleted executable: " + util::quoted(exe));
  // A line break in the name would end the Name line and let the rest be read as further keys.
  if (has_control_char(config.app_name) || !util::is_valid_utf8(config.app_name))
    return util::fail("refusing a login item name with a control character or invalid UTF-8");
  auto exec_exe = quote_exec_arg(exe);
  if (!exec_exe)
    return util::fail(std::move(exec_exe.error()).context("refusing the executable path " + util::quoted(exe)));
  std::string exec = *exec_exe;
  for (const auto& a : config.args) {
    auto q = quote_exec_arg(a);
    if (!q) return util::fail(q.error());
    exec += ' ';
    exec += *q;
  }
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + config.app_name + "\n";
  text += "Exec=" + exec + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

// Starts from enabled, so an entry with neither key counts as enabled. Either key can only switch
// it off: after Hidden=true, a later Hidden=false does not turn it on again.
bool entry_enabled(std::string_view text) {
  bool in_main_group = false;
  bool enabled = true;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a line break; then the whole rest is consumed, which ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Keys of other groups, such as desktop actions, must not affect the result.
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = util::trim(line.substr(0, eq));
    std::string_view value = util::trim(line.substr(eq + 1));
    if (key == "Hidden" && value == "true") enabled = false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") enabled = false;
  }
  return enabled;
}

}  // namespace autostart

void AutostartService::configure(AutostartConfig config) {
  std::lock_guard lock(mu_);
  config_ = std::move(config);
}

AutostartConfig AutostartService::config() const {
  std::lock_guard lock(mu_);
  return config_;
}

// config() takes the mutex, which is not recursive, so this must not be called with mu_ held.
util::Result<fs::path> AutostartService::entry_path() const {
  auto base = config_home();
  if (!base) return util::fail(base.error());
  return *base / "autostart" / (config().identifier + ".desktop");
}

util::Result<bool> AutostartService::is_enabled() const {
  auto path = entry_path();
  if (!path) return util::fail(path.error());
  auto text = util::read_file(*path);
  if (!text) {
    if (text.error().os_error() == ENOENT) return false;
    return util::fail(std::move(text.error()).context("failed to read the login item " + util::quoted(*path)));
  }
  return autostart::entry_enabled(*text);
}

util::Status AutostartService::enable() const {
  auto path = entry_path();
  if (!path) return util::fail(path.error());
  // The text is built before the directory is created, so a refused configuration leaves the disk
  // unchanged.
  auto text = autostart::entry_text(config());
  if (!text) return util::fail(text.error());
  if (auto st = util::create_dir_all(path->parent_path()); !st)
    return util::fail(
        std::move(st.error()).context("failed to create the autostart directory " + util::quoted(path->parent_path())));
  return util::atomic_write(*path, *text);
}

util::Status AutostartService::disable() const {
  auto path = entry_path();
  if (!path) return util::fail(path.error());
  // Removing without checking first leaves no gap in which the file could vanish; ENOENT then
  // simply means the goal is reached.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT)
    return util::fail(util::Error::last_os_error().context("failed to remove the login item " + util::quoted(*path)));
  return {};
}

}  // namespace framework
