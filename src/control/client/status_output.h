// The output of `status`: eight aligned lines for people or one sorted JSON line for
// scripts while the app runs; what can be known without it when it does not.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "control/protocol/records.h"
#include "settings/settings.h"

namespace control::client {

// Labels are padded with spaces to this many columns.
inline constexpr int LABEL_COLUMNS = 17;
// How long the offline form waits for the dashboard port to accept a connection.
inline constexpr std::chrono::milliseconds PORT_PROBE_TIMEOUT{1000};

// The eight human lines of a status reply, each ending in a line feed.
std::string status_text(const protocol::StatusReply& status);
// Prints them on standard output.
void print_status(const protocol::StatusReply& status);

// The reply as one compact JSON object with "app_running": true added, keys in ascending
// byte order, without line feed; "null" when it cannot be converted.
std::string status_json_line(const protocol::StatusReply& status);
// Prints it as one line on standard output.
void print_status_json(const protocol::StatusReply& status);

// What the offline form reads: the data directory and the settings peeked from its
// settings.json (nothing without a data directory or readable settings, nor when the data
// directory or settings.json is not ours: platform::check_ours).
struct OfflineView {
  std::optional<std::filesystem::path> data_dir;
  std::optional<settings::Settings> settings;
};
OfflineView read_offline_view();

// The offline human lines (without the probe's note), each ending in a line feed. With
// no data directory or settings only "App:             not running".
std::string offline_status_text(const OfflineView& view, const std::filesystem::path& default_config_dir);
// The offline JSON object without line feed: {"app_running":false} without settings.
std::string offline_status_json(const OfflineView& view, const std::filesystem::path& default_config_dir);
// The line printed when something accepts connections on the dashboard port.
std::string listening_note(std::uint16_t port);

// The offline status on standard output; returns 3.
int print_offline_status(bool json);

}  // namespace control::client
