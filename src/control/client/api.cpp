#include "control/client/api.h"

#include <fmt/format.h>

#include "control/client/output.h"
#include "control/client/unavailable.h"
#include "json/writer.h"

namespace control::client::api {

namespace {

// Prints one line on standard output; the api ignores write errors.
void print_line(std::string_view line) {
  std::string out(line);
  out += '\n';
  (void)write_all(1, out);
}

}  // namespace

std::optional<MethodRequest> method_request(cli::ApiMethod method) {
  using namespace std::chrono_literals;
  switch (method) {
    case cli::ApiMethod::Version: return std::nullopt;
    case cli::ApiMethod::Status: return MethodRequest{"status", 30s};
    case cli::ApiMethod::CheckUpdate: return MethodRequest{"check_update", 120s};
    case cli::ApiMethod::Update: return MethodRequest{"update", 600s};
  }
  return std::nullopt;
}

std::string version_line() { return fmt::format("{{\"schema_version\":{}}}", SCHEMA_VERSION); }

std::string err_line(std::string_view code, std::string_view message) {
  std::string out = "{\"code\":";
  json::write_string(out, code);
  out += ",\"message\":";
  json::write_string(out, message);
  out += ",\"type\":\"err\"}";
  return out;
}

void api_err_line(std::string_view code, std::string_view message) { print_line(err_line(code, message)); }

int run(cli::ApiMethod method) {
  auto request = method_request(method);
  if (!request) {
    print_line(version_line());
    return 0;
  }
  // The exchange with the running app (connect, send, echo every reply line) comes with
  // the control client.
  return report_client_unavailable(fmt::format("api {}", cli::value_name(method)));
}

}  // namespace control::client::api
