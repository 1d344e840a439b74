/*
 * Runs one api method against the running app and relays the replies as JSON lines. A method
 * without a request is answered locally; the others connect, send one request, set the read
 * timeout and then loop over reply lines until one of them, or the end of the connection, decides
 * the exit status. Connecting, sending and line reading are shared with the plain subcommands, but
 * errors are printed here as JSON instead of text on standard error.
 */
#include "control/client/api.h"

#include <fmt/format.h>

#include <variant>

#include "control/client/client.h"
#include "control/client/output.h"
#include "json/reader.h"
#include "json/writer.h"
#include "util/text.h"

namespace control::client::api {

namespace {

// Matched against the step of progress replies; client.cpp holds the same text for its own
// exchange, so the two must change together.
constexpr std::string_view APP_RESTARTING_STEP = "app_restarting";

// Prints one line on standard output; the api ignores write errors.
void print_line(std::string_view line) {
  std::string out(line);
  out += '\n';
  (void)write_all(1, out);
}

// The status an echoed reply ends the run with, or none when reading goes on.
std::optional<int> final_status(const protocol::Reply& reply, bool& restarting) {
  const auto& v = reply.value();
  if (const auto* p = std::get_if<protocol::Reply::Progress>(&v)) {
    // Only remembers the announcement; run consults the flag when the connection ends. It is not
    // reset by later progress replies.
    if (p->step == APP_RESTARTING_STEP) restarting = true;
    return std::nullopt;
  }
  // Only Busy has a status of its own here; other codes, Exiting among them, end with EXIT_FAILED.
  if (const auto* err = std::get_if<protocol::Reply::Err>(&v))
    return err->code == protocol::ErrCode::Busy ? EXIT_BUSY : EXIT_FAILED;
  return EXIT_OK;  // ok, status, update_check
}

}  // namespace

std::optional<MethodRequest> method_request(cli::ApiMethod method) {
  using namespace std::chrono_literals;
  switch (method) {
    case cli::ApiMethod::Version: return std::nullopt;
    case cli::ApiMethod::Status: return MethodRequest{protocol::Request::Status{}, 30s};
    case cli::ApiMethod::CheckUpdate: return MethodRequest{protocol::Request::CheckUpdate{}, 120s};
    case cli::ApiMethod::Update: return MethodRequest{protocol::Request::Update{}, 600s};
  }
  return std::nullopt;
}

std::string version_line() { return fmt::format("{{\"schema_version\":{}}}", SCHEMA_VERSION); }

std::string err_line(std::string_view code, std::string_view message) {
  std::string out = "{\"code\":";
  // The literals around the values contain no quotes, so write_string has to supply them along
  // with the escaping.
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
    return EXIT_OK;
  }

  ConnectOutcome connection = connect();
  if (std::holds_alternative<NotRunning>(connection)) {
    api_err_line("not_running", "the app is not running");
    return EXIT_NOT_RUNNING;
  }
  if (const auto* bad = std::get_if<BadPath>(&connection)) {
    api_err_line("bad_path", bad->message);
    return EXIT_FAILED;
  }
  if (const auto* foreign = std::get_if<ForeignServer>(&connection)) {
    api_err_line("foreign_server", foreign->message);
    return EXIT_FAILED;
  }
  // Closed on every path out of here.
  platform::process::UniqueFd socket = std::move(std::get<Connected>(connection).socket);

  if (auto sent = send_request(socket.get(), request->request); !sent) {
    const SendError& e = sent.error();
    api_err_line(e.kind == SendError::Kind::Encode ? "encode_failed" : "send_failed", e.error.message());
    return EXIT_FAILED;
  }
  // The timeout applies to each read on the socket, not to the whole operation, so an update that
  // keeps reporting progress may run longer than its 600 s.
  set_read_timeout(socket.get(), effective_read_timeout(request->read_timeout));

  ReplyReader reader(socket.get());
  std::string line;
  bool restarting = false;
  for (;;) {
    ReadLine r = read_reply_line(reader, line);
    switch (r.kind) {
      case ReadLine::Kind::Eof:
        // An app that announced its restart drops the connection without a final reply, so this
        // end counts as success.
        if (restarting) return EXIT_OK;
        api_err_line("connection_closed", "connection closed before the operation finished");
        return EXIT_FAILED;
      case ReadLine::Kind::TimedOut:
        api_err_line("timeout", "timed out waiting for the app's reply; the operation may still be running");
        return EXIT_FAILED;
      case ReadLine::Kind::Failed:
        api_err_line("read_failed", r.error.message());
        return EXIT_FAILED;
      case ReadLine::Kind::Line:
        break;
    }
    // A view into line, valid until the next read clears it. Trimming also removes the line feed,
    // which print_line adds again.
    const std::string_view text = util::trim(line);
    if (text.empty()) continue;
    auto reply = protocol::decode_reply(text);
    // The second parse separates two failures: JSON that is not a known reply is still passed on
    // below, while anything else ends the run.
    if (!reply && !json::parse(text)) {
      // Not JSON at all: the line is not passed on.
      api_err_line("protocol_error", "the app sent a line that was not valid JSON");
      return EXIT_FAILED;
    }
    // Passed on as received, never re-encoded.
    print_line(text);
    if (!reply) continue;  // JSON, but no reply this client knows
    // The line has already been printed, so a final reply needs no further output.
    if (auto status = final_status(*reply, restarting)) return *status;
  }
}

}  // namespace control::client::api
