// The HTTP GET the updater uses for the feed and the update archives, streamed chunk by
// chunk through libcurl, with the safety rules of update downloads:
// - only https URLs, except plain http to the loopback addresses 127.0.0.1 and [::1]
//   (local test servers);
// - redirects are followed by us (at most `max_redirects`) and only to https URLs;
// - a size cap: a Content-Length above it fails before the body is read, and the body
//   is cut off as soon as it passes the cap;
// - a low-speed abort: less than `low_speed_bytes` per second for `low_speed_time`
//   ends the transfer, and connecting has a time-out of its own;
// - certificate and host-name checks stay on; no content decoding is asked for, so the
//   chunks are the served bytes exactly;
// - proxies from the environment are honoured, except for loopback hosts.
//
// A final response outside 2xx is not an error here: its status is returned and its
// body is not read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace framework::updater {

// Header name and value.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct FetchOptions {
  Headers headers;
  // Sent as the User-Agent header; empty: none.
  std::string user_agent;
  std::uint64_t max_bytes = 0;
  std::chrono::milliseconds connect_timeout{30000};
  // Abort when fewer than `low_speed_bytes` arrive per second for `low_speed_time`.
  std::uint32_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  // The whole exchange, redirects included; none: no limit beyond the low-speed abort.
  std::optional<std::chrono::milliseconds> total_timeout;
  int max_redirects = 10;
};

struct FetchHead {
  long status = 0;
  // Content-Length of the final response, when its value is visible ASCII text that
  // parses as an unsigned 64-bit decimal number (one leading "+" allowed).
  std::optional<std::uint64_t> content_length;
  // The URL that gave the final response.
  std::string url;
};

// Called once with the final response's head when its status is 2xx, before any body
// chunk; an error ends the transfer with that error.
using HeadFn = std::function<util::Status(const FetchHead&)>;
// Called for each body chunk; an error ends the transfer with that error.
using ChunkFn = std::function<util::Status(std::string_view)>;

// Whether a URL may be fetched at all: https with a host, or http to 127.0.0.1 or
// [::1]. Error: "refusing to download from {url}: only https URLs are allowed" (quoted).
util::Status check_url(std::string_view url);

// One GET as described above. Errors are the transport's (libcurl's description), the
// URL and redirect refusals, the size cap ("the download is larger than the limit of
// {max} bytes"), or the error of a callback.
util::Result<FetchHead> fetch(const std::string& url, const FetchOptions& options, const HeadFn& on_head,
                              const ChunkFn& on_chunk);

// Parses a Content-Length value by the rule above (the value without the header name;
// surrounding blanks and the line end are ignored).
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// The canonical reason phrase of an HTTP status code ("Not Found"), or nothing.
std::optional<std::string_view> reason_phrase(long status);

// "404 Not Found", or "599 <unknown status code>" for a code without a phrase.
std::string status_text(long status);

}  // namespace framework::updater
