/*
 * Renders the status command as text or JSON, for a running app and for a stopped one. With a
 * reply in hand, status_text or status_json_line builds the string and the print functions write
 * it to descriptor 1, ignoring write failures. Without one, print_offline_status takes a snapshot
 * through read_offline_view and hands it to the offline builders, which give just the not-running
 * state unless both the data directory and the settings were obtained.
 */
#include "control/client/status_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "control/client/client.h"
#include "control/client/output.h"
#include "json/value.h"
#include "json/writer.h"
#include "platform/ownership.h"
#include "platform/paths.h"
#include "platform/proc/ports.h"
#include "util/text.h"

namespace control::client {

namespace {

std::string line(std::string_view label, std::string_view value) {
  // The inner braces take the width from LABEL_COLUMNS: "App:" gets 13 spaces, and "Launch at
  // login:", at 16 characters, still gets one. A label of 17 or more would touch its value.
  return fmt::format("{:<{}}{}\n", label, LABEL_COLUMNS, value);
}

// The two flags are independent: a health answer while the backend is not running is reported as a
// state of its own.
std::string_view backend_state(bool running, bool healthy) {
  if (running) return healthy ? "running, healthy" : "running, not responding";
  return healthy ? "stopped, but something is answering on the port" : "stopped";
}

// The short names of the status output: "stable", "beta", "dev" and "stable", "beta".
std::string_view short_name(settings::ReleaseChannel channel) {
  switch (channel) {
    case settings::ReleaseChannel::Stable: return "stable";
    case settings::ReleaseChannel::Beta: return "beta";
    case settings::ReleaseChannel::Dev: return "dev";
  }
  // Reached only by a value outside the cases above, which then reads as stable.
  return "stable";
}

std::string_view short_name(settings::Backend backend) {
  return backend == settings::Backend::VantorBeta ? "beta" : "stable";
}

}  // namespace

std::string status_text(const protocol::StatusReply& s) {
  std::string out;
  out += line("App:", fmt::format("running ({})", s.app_version));
  out += line("Backend:", backend_state(s.backend_running, s.backend_healthy));
  out += line("Dashboard:", fmt::format("http://localhost:{}", s.port));
  out += line("Korvane:", fmt::format("{} ({} channel)", s.korvane_version.value_or("unknown"),
                                      short_name(s.release_channel)));
  out += line("Vantor:",
              fmt::format("{} ({} channel)", s.vantor_version.value_or("not installed"), short_name(s.backend)));
  out += line("Launch at login:", s.launch_at_startup ? "on" : "off");
  out += line("Config dir:", util::plain(s.config_dir));
  out += line("Logs dir:", util::plain(s.logs_dir));
  return out;
}

void print_status(const protocol::StatusReply& status) { (void)write_all(1, status_text(status)); }

std::string status_json_line(const protocol::StatusReply& status) {
  auto value = status.to_json();
  if (!value || !value->is_object()) return "null";
  // Needs the object check above. The position of the added key does not matter, as to_sorted
  // orders the keys.
  value->as_object().push_back("app_running", json::Value(true));
  return json::to_sorted(*value);
}

void print_status_json(const protocol::StatusReply& status) { (void)write_all(1, status_json_line(status) + "\n"); }

OfflineView read_offline_view() {
  OfflineView view;
  view.data_dir = platform::data_dir_no_handle();
  if (!view.data_dir) return view;
  // Settings that another user made or can change are not ours to show (the app refuses
  // to start with them): they count as no settings.
  const std::filesystem::path file = settings::settings_file_in(*view.data_dir);
  // The array below holds a view into this string, so it must be a named local that lives until
  // check_ours returns.
  const std::string name = file.filename().native();
  const std::string_view trusted[] = {name};
  if (platform::check_ours(*view.data_dir, trusted)) view.settings = settings::peek_settings_file(file);
  return view;
}

std::string offline_status_text(const OfflineView& view, const std::filesystem::path& default_config_dir) {
  std::string out = line("App:", "not running");
  if (!view.data_dir || !view.settings) return out;
  const settings::Settings& s = *view.settings;
  out += line("Dashboard:", fmt::format("http://localhost:{}", s.port));
  out += line("Release channel:", short_name(s.release_channel));
  out += line("Backend:", fmt::format("{} channel", short_name(s.backend)));
  out += line("Config dir:", util::plain(settings::config_dir_or(s, default_config_dir)));
  // Logs follow the data directory, not the config directory, which the settings may place
  // elsewhere.
  out += line("Logs dir:", util::plain(*view.data_dir / "logs"));
  return out;
}

std::string offline_status_json(const OfflineView& view, const std::filesystem::path& default_config_dir) {
  json::Object o;
  o.push_back("app_running", json::Value(false));
  if (view.data_dir && view.settings) {
    const settings::Settings& s = *view.settings;
    // Backend and channel go through the settings' own JSON conversion, not short_name, so their
    // spelling can differ from the text form.
    o.push_back("backend", settings::to_json(s.backend));
    // Directories that are not UTF-8 are written with replacement characters.
    o.push_back("config_dir", json::Value(util::plain(settings::config_dir_or(s, default_config_dir))));
    o.push_back("logs_dir", json::Value(util::plain(*view.data_dir / "logs")));
    o.push_back("port", json::Value(static_cast<unsigned>(s.port)));
    o.push_back("release_channel", settings::to_json(s.release_channel));
  }
  return json::to_sorted(json::Value(std::move(o)));
}

std::string listening_note(std::uint16_t port) {
  return fmt::format(
      "Note: something is listening on port {}; if the app was killed, its backend may still be running.\n", port);
}

int print_offline_status(bool json) {
  const OfflineView view = read_offline_view();
  const std::filesystem::path default_dir = settings::default_config_dir();
  if (json) {
    (void)write_all(1, offline_status_json(view, default_dir) + "\n");
    return EXIT_NOT_RUNNING;
  }
  (void)write_all(1, offline_status_text(view, default_dir));
  // The JSON form has returned by now, so only the text form waits for the probe, and its status
  // lines are already written. The settings check comes first because the port is read from them.
  if (view.data_dir && view.settings && platform::proc::port_in_use(view.settings->port, PORT_PROBE_TIMEOUT))
    (void)write_all(1, listening_note(view.settings->port));
  return EXIT_NOT_RUNNING;
}

}  // namespace control::client
