// The hidden `api` subcommand: newline-delimited JSON on standard output only, versioned
// by the schema version, for the backend's integration.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "control/protocol/messages.h"

namespace control::client::api {

// The version of the api output's form.
inline constexpr int SCHEMA_VERSION = 1;

// The request a method sends and how long each read of its replies may wait.
struct MethodRequest {
  protocol::Request request;
  std::chrono::seconds read_timeout;
};

// The request of a method; none for `version`, which needs no running app.
std::optional<MethodRequest> method_request(cli::ApiMethod method);

// The version line: {"schema_version":1}
std::string version_line();

// A client error line: {"code":…,"message":…,"type":"err"} (keys in ascending order).
std::string err_line(std::string_view code, std::string_view message);
// Prints an error line on standard output and flushes it; write errors are ignored.
void api_err_line(std::string_view code, std::string_view message);

// Runs one method; returns the exit status. Everything, the client's own errors included,
// goes to standard output as JSON lines, each written out at once: the app's reply lines
// as received (trimmed, blank ones skipped), and the client's error lines:
//   not_running 3, bad_path, foreign_server, encode_failed, send_failed, timeout, read_failed,
//   connection_closed, protocol_error 1.
// An app's "err" reply ends with 4 (busy) or 1 (failed); "ok", "status" and
// "update_check" with 0, as does the end of the connection after "app_restarting".
int run(cli::ApiMethod method);

}  // namespace control::client::api
