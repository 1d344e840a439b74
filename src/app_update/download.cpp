/*
 * Fetches an update archive into one memory buffer through the updater's fetch. The request is
 * assembled from the update record and the options, then two callbacks share local state: the head
 * callback learns the expected size, and the chunk callback counts, logs and appends. The status
 * is judged only after the fetch has returned.
 */
#include "app_update/download.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "framework/updater/fetch.h"
#include "framework/updater/updater.h"
#include "logging/log.h"

namespace app_update {

namespace {

constexpr std::string_view LOG_TARGET = "korvane_desktop::app_update";

// Folds only the ASCII letters, independent of the locale: "Accept" and "ACCEPT" are equal, while
// bytes outside A to Z must match exactly.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

util::Result<std::string> download_update_bytes(const framework::updater::UpdateRecord& update,
                                                const DownloadOptions& options) {
  using Clock = std::chrono::steady_clock;
  auto last_line = Clock::now();
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::string buffer;

  framework::updater::FetchOptions fetch;
  fetch.headers = update.headers;
  bool has_accept = false;
  for (const auto& [name, value] : fetch.headers)
    if (same_name(name, "accept")) has_accept = true;
  if (!has_accept) fetch.headers.emplace_back("Accept", "application/octet-stream");
  fetch.user_agent = framework::updater::user_agent();
  fetch.max_bytes = options.max_bytes;
  fetch.connect_timeout = options.connect_timeout;
  fetch.low_speed_bytes = options.low_speed_bytes;
  fetch.low_speed_time = options.low_speed_time;

  auto on_head = [&](const framework::updater::FetchHead& head) -> util::Status {
    total = head.content_length;
    // An announced length above the cap reserves nothing, so a header alone cannot cause a huge
    // allocation. Without a reservation the buffer simply grows with the chunks.
    if (total && *total <= options.max_bytes) buffer.reserve(static_cast<std::size_t>(*total));
    return {};
  };
  auto on_chunk = [&](std::string_view chunk) -> util::Status {
    std::uint64_t n = chunk.size();
    // The count sticks at the maximum instead of wrapping; comparing with the remaining room
    // avoids an overflow in the test itself.
    downloaded = n > std::numeric_limits<std::uint64_t>::max() - downloaded ? std::numeric_limits<std::uint64_t>::max()
                                                                           : downloaded + n;
    auto now = Clock::now();
    // With the default of 1000 ms, chunks at 400, 900 and 1100 ms log only at 1100, and the next
    // line comes at 2100 or later.
    if (now - last_line >= options.progress_interval) {
      if (total) {
        LOG_INFO("Downloading desktop update: {}/{} bytes", downloaded, *total);
      } else {
        LOG_INFO("Downloading desktop update: {} bytes", downloaded);
      }
      last_line = now;
    }
    buffer.append(chunk);
    return {};
  };

  auto head = framework::updater::fetch(update.download_url, fetch, on_head, on_chunk);
  if (!head) return util::fail(std::move(head.error()));
  // Whatever was buffered for another status is dropped with the buffer, so an error page is never
  // returned as an archive.
  if (head->status < 200 || head->status > 299)
    return util::fail(fmt::format("`Download request failed with status: {}`",
                                  framework::updater::status_text(head->status)));
  LOG_INFO("Desktop update download complete");
  return buffer;
}

}  // namespace app_update
