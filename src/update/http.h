// HTTP GET over libcurl, shared by every request the program makes: the package index,
// the update feed and its downloads, and probes of the backend on 127.0.0.1.
//
// Every request:
// - sends only libcurl's defaults plus the caller's headers (no User-Agent of ours);
// - sets CURLOPT_NOSIGNAL (requests run on many threads);
// - opens its sockets close-on-exec;
// - honours the usual proxy variables, except that 127.0.0.1, localhost and ::1 are
//   always reached directly;
// - follows redirects (at most 10) when asked, and then only to https, or to http when
//   the request itself was http;
// - stops at the total time-out and past the body cap when those are set.
//
// Call `global_init` once on the main thread before any other thread starts; `get`
// calls it too as a backstop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <tl/expected.hpp>

#include "util/error.h"

namespace update::http {

// Initialises libcurl for the process. Idempotent and safe to call from several
// threads, but libcurl wants the first call made before any thread that might use it
// exists, so the application calls it first thing.
void global_init();

// CURLOPT_OPENSOCKETFUNCTION for every handle of ours: libcurl 7.88 opens its sockets
// without close-on-exec, so a child started meanwhile would inherit them.
curl_socket_t open_cloexec_socket(void* data, curlsocktype purpose, struct curl_sockaddr* address);

// The user's no_proxy list (lower-case name first, as libcurl reads it) with 127.0.0.1,
// localhost and ::1 added: CURLOPT_NOPROXY replaces the variable, so it is kept.
std::string no_proxy_list();

struct Request {
  std::string url;
  // Extra header lines, "Name: value".
  std::vector<std::string> headers;
  // The whole exchange (connect, send, receive) ends after this long; none: no limit.
  std::optional<std::chrono::milliseconds> total_timeout;
  // The body may be at most this many bytes; a longer one fails the request in the
  // Body stage. None: no limit.
  std::optional<std::uint64_t> max_body;
  // Follow redirects (see above).
  bool follow_redirects = false;
  // When set, the body is handed over in chunks as it arrives and not kept in the
  // response. An error from the callback ends the request with that error (Body stage).
  std::function<util::Status(std::string_view chunk)> on_chunk;
};

struct Response {
  long status = 0;
  // The whole body, unless the request streamed it to `on_chunk`.
  std::string body;
};

// Where a request failed: before a final response head arrived (no connection, TLS,
// time-out, unusable URL, a failed redirect), or while its body was read.
enum class Stage { Send, Body };

struct Failure {
  Stage stage;
  util::Error error;
};

template <class T>
using Result = tl::expected<T, Failure>;

// One GET. The response status is not examined: any complete response is a success.
// Errors carry libcurl's description, the details as their cause; a time-out carries
// ETIMEDOUT as its errno kind.
Result<Response> get(const Request& request);

}  // namespace update::http
