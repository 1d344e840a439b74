/*
 * Turns the two settings enumerations into their JSON and display texts and reads the JSON form
 * back. json_name serves both directions: writing wraps its text in a JSON value, and the lookups
 * compare it with the given name for the listed values. A new value needs a case in both switches
 * and an entry in its list.
 */
#include "settings/enums.h"

namespace settings {

std::string_view json_name(ReleaseChannel channel) {
  switch (channel) {
    case ReleaseChannel::Stable: return "stable";
    case ReleaseChannel::Beta: return "beta";
    case ReleaseChannel::Dev: return "dev";
  }
  // Reached only by a value outside the enumerators, such as one made with a cast.
  return "stable";
}

std::string_view json_name(Backend backend) {
  switch (backend) {
    case Backend::VantorStable: return "vantor_stable";
    case Backend::VantorBeta: return "vantor_beta";
  }
  return "vantor_stable";
}

std::string_view display_name(ReleaseChannel channel) {
  switch (channel) {
    case ReleaseChannel::Stable: return "Stable";
    case ReleaseChannel::Beta: return "Beta";
    case ReleaseChannel::Dev: return "Dev";
  }
  return "Stable";
}

std::string_view display_name(Backend backend) {
  switch (backend) {
    case Backend::VantorStable: return "Korvane Vantor (stable)";
    case Backend::VantorBeta: return "Korvane Vantor (beta)";
  }
  return "Korvane Vantor (stable)";
}

std::string to_string(Backend backend) { return std::string(display_name(backend)); }

std::optional<ReleaseChannel> release_channel_from_name(std::string_view name) {
  // A value missing from this list could be written but not read back.
  for (ReleaseChannel c : ALL_RELEASE_CHANNELS)
    if (json_name(c) == name) return c;
  return std::nullopt;
}

std::optional<Backend> backend_from_name(std::string_view name) {
  for (Backend b : ALL_BACKENDS)
    if (json_name(b) == name) return b;
  return std::nullopt;
}

std::string unknown_release_channel_message(std::string_view name) {
  // The names are spelled out here, so they must be kept in step with json_name by hand.
  return fmt::format("unknown variant `{}`, expected one of `stable`, `beta`, `dev`", name);
}

std::string unknown_backend_message(std::string_view name) {
  return fmt::format("unknown variant `{}`, expected `vantor_stable` or `vantor_beta`", name);
}

json::Value to_json(ReleaseChannel channel) { return json::Value(json_name(channel)); }
json::Value to_json(Backend backend) { return json::Value(json_name(backend)); }

util::Result<ReleaseChannel> release_channel_from_json(const json::Value& value) {
  // Both "beta" and {"beta": null} give Beta, while {"beta": 1} fails on its value.
  return unit_enum_from_json<ReleaseChannel>(value, &release_channel_from_name, &unknown_release_channel_message);
}

util::Result<Backend> backend_from_json(const json::Value& value) {
  return unit_enum_from_json<Backend>(value, &backend_from_name, &unknown_backend_message);
}

}  // namespace settings
