// The records carried by the control channel's status and update-check replies.
//
// On a reply line every field is written, in declaration order, an absent text as null.
// Reading (`deserialize`) takes a JSON object member by member or a JSON array position
// by position:
//   - object: keys match field names byte for byte; unknown keys are skipped with their
//     values; a key met twice fails at once with "duplicate field `{name}`"; each value is
//     checked when its key is met; at the end the first required field not met, in
//     declaration order, fails with "missing field `{name}`"; an optional field not met
//     reads as absent.
//   - array: the field values in declaration order, every position required (an optional
//     field's element may be null); "invalid length {n}, expected struct StatusReply with
//     11 elements" when short, "invalid length {n}, expected 11 elements in sequence" when
//     long (4 for the other two records).
//   - anything else: "invalid type: {found}, expected struct StatusReply" (likewise).
// Value failures: "invalid type: {found}, expected a boolean" / "a string" / "u16" /
// "path string"; "invalid value: integer `{n}`, expected u16" for an integer outside
// 0..65535; the release channel's and backend's own messages (settings/enums.h). None of
// these texts carries a position.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "json/value.h"
#include "settings/enums.h"
#include "util/error.h"

namespace control::protocol {

// The update state of one component in the update-check reply.
struct ComponentUpdate {
  bool available = false;               // an update can be installed
  std::optional<std::string> installed;  // the installed version
  std::optional<std::string> latest;     // the newest version that applies
  std::optional<std::string> error;      // why the state is incomplete

  // Appends the compact object {"available":…,"installed":…,"latest":…,"error":…}.
  void serialize(std::string& out) const;
  std::string serialize() const;

  static util::Result<ComponentUpdate> deserialize(const json::Value& value);

  friend bool operator==(const ComponentUpdate&, const ComponentUpdate&) = default;
};

// A snapshot of the running application and its backend: the answer to `status`.
struct StatusReply {
  std::string app_version;
  bool backend_running = false;
  bool backend_healthy = false;
  uint16_t port = 0;
  std::optional<std::string> korvane_version;
  std::optional<std::string> vantor_version;
  settings::ReleaseChannel release_channel = settings::ReleaseChannel::Stable;
  settings::Backend backend = settings::Backend::VantorStable;
  bool launch_at_startup = false;
  std::filesystem::path config_dir;
  std::filesystem::path logs_dir;

  // Appends the eleven members, each preceded by a comma, in declaration order (the
  // reply line writes them right after "type"). Fails with "path contains invalid UTF-8
  // characters" when config_dir or logs_dir is not UTF-8, appending nothing then.
  util::Status serialize_members(std::string& out) const;

  // The JSON object value with the eleven members, nulls kept, for the client's status
  // output. Its members are stored in ascending byte order of their keys and it is meant
  // to be printed with json::to_sorted, so members added later take their sorted place.
  // Fails like serialize_members.
  util::Result<json::Value> to_json() const;

  static util::Result<StatusReply> deserialize(const json::Value& value);

  friend bool operator==(const StatusReply&, const StatusReply&) = default;
};

// The update state of the three components: the answer to `check_update`.
struct UpdateCheckReply {
  bool any_available = false;  // set by the sender; a reader takes it as sent
  ComponentUpdate app;
  ComponentUpdate korvane;
  ComponentUpdate vantor;

  // Appends the four members, each preceded by a comma, in declaration order, the
  // components as nested objects.
  void serialize_members(std::string& out) const;

  static util::Result<UpdateCheckReply> deserialize(const json::Value& value);

  friend bool operator==(const UpdateCheckReply&, const UpdateCheckReply&) = default;
};

}  // namespace control::protocol
