/*
 * Downloads a URL over libcurl, streaming the body to the caller's receivers and following
 * redirects itself. fetch runs one transfer per hop, each with a new handle and a new Transfer,
 * which on_header and on_body fill while curl_easy_perform runs. The callbacks stop a transfer by
 * returning 0, and the Transfer records whether that was an error or just an unwanted body.
 * Receivers run only for a 2xx response. Any other final status comes back as a successful
 * FetchHead, so callers have to look at its status.
 */
#include "framework/updater/fetch.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "update/http.h"
#include "util/text.h"

namespace framework::updater {

namespace {

using update::http::no_proxy_list;
using update::http::open_cloexec_socket;

// ASCII only, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
};

struct UrlParts {
  std::string scheme;
  std::string host;
};

std::optional<UrlParts> url_parts(std::string_view url) {
  // Spaces and control characters are refused before libcurl parses the text. The cast keeps bytes
  // from 0x80 up from counting as negative, and so as below 0x20, where char is signed.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  CurlString scheme, host;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts{scheme.p, host.p};
  // The scheme and host tests below compare exact lower-case text, so "HTTPS" has to become
  // "https" first.
  for (char& c : parts.scheme) c = lower(c);
  for (char& c : parts.host) c = lower(c);
  if (parts.host.empty()) return std::nullopt;
  return parts;
}

// A Location value resolved against the URL that sent it.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  for (char c : location)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  CurlString out;
  if (curl_url_get(u.get(), CURLUPART_URL, &out.p, 0) != CURLUE_OK) return std::nullopt;
  return std::string(out.p);
}

bool is_https(const std::optional<UrlParts>& p) { return p && p->scheme == "https"; }
// Only these two literal addresses count; "localhost" is a name that has to be resolved and does
// not pass. libcurl gives an IPv6 host with its brackets.
bool is_loopback_http(const std::optional<UrlParts>& p) {
  return p && p->scheme == "http" && (p->host == "127.0.0.1" || p->host == "[::1]");
}

// State of one hop, passed to both callbacks as their user pointer. The pointers refer to fetch's
// arguments and its handle, and the Transfer owns none of them.
struct Transfer {
  const FetchOptions* options = nullptr;
  const HeadFn* on_head = nullptr;
  const ChunkFn* on_chunk = nullptr;
  CURL* handle = nullptr;
  FetchHead head;
  bool head_done = false;      // the final head of this hop has arrived
  bool stop_at_head = false;   // not 2xx: the body is not wanted
  bool content_length_seen = false;
  std::optional<std::string> location;
  std::uint64_t received = 0;
  std::optional<util::Error> abort_error;
};

// Hands something to the caller's receiver; its failure (or exception) stops the
// transfer with that error.
template <class F>
bool deliver(Transfer& t, F&& receive) {
  // The callbacks are called from libcurl's C code, which an exception must not unwind through, so
  // it is turned into an error here.
  try {
    if (auto st = receive(); !st) {
      t.abort_error = std::move(st.error());
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    t.abort_error = util::Error(fmt::format("the download receiver failed: {}", e.what()));
    return false;
  }
}

// libcurl passes one complete header line per call, line ending included. A return value other
// than `n` makes the transfer fail with CURLE_WRITE_ERROR.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  // A status line starts a new head. One transfer can bring several, such as a 100 before the 200,
  // and fields of the earlier one must not leak into the later.
  if (util::starts_with_ascii_ci(line, "http/")) {
    t->head.content_length.reset();
    t->content_length_seen = false;
    t->location.reset();
    t->head_done = false;
  } else if (util::starts_with_ascii_ci(line, "location:")) {
    std::string_view value = line.substr(9);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    // The first Location of a head wins; repeats are ignored.
    if (!t->location) t->location = std::string(value);
  } else if (util::starts_with_ascii_ci(line, "content-length:")) {
    // The first Content-Length counts even when it cannot be parsed: the flag is set either way,
    // so a later one does not replace it.
    if (!t->content_length_seen) {
      t->content_length_seen = true;
      t->head.content_length = parse_content_length(line.substr(15));
    }
  } else if ((line == "\r\n" || line == "\n") && !t->head_done) {  // (trailers end in one too)
    // The blank line ends the head, so all its fields are known before the status is judged.
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return n;  // an interim response; the real one follows
    t->head.status = code;
    t->head_done = true;
    if (code > 299) {
      t->stop_at_head = true;
      return 0;  // ends the transfer; the head is all we need
    }
    // Refuses an announced oversize before the receiver sees anything. A limit of 0 means none.
    // Without a usable length, on_body's count enforces the limit.
    if (t->options->max_bytes && t->head.content_length && *t->head.content_length > t->options->max_bytes) {
      t->abort_error = util::Error(fmt::format("the download is {} bytes, more than the limit of {} bytes",
                                               *t->head.content_length, t->options->max_bytes));
      return 0;
    }
    // Runs before any body bytes are handed over, so the receiver can prepare for them or refuse
    // the download.
    if (*t->on_head && !deliver(*t, [&] { return (*t->on_head)(t->head); })) return 0;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Counted before delivery, so the chunk that crosses the limit is not handed on. With a limit of
  // 100 and chunks of 60, the first is delivered and the second, reaching 120, ends the transfer.
  t->received += n;
  if (t->options->max_bytes && t->received > t->options->max_bytes) {
    t->abort_error =
        util::Error(fmt::format("the download is larger than the limit of {} bytes", t->options->max_bytes));
    return 0;
  }
  if (*t->on_chunk && !deliver(*t, [&] { return (*t->on_chunk)(std::string_view(data, n)); })) return 0;
  return n;
}

util::Error transport_error(CURLcode rc, const char* errbuf) {
  std::string detail = errbuf;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  // The error buffer usually says more than the generic text for the code, but it can be empty.
  std::string text = detail.empty() ? std::string(curl_easy_strerror(rc)) : detail;
  // A timeout carries ETIMEDOUT so that callers can tell it from other failures without reading
  // the text; the rest carry 0.
  return util::Error::with_os_error(std::move(text), rc == CURLE_OPERATION_TIMEDOUT ? ETIMEDOUT : 0);
}

}  // namespace

util::Status check_url(std::string_view url) {
  auto parts = url_parts(url);
  // An unparsable URL gives no parts, fails both tests and is refused with the same message.
  if (is_https(parts) || is_loopback_http(parts)) return {};
  return util::fail(fmt::format("refusing to download from {}: only https URLs are allowed", util::quoted(url)));
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ' ||
                            value.back() == '\t'))
    value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  for (char c : value)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) return std::nullopt;
  // One leading plus is accepted, so "+5" is 5; a plus alone leaves nothing and gives none.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as the product could wrap. At n = 1844674407370955161 a digit 5
    // still fits and gives the largest 64-bit value; a digit 6 gives none.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<std::string_view> reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

// 404 gives "404 Not Found"; a code missing from the table, such as 299, gives "299 <unknown
// status code>".
std::string status_text(long status) {
  return fmt::format("{} {}", status, reason_phrase(status).value_or("<unknown status code>"));
}

util::Result<FetchHead> fetch(const std::string& url, const FetchOptions& options, const HeadFn& on_head,
                              const ChunkFn& on_chunk) {
  if (auto st = check_url(url); !st) return util::fail(std::move(st.error()));
  update::http::global_init();

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : options.headers) {
    // libcurl sends a header with an empty value only when it is written "Name;". "Name:" with
    // nothing behind it would remove the header instead.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    // On failure the old list is untouched and `headers` still frees it.
    if (!next) return util::fail("could not build the request headers");
    (void)headers.release();
    // The returned head owns the whole list, so the old pointer was released first; a plain reset
    // would free nodes that are still in use.
    headers.reset(next);
  }
  std::string no_proxy = no_proxy_list();
  const bool has_deadline = options.total_timeout.has_value();
  // Fixed once before the loop, so all hops share one time budget and a chain of redirects cannot
  // extend it.
  const auto deadline = std::chrono::steady_clock::now() + options.total_timeout.value_or(std::chrono::milliseconds(0));

  std::string current = url;
  for (int hop = 0;; ++hop) {
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) return util::fail("could not create an HTTP request handle");
    CURL* h = handle.get();
    Transfer t;
    t.options = &options;
    t.on_head = &on_head;
    t.on_chunk = &on_chunk;
    t.handle = h;
    t.head.url = current;
    char errbuf[CURL_ERROR_SIZE] = {};
    bool https = is_https(url_parts(current));

    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // Limits the handle to the scheme that was just checked.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, https ? "https" : "http");
    // Redirects are followed by the loop below, which checks each target before requesting it.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_cloexec_socket);
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
    // Otherwise a proxy's reply to CONNECT would reach on_header, and its 200 would pass for the
    // final head.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (!options.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // At least 1 ms, because libcurl takes 0 as "use the default timeout".
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, options.connect_timeout.count())));
    // Both values are needed: the transfer is dropped when it stays below this speed for that
    // long.
    if (options.low_speed_bytes > 0 && options.low_speed_time.count() > 0) {
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.low_speed_bytes));
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
    }
    if (has_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A deadline already passed gives a negative rest, raised to 1 ms so that the hop times out
      // at once; 0 would mean no timeout.
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, left.count())));
    }

    CURLcode rc = curl_easy_perform(h);
    // Looked at before `rc`, since a stop by a callback shows there only as a write error and the
    // real reason would be lost.
    if (t.abort_error) return util::fail(std::move(*t.abort_error));
    // A write error after stop_at_head is the expected end of a non-2xx response, not a failure.
    if (rc != CURLE_OK && !(t.stop_at_head && rc == CURLE_WRITE_ERROR)) return util::fail(transport_error(rc, errbuf));
    if (!t.head_done) {
      // A 2xx response whose head ended without a blank line we saw cannot happen;
      // take the status libcurl reports.
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.head.status);
    }

    bool redirect = t.head.status == 301 || t.head.status == 302 || t.head.status == 303 ||
                    t.head.status == 307 || t.head.status == 308;
    // A redirect status without a Location is handed back as the result, like other non-2xx
    // answers.
    if (!redirect || !t.location || t.location->empty()) return std::move(t.head);

    auto next = resolve_location(current, *t.location);
    if (!next)
      return util::fail(fmt::format("refusing to follow a redirect to {}: not a usable URL", util::quoted(*t.location)));
    // With a limit of 5, hops 0 to 4 may redirect and a redirect from hop 5 fails: six requests at
    // most. A limit of 0 refuses the first redirect.
    if (hop + 1 > options.max_redirects)
      return util::fail(fmt::format("too many redirects (more than {})", options.max_redirects));
    // Stricter than check_url: loopback http is allowed for the starting URL only, so a server
    // cannot redirect the download to a local service over http.
    if (!is_https(url_parts(*next)))
      return util::fail(fmt::format("refusing to follow a redirect to {}: only https is allowed", util::quoted(*next)));
    current = std::move(*next);
  }
}

}  // namespace framework::updater
