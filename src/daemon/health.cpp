/*
 * Sends one GET to the loopback port and decides from the status and the listening process whether
 * our backend answered. `health_check` builds a `RootProbe`, whose `get` runs a blocking libcurl
 * transfer; the two callbacks store the status in an `Exchange` and cut the transfer short. Only a
 * 2xx status leads on to `listener_is_ours`, which looks up who owns the port.
 */
#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <atomic>

#include "daemon/daemon_manager.h"
#include "daemon/http_probe.h"
#include "logging/log.h"
#include "platform/proc/ports.h"
#include "update/http.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::daemon";
}

namespace korvane::daemon {

namespace {

using update::http::open_cloexec_socket;

// Lives on the stack of `get` for one transfer; an empty status means that no final answer has
// been seen.
struct Exchange {
  CURL* handle = nullptr;
  std::optional<long> status;
};

// Ends the transfer at the end of the first final (non-1xx) response head, keeping its
// status.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  // A blank line ends a response head. After a 100 the code is below 200, so reading goes on to
  // the next head; after a 200 or 503 the status is kept.
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      ex->status = code;
      return 0;  // abort: the body is of no interest
    }
  }
  return n;
}

// A body byte means the head is complete; the status is known, stop here.
size_t on_body(char*, size_t, size_t, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (!ex->status) {
    long code = 0;
    curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code > 0) ex->status = code;
  }
  // Taking fewer bytes than offered makes libcurl abort the transfer.
  return 0;
}

}  // namespace

struct RootProbe::Impl {
  CURL* handle = nullptr;
  std::string url;
  std::chrono::milliseconds timeout{0};

  ~Impl() {
    if (handle) curl_easy_cleanup(handle);
  }
};

std::string root_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/", port); }

RootProbe::RootProbe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because `unique_ptr` needs the complete `Impl` to destroy it.
RootProbe::RootProbe(RootProbe&&) noexcept = default;
RootProbe& RootProbe::operator=(RootProbe&&) noexcept = default;
RootProbe::~RootProbe() = default;

util::Result<RootProbe> RootProbe::create(std::uint16_t port, std::chrono::milliseconds timeout) {
  update::http::global_init();
  auto impl = std::make_unique<Impl>();
  impl->handle = curl_easy_init();
  if (!impl->handle) return util::fail("could not create an HTTP request handle");
  impl->url = root_url(port);
  impl->timeout = timeout;
  return RootProbe(std::move(impl));
}

std::optional<long> RootProbe::get() {
  CURL* h = impl_->handle;
  // Clears the options of an earlier call, whose `Exchange` pointers are dead by now; hence every
  // option is set again below.
  curl_easy_reset(h);
  Exchange ex;
  ex.handle = h;
  curl_easy_setopt(h, CURLOPT_URL, impl_->url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  // Keeps libcurl from using signals for time-outs, which is unsafe with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy turns every proxy off, the environment's included.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_cloexec_socket);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  // 0 would mean "no limit" to libcurl.
  long ms = static_cast<long>(impl_->timeout.count());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms > 0 ? ms : 1L);

  CURLcode rc = curl_easy_perform(h);
  // A deliberate abort gives an error code too, so a stored status counts whatever `rc` says.
  if (rc == CURLE_OK && !ex.status) {
    // A complete answer without a body that the header callback did not see end.
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (code > 0) ex.status = code;
  }
  return ex.status;
}

bool listener_is_ours(std::uint16_t port, std::uint32_t group) {
  if (group == 0) return false;
  switch (platform::proc::port_owner(port, static_cast<pid_t>(group))) {
    case platform::proc::PortOwner::Group:
      return true;
    case platform::proc::PortOwner::Other:
    case platform::proc::PortOwner::Nobody:
      return false;
    case platform::proc::PortOwner::Unknown:
      break;
  }
  // Shared by all callers; the atomic exchange lets just one of them log.
  static std::atomic<bool> said{false};
  if (!said.exchange(true))
    LOG_DEBUG("Cannot tell from /proc which process listens on port {}; counting any answer there as the backend's",
              port);
  return true;
}

util::Result<bool> health_check(std::uint16_t port, std::uint32_t group, std::chrono::milliseconds timeout) {
  auto probe = RootProbe::create(port, timeout);
  if (!probe) return util::fail(std::move(probe.error()));
  auto status = probe->get();
  // Redirects are not followed, so a 302 gives false without a port lookup, while a 204 still
  // needs the right listener.
  return status && *status >= 200 && *status <= 299 && listener_is_ours(port, group);
}

}  // namespace korvane::daemon
