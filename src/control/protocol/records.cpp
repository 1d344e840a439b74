/*
 * Writes the status and update-check records as JSON and reads them back. Each deserialize binds
 * field names to the members of a fresh local record, and read_record fills that record through
 * the list from an object or an array. The serialize_members methods append only comma-led
 * members, because encode_reply has already opened the object and closes it afterwards, while
 * ComponentUpdate writes its own braces since it is nested. A new field has to be added to the
 * writer and the field list at the same position, and for StatusReply to to_json as well.
 */
#include "control/protocol/records.h"

#include <fmt/format.h>

#include <array>

#include "control/protocol/fields.h"
#include "json/writer.h"
#include "util/text.h"

namespace control::protocol {

namespace {

constexpr std::string_view INVALID_PATH = "path contains invalid UTF-8 characters";

// Null keeps an absent text apart from one that is present but empty, which is written as "".
void write_optional(std::string& out, const std::optional<std::string>& s) {
  if (s) json::write_string(out, *s);
  else out += "null";
}

void write_member(std::string& out, std::string_view key) {
  out += ',';
  json::write_string(out, key);
  out += ':';
}

json::Value optional_value(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

// A native path is a run of bytes that need not be UTF-8, while JSON text must be.
bool utf8_path(const std::filesystem::path& p) { return util::is_valid_utf8(p.native()); }

// A record read from an object or an array by its field list.
template <size_t N>
util::Status read_record(const json::Value& value, const std::array<fields::Field, N>& list, std::string_view name) {
  // Members are matched by key here, so their order is free; in the array form below, position
  // alone decides the field.
  if (value.is_object()) return fields::from_members(value.as_object().members(), list);
  if (value.is_array())
    return fields::from_elements(value.as_array(), list, fmt::format("struct {} with {}", name, fields::elements(N)));
  return util::fail(fmt::format("invalid type: {}, expected struct {}", json::describe(value), name));
}

}  // namespace

// The keys are literals that need no escaping. For an available update without an installed
// version the text starts {"available":true,"installed":null.
void ComponentUpdate::serialize(std::string& out) const {
  out += "{\"available\":";
  out += available ? "true" : "false";
  out += ",\"installed\":";
  write_optional(out, installed);
  out += ",\"latest\":";
  write_optional(out, latest);
  out += ",\"error\":";
  write_optional(out, error);
  out += '}';
}

std::string ComponentUpdate::serialize() const {
  std::string out;
  serialize(out);
  return out;
}

util::Result<ComponentUpdate> ComponentUpdate::deserialize(const json::Value& value) {
  using namespace fields;
  // The readers write straight into c, so a failure can leave it partly filled; it is then
  // discarded and only the error is returned.
  ComponentUpdate c;
  // The flag marks a required field. An object without "latest" leaves it empty, but the array
  // form still needs all four elements.
  const std::array<Field, 4> list{{
      {"available", true, into(c.available, read_bool)},
      {"installed", false, into(c.installed, read_optional_string)},
      {"latest", false, into(c.latest, read_optional_string)},
      {"error", false, into(c.error, read_optional_string)},
  }};
  if (auto st = read_record(value, list, "ComponentUpdate"); !st) return tl::unexpected(std::move(st.error()));
  return c;
}

util::Status StatusReply::serialize_members(std::string& out) const {
  // Both paths are checked before the first append, so a failure leaves out exactly as it was.
  if (!utf8_path(config_dir) || !utf8_path(logs_dir)) return util::fail(std::string(INVALID_PATH));
  write_member(out, "app_version");
  json::write_string(out, app_version);
  write_member(out, "backend_running");
  out += backend_running ? "true" : "false";
  write_member(out, "backend_healthy");
  out += backend_healthy ? "true" : "false";
  write_member(out, "port");
  out += fmt::format("{}", port);
  write_member(out, "korvane_version");
  write_optional(out, korvane_version);
  write_member(out, "vantor_version");
  write_optional(out, vantor_version);
  write_member(out, "release_channel");
  json::write_string(out, settings::json_name(release_channel));
  write_member(out, "backend");
  json::write_string(out, settings::json_name(backend));
  write_member(out, "launch_at_startup");
  out += launch_at_startup ? "true" : "false";
  write_member(out, "config_dir");
  json::write_string(out, config_dir.native());
  write_member(out, "logs_dir");
  json::write_string(out, logs_dir.native());
  return {};
}

util::Result<json::Value> StatusReply::to_json() const {
  if (!utf8_path(config_dir) || !utf8_path(logs_dir)) return util::fail(std::string(INVALID_PATH));
  // Stored in ascending key order.
  json::Object o;
  // A key that is a prefix of another sorts first, hence backend before backend_healthy and
  // backend_running. A new member belongs at its sorted place, not at the end.
  o.push_back("app_version", json::Value(app_version));
  o.push_back("backend", settings::to_json(backend));
  o.push_back("backend_healthy", json::Value(backend_healthy));
  o.push_back("backend_running", json::Value(backend_running));
  o.push_back("config_dir", json::Value(config_dir.native()));
  o.push_back("korvane_version", optional_value(korvane_version));
  o.push_back("launch_at_startup", json::Value(launch_at_startup));
  o.push_back("logs_dir", json::Value(logs_dir.native()));
  o.push_back("port", json::Value(static_cast<unsigned>(port)));
  o.push_back("release_channel", settings::to_json(release_channel));
  o.push_back("vantor_version", optional_value(vantor_version));
  return json::Value(std::move(o));
}

util::Result<StatusReply> StatusReply::deserialize(const json::Value& value) {
  using namespace fields;
  StatusReply s;
  // The order follows the declaration in the struct, which the array form relies on. The size 11
  // also reaches the too-short message through read_record's N, so the two cannot disagree.
  const std::array<Field, 11> list{{
      {"app_version", true, into(s.app_version, read_string)},
      {"backend_running", true, into(s.backend_running, read_bool)},
      {"backend_healthy", true, into(s.backend_healthy, read_bool)},
      {"port", true, into(s.port, read_port)},
      {"korvane_version", false, into(s.korvane_version, read_optional_string)},
      {"vantor_version", false, into(s.vantor_version, read_optional_string)},
      {"release_channel", true, into(s.release_channel, settings::release_channel_from_json)},
      {"backend", true, into(s.backend, settings::backend_from_json)},
      {"launch_at_startup", true, into(s.launch_at_startup, read_bool)},
      {"config_dir", true, into(s.config_dir, read_path)},
      {"logs_dir", true, into(s.logs_dir, read_path)},
  }};
  if (auto st = read_record(value, list, "StatusReply"); !st) return tl::unexpected(std::move(st.error()));
  return s;
}

// Returns nothing because only booleans and texts are written, with no path that could be
// rejected. Each component goes in as a complete object after its key.
void UpdateCheckReply::serialize_members(std::string& out) const {
  write_member(out, "any_available");
  out += any_available ? "true" : "false";
  write_member(out, "app");
  app.serialize(out);
  write_member(out, "korvane");
  korvane.serialize(out);
  write_member(out, "vantor");
  vantor.serialize(out);
}

util::Result<UpdateCheckReply> UpdateCheckReply::deserialize(const json::Value& value) {
  using namespace fields;
  UpdateCheckReply u;
  // ComponentUpdate::deserialize serves as the field reader, so each component chooses its own
  // form: an object may carry "app":[true,null,null,null] next to a "korvane" given as an object.
  const std::array<Field, 4> list{{
      {"any_available", true, into(u.any_available, read_bool)},
      {"app", true, into(u.app, ComponentUpdate::deserialize)},
      {"korvane", true, into(u.korvane, ComponentUpdate::deserialize)},
      {"vantor", true, into(u.vantor, ComponentUpdate::deserialize)},
  }};
  if (auto st = read_record(value, list, "UpdateCheckReply"); !st) return tl::unexpected(std::move(st.error()));
  return u;
}

}  // namespace control::protocol
