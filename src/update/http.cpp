/*
 * Performs one blocking GET with a libcurl handle created for that call. While curl_easy_perform
 * runs, on_header and on_body record their progress in a Transfer on the stack of get: whether the
 * final head has arrived, the bytes received and the reason for stopping early. get then turns the
 * return code and that record into a Response or a Failure with its stage. Requests share no
 * handle; only the process-wide initialisation is common to them.
 */
#include "update/http.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "util/text.h"

namespace update::http {

namespace {

constexpr long kMaxRedirects = 10;
// Hosts that are always reached without a proxy, on top of the user's no_proxy list.
constexpr std::string_view kLoopbackHosts = "127.0.0.1,localhost,::1";


// Both callbacks reach this through a raw pointer, which works because it outlives the
// curl_easy_perform call that invokes them.
struct Transfer {
  const Request* request = nullptr;
  CURL* handle = nullptr;
  Response response;
  std::uint64_t received = 0;
  // A final response head has arrived: failures from here on are body failures.
  bool head_done = false;
  bool location_seen = false;
  // Why we stopped the transfer ourselves.
  std::optional<util::Error> abort_error;
};

// Called by libcurl for each header line, across all responses of the exchange, including
// redirects and interim answers. A blank line closes one head. Returning anything but n would make
// libcurl abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (util::starts_with_ascii_ci(line, "http/")) {
    // A status line starts a new head, so a Location seen in an earlier redirect must not count
    // for this one.
    t->location_seen = false;
  } else if (util::starts_with_ascii_ci(line, "location:")) {
    t->location_seen = true;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    bool interim = code < 200;  // 1xx, or the answer of a proxy to CONNECT (no code yet)
    // With redirects on, a 302 with Location is only a step on the way and leaves head_done false,
    // so a failure at the next host is still a Send failure. A 302 without Location, or a 200, is
    // final.
    bool followed = t->request->follow_redirects && t->location_seen &&
                    (code == 301 || code == 302 || code == 303 || code == 307 || code == 308);
    if (!interim && !followed) t->head_done = true;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->head_done = true;
  t->received += n;
  const Request& req = *t->request;
  // Checked before the chunk is stored or handed over. With a cap of 10 bytes, chunks of 6 and 5
  // make 11, so the second is dropped; exactly 10 is accepted.
  if (req.max_body && t->received > *req.max_body) {
    t->abort_error = util::Error(fmt::format("the response body is larger than {} bytes", *req.max_body));
    return 0;
  }
  if (req.on_chunk) {
    // An exception must not unwind through libcurl's C frames, so it is turned into abort_error.
    // Returning 0 for a non-empty chunk makes libcurl stop.
    try {
      if (auto st = req.on_chunk(std::string_view(data, n)); !st) {
        t->abort_error = std::move(st.error());
        return 0;
      }
    } catch (const std::exception& e) {
      t->abort_error = util::Error(fmt::format("the body receiver failed: {}", e.what()));
      return 0;
    } catch (...) {
      t->abort_error = util::Error("the body receiver failed");
      return 0;
    }
  } else {
    t->response.body.append(data, n);
  }
  return n;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

tl::unexpected<Failure> failure(Stage stage, util::Error error) {
  return tl::unexpected<Failure>(Failure{stage, std::move(error)});
}

}  // namespace

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<Response> get(const Request& request) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return failure(Stage::Send, util::Error("could not create an HTTP request handle"));
  CURL* h = handle.get();

  Transfer t;
  t.request = &request;
  t.handle = h;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string no_proxy = no_proxy_list();
  bool plain_http = util::starts_with_ascii_ci(request.url, "http://");

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& line : request.headers) {
    // Returns the head of the list, or null with the old list untouched and still owned by
    // headers. On success the old pointer is released first, because reset would otherwise free
    // the nodes that next still uses.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return failure(Stage::Send, util::Error("could not build the request headers"));
    (void)headers.release();
    headers.reset(next);
  }

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_cloexec_socket);
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.total_timeout) {
    // 0 would mean "no limit" to libcurl; a zero time-out is the shortest one instead.
    long ms = static_cast<long>(request.total_timeout->count());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms > 0 ? ms : 1L);
  }
  // Lets libcurl refuse a body whose announced size is too large before reading it; on_body does
  // the counting when no size is announced.
  if (request.max_body)
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_body));
  if (request.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, plain_http ? "http,https" : "https");
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
    return std::move(t.response);
  }

  // Comes first because libcurl reports a callback's refusal only as a general write error, while
  // the actual reason is kept here.
  if (t.abort_error) return failure(Stage::Body, std::move(*t.abort_error));
  if (rc == CURLE_FILESIZE_EXCEEDED && request.max_body)
    return failure(Stage::Body,
                   util::Error(fmt::format("the response body is larger than {} bytes", *request.max_body)));

  std::string summary = curl_easy_strerror(rc);
  std::string detail = errbuf;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  int kind = rc == CURLE_OPERATION_TIMEDOUT ? ETIMEDOUT : 0;
  // The error buffer is usually more specific than the summary but may be empty. When it adds
  // something, it becomes the cause beneath the summary; otherwise the summary stands alone.
  util::Error error = detail.empty() || detail == summary
                          ? util::Error::with_os_error(summary, kind)
                          : util::Error::with_os_error(detail, kind).context(summary);
  return failure(t.head_done ? Stage::Body : Stage::Send, std::move(error));
}


curl_socket_t open_cloexec_socket(void*, curlsocktype, struct curl_sockaddr* address) {
  // Setting the flag within socket() leaves no gap in which another thread could fork and pass the
  // descriptor on, as a separate fcntl call would.
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

std::string no_proxy_list() {
  const char* env = std::getenv("no_proxy");
  // An empty lower-case variable counts as unset, so the upper-case one is then consulted.
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string list = env ? env : "";
  if (list == "*") return list;
  if (!list.empty()) list += ',';
  list += kLoopbackHosts;
  return list;
}

}  // namespace update::http
