// A plain HTTP probe of the backend's root on 127.0.0.1: one GET, no proxy, and the
// answer's status as soon as its head is complete. The body is never read: the transfer
// is cut off once the status is known. Shared by the health check and the dashboard's
// readiness wait, which count an answer only when it comes from our backend.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/error.h"

namespace korvane::daemon {

// "http://127.0.0.1:{port}/"
std::string root_url(std::uint16_t port);

// Whether the listener on 127.0.0.1:port belongs to our backend, the process group
// `group` (the backend's pid; 0 for none): an answer there counts only then. Where /proc
// cannot tell (another pid namespace, a hidden /proc), any listener counts, as it would
// without this check; that is logged once at DEBUG.
bool listener_is_ours(std::uint16_t port, std::uint32_t group);

class RootProbe {
 public:
  // The client for one port, with a time limit for each whole request. Fails only when
  // the HTTP client cannot be set up.
  static util::Result<RootProbe> create(std::uint16_t port, std::chrono::milliseconds timeout);

  RootProbe(RootProbe&&) noexcept;
  RootProbe& operator=(RootProbe&&) noexcept;
  RootProbe(const RootProbe&) = delete;
  RootProbe& operator=(const RootProbe&) = delete;
  ~RootProbe();

  // One GET of the root: the status of the final response head, or none when no answer
  // came (refused, reset, time-out, ...).
  std::optional<long> get();

 private:
  struct Impl;
  explicit RootProbe(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::daemon
