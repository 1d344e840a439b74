// The hidden `api` subcommand: newline-delimited JSON on standard output only, versioned
// by the schema version, for the backend's integration.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.h"

namespace control::client::api {

// The version of the api output's form.
inline constexpr int SCHEMA_VERSION = 1;

// The request a method sends and how long each read of its replies may wait.
struct MethodRequest {
  std::string_view cmd;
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

// Runs one method; returns the exit status.
int run(cli::ApiMethod method);

}  // namespace control::client::api
