// The two settings enumerations: the core tool's release channel and the backend's
// release line, with their display texts and strict JSON forms. Kept apart from the rest
// of the settings so that the control protocol can use them without the settings file's
// dependencies.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "util/error.h"

namespace settings {

// The core tool's release channel.
enum class ReleaseChannel { Stable, Beta, Dev };
inline constexpr ReleaseChannel ALL_RELEASE_CHANNELS[] = {ReleaseChannel::Stable, ReleaseChannel::Beta,
                                                         ReleaseChannel::Dev};

// The release line of the backend package. Both run the same backend program.
enum class Backend { VantorStable, VantorBeta };
inline constexpr Backend ALL_BACKENDS[] = {Backend::VantorStable, Backend::VantorBeta};

// JSON texts: "stable", "beta", "dev"; "vantor_stable", "vantor_beta".
std::string_view json_name(ReleaseChannel channel);
std::string_view json_name(Backend backend);
// Display texts (fixed English): "Stable", "Beta", "Dev"; "Korvane Vantor (stable)",
// "Korvane Vantor (beta)".
std::string_view display_name(ReleaseChannel channel);
std::string_view display_name(Backend backend);
// The text form of a backend: its display text.
std::string to_string(Backend backend);

// The value whose JSON text is exactly `name` (case-sensitive), or nothing.
std::optional<ReleaseChannel> release_channel_from_name(std::string_view name);
std::optional<Backend> backend_from_name(std::string_view name);

// "unknown variant `{name}`, expected one of `stable`, `beta`, `dev`"
std::string unknown_release_channel_message(std::string_view name);
// "unknown variant `{name}`, expected `vantor_stable` or `vantor_beta`"
std::string unknown_backend_message(std::string_view name);

// The JSON form: a string holding the JSON text.
json::Value to_json(ReleaseChannel channel);
json::Value to_json(Backend backend);

// The strict JSON reading shared with the control channel: a string equal to one of the
// JSON texts, or a map whose only key is one and whose value is null or {}. Failures
// (no position): the unknown-variant messages above, "invalid type: {found}, expected
// unit" for another value of that key, "invalid value: map, expected map with a single
// key", "invalid type: {found}, expected string or map".
util::Result<ReleaseChannel> release_channel_from_json(const json::Value& value);
util::Result<Backend> backend_from_json(const json::Value& value);

// The same strict reading for any enumeration whose values carry no data, given its
// name lookup and its unknown-variant message.
template <class E>
util::Result<E> unit_enum_from_json(const json::Value& value, std::optional<E> (*from_name)(std::string_view),
                                    std::string (*unknown)(std::string_view)) {
  if (value.is_string()) {
    if (auto e = from_name(value.as_string())) return *e;
    return util::fail(unknown(value.as_string()));
  }
  if (value.is_object()) {
    const json::Object& o = value.as_object();
    if (o.size() != 1) return util::fail("invalid value: map, expected map with a single key");
    const json::Member& m = o.members().front();
    auto e = from_name(m.key);
    if (!e) return util::fail(unknown(m.key));
    const bool unit = m.value.is_null() || (m.value.is_object() && m.value.as_object().empty());
    if (!unit) return util::fail(fmt::format("invalid type: {}, expected unit", json::describe(m.value)));
    return *e;
  }
  return util::fail(fmt::format("invalid type: {}, expected string or map", json::describe(value)));
}

}  // namespace settings

template <>
struct fmt::formatter<settings::ReleaseChannel> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(settings::ReleaseChannel c, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(settings::display_name(c), ctx);
  }
};

template <>
struct fmt::formatter<settings::Backend> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(settings::Backend b, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(settings::display_name(b), ctx);
  }
};
