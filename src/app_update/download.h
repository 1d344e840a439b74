// Our own download of a desktop update archive: one GET of the update record's URL,
// streamed into memory, with progress lines in the log.
//
// The safety rules of framework/updater/fetch.h apply: https only (http only to the
// loopback addresses, for tests), redirects only to https, a size cap, a low-speed abort.
// The bytes are not verified here: hand them to the updater's verification.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "framework/updater/feed.h"
#include "util/error.h"

namespace app_update {

struct DownloadOptions {
  std::uint64_t max_bytes = std::uint64_t{512} << 20;
  std::chrono::milliseconds connect_timeout{30000};
  // Abort when fewer than `low_speed_bytes` arrive per second for `low_speed_time`.
  std::uint32_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  // The least time between two "Downloading desktop update" lines.
  std::chrono::milliseconds progress_interval{1000};
};

// Downloads the archive of `update`:
// - headers: the update's request headers, plus Accept: application/octet-stream when
//   they hold no Accept header (names compared without regard to case); the updater's
//   User-Agent;
// - the progress clock starts before the connection is made; on a chunk, when at least
//   `progress_interval` has passed since the last line (or the start), INFO
//   "Downloading desktop update: {downloaded}/{total} bytes" (total: a usable
//   Content-Length) or "Downloading desktop update: {downloaded} bytes", and the clock
//   restarts; at the end INFO "Desktop update download complete".
// Errors: a final status outside 2xx gives
// "`Download request failed with status: 404 Not Found`" (with the backquotes, as the
// update error shows it); otherwise the transport's or the safety rules' error.
util::Result<std::string> download_update_bytes(const framework::updater::UpdateRecord& update,
                                                const DownloadOptions& options = {});

}  // namespace app_update
