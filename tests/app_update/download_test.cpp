/*
 * Downloads archives from a local server and checks the returned bytes or the error, the request
 * heads the server kept and the log lines caught by a Capture. A typical case sets a reply or
 * handler on a path, then passes a record with that URL to download_update_bytes. Small limits and
 * intervals in DownloadOptions make throttling, size limits and stalls show within seconds. URL
 * rules and the parsing of Content-Length are also tested directly, without a transfer.
 */
#include "app_update/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "app_update/support.h"
#include "framework/updater/fetch.h"
#include "logging/testing.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kArchive = std::string(200000, 'a') + "archive end";

framework::updater::UpdateRecord record_for(const std::string& url) {
  framework::updater::UpdateRecord r;
  r.version = "1.2.0";
  r.current_version = "1.1.3";
  r.download_url = url;
  return r;
}

// With position 0, rfind can match only at the start, so this is a prefix test that does not
// search the rest of the message.
int count_lines(const logging::testing::Capture& cap, std::string_view prefix) {
  int n = 0;
  for (const auto& rec : cap.records())
    if (rec.message.rfind(prefix, 0) == 0) ++n;
  return n;
}

// Sends the head, then the body in `pieces` parts with a pause between them.
updtest::Server::Handler slow(std::string head, std::string body, int pieces, std::chrono::milliseconds pause) {
  return [=](int fd, const std::string&) {
    rawserver::send_all(fd, head);
    // The added 1 keeps the step above zero and the number of parts at or below pieces. For 40000
    // bytes in 8 parts the step is 5001: seven parts of 5001 bytes and a last one of 4993.
    std::size_t step = body.size() / static_cast<std::size_t>(pieces) + 1;
    for (std::size_t off = 0; off < body.size(); off += step) {
      rawserver::send_all(fd, std::string_view(body).substr(off, step));
      std::this_thread::sleep_for(pause);
    }
  };
}

TEST(AppUpdateDownload, FetchesTheBytesWithOurHeadersAndLogsOnlyTheEndWhenQuick) {
  updtest::Server server;
  server.reply("/a.tar.gz", updtest::http_reply("200 OK", kArchive));
  logging::testing::Capture cap;
  auto bytes = app_update::download_update_bytes(record_for(server.url("/a.tar.gz")));
  ASSERT_TRUE(bytes) << bytes.error().chain();
  EXPECT_EQ(*bytes, kArchive);
  EXPECT_TRUE(cap.contains(logging::Level::Info, "Desktop update download complete"));
  EXPECT_EQ(count_lines(cap, "Downloading desktop update"), 0);

  // Heads are kept in order of arrival. The line breaks around each expected header make the match
  // cover the whole line.
  auto head = server.heads().at(0);
  EXPECT_THAT(head, HasSubstr("\r\nAccept: application/octet-stream\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nUser-Agent: korvane-desktop-updater/1.1.3\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("Accept-Encoding")));

  // An Accept among the update's headers (any case) replaces ours.
  auto record = record_for(server.url("/a.tar.gz"));
  record.headers = {{"ACCEPT", "*/*"}, {"X-Extra", "1"}};
  ASSERT_TRUE(app_update::download_update_bytes(record));
  head = server.heads().at(1);
  EXPECT_THAT(head, HasSubstr("\r\nACCEPT: */*\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nX-Extra: 1\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("octet-stream")));
}

TEST(AppUpdateDownload, ProgressLinesAreThrottledAndShowTheTotalWhenKnown) {
  updtest::Server server;
  std::string body(40000, 'b');
  server.handle("/known", slow("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 40000\r\n\r\n", body, 8, 30ms));
  // Without Content-Length the body ends when the connection closes, so the total is unknown
  // during the transfer.
  server.handle("/unknown", slow("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", body, 8, 30ms));
  server.handle("/odd", slow("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 40000x\r\n\r\n", body, 8, 30ms));
  app_update::DownloadOptions options;
  // Longer than the 30 ms between chunks and much shorter than the whole transfer, so some chunks
  // log a line and others do not.
  options.progress_interval = 50ms;

  for (const char* path : {"/known", "/unknown"}) {
    SCOPED_TRACE(path);
    logging::testing::Capture cap;
    auto bytes = app_update::download_update_bytes(record_for(server.url(path)), options);
    ASSERT_TRUE(bytes) << bytes.error().chain();
    EXPECT_EQ(*bytes, body);
    int lines = 0;
    for (const auto& rec : cap.records()) {
      if (rec.message.rfind("Downloading desktop update: ", 0) != 0) continue;
      ++lines;
      EXPECT_EQ(rec.level, logging::Level::Info);
      EXPECT_EQ(rec.target, "korvane_desktop::app_update");
      if (std::string_view(path) == "/known") {
        EXPECT_THAT(rec.message, ::testing::MatchesRegex("Downloading desktop update: [0-9]+/40000 bytes"));
      } else {
        EXPECT_THAT(rec.message, ::testing::MatchesRegex("Downloading desktop update: [0-9]+ bytes"));
      }
    }
    // About 240 ms of chunks at most one line per 50 ms: some lines, never one per chunk.
    EXPECT_GE(lines, 1);
    // 240 / 50 gives about five lines at most; 6 leaves some slack and is still below the 8
    // chunks.
    EXPECT_LE(lines, 6);
    EXPECT_TRUE(cap.contains(logging::Level::Info, "Desktop update download complete"));
  }
  // A Content-Length that is not a plain number leaves the total unknown (libcurl still
  // frames the body by its leading digits).
  logging::testing::Capture cap;
  ASSERT_TRUE(app_update::download_update_bytes(record_for(server.url("/odd")), options));
  EXPECT_GE(count_lines(cap, "Downloading desktop update: "), 1);
  EXPECT_EQ(count_lines(cap, "Downloading desktop update: 40000/"), 0);
  for (const auto& rec : cap.records())
    if (rec.message.rfind("Downloading desktop update: ", 0) == 0) {
      EXPECT_THAT(rec.message, Not(HasSubstr("/")));
    }
}

TEST(AppUpdateDownload, FailureStatusesGiveTheBackquotedStatusText) {
  updtest::Server server;
  // The reason phrase sent by the server is not used: the message below has the placeholder for an
  // unknown code instead of Whatever.
  server.reply("/599", updtest::http_reply("599 Whatever", "x"));
  server.reply("/moved", updtest::http_reply("302 Found", "", "Location: /missing\r\n"));
  logging::testing::Capture cap;
  // No reply is set for this path; the test relies on the server answering 404 then.
  auto r = app_update::download_update_bytes(record_for(server.url("/missing")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "`Download request failed with status: 404 Not Found`");
  r = app_update::download_update_bytes(record_for(server.url("/599")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "`Download request failed with status: 599 <unknown status code>`");
  EXPECT_FALSE(cap.contains(logging::Level::Info, "Desktop update download complete"));
  // A redirect to plain http, even on the same loopback server, is refused.
  r = app_update::download_update_bytes(record_for(server.url("/moved")));
  ASSERT_FALSE(r);
  // The Location header was relative, and the message shows the absolute URL it resolves to.
  EXPECT_EQ(r.error().message(), "refusing to follow a redirect to \"" + server.url("/missing") + "\": only https is allowed");
  server.reply("/to-http", updtest::http_reply("301 Moved Permanently", "", "Location: http://example.invalid/a\r\n"));
  r = app_update::download_update_bytes(record_for(server.url("/to-http")));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("only https is allowed"));
}

TEST(AppUpdateDownload, OnlyHttpsOrLoopbackHttpIsFetched) {
  for (const char* url : {"http://example.invalid/a.tar.gz", "http://127.0.0.2:1/a", "ftp://127.0.0.1/a",
                          "file:///etc/passwd", "https://", "not a url", "http://localhost.example/a"}) {
    auto r = app_update::download_update_bytes(record_for(url));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message(), std::string("refusing to download from \"") + url + "\": only https URLs are allowed");
  }
  // The accepted forms go straight to check_url, so nothing has to listen at these addresses.
  EXPECT_TRUE(framework::updater::check_url("https://example.invalid/a"));
  EXPECT_TRUE(framework::updater::check_url("http://127.0.0.1:8080/a"));
  EXPECT_TRUE(framework::updater::check_url("http://[::1]:8080/a"));
}

TEST(AppUpdateDownload, TruncatedOversizedAndStalledDownloadsFail) {
  updtest::Server server;
  // Promises 1000 bytes, sends 500, closes.
  server.reply("/truncated", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 't'));
  server.reply("/big", updtest::http_reply("200 OK", std::string(5000, 'b')));
  server.reply("/big-unsized", updtest::http_reply("200 OK", std::string(5000, 'b'), "", false));
  server.handle("/stall", [](int fd, const std::string&) {
    rawserver::send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 100000\r\n\r\nfirst bytes");
    rawserver::hang(fd, 10s);
  });
  app_update::DownloadOptions options;
  options.max_bytes = 4096;
  // Staying below 1000 bytes per second for one second counts as stalled, far sooner than the 10 s
  // for which /stall keeps the connection open.
  options.low_speed_bytes = 1000;
  options.low_speed_time = 1s;

  auto r = app_update::download_update_bytes(record_for(server.url("/truncated")), options);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("500 bytes remaining"));
  r = app_update::download_update_bytes(record_for(server.url("/big")), options);
  ASSERT_FALSE(r);
  // Content-Length announces 5000 here, so the message can give the size. For /big-unsized below,
  // the total is not known and the message names only the limit.
  EXPECT_EQ(r.error().message(), "the download is 5000 bytes, more than the limit of 4096 bytes");
  r = app_update::download_update_bytes(record_for(server.url("/big-unsized")), options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the download is larger than the limit of 4096 bytes");

  // Raised to 1048576 so that the 100000 bytes announced by /stall pass the size limit and only
  // the speed rule can end the transfer.
  options.max_bytes = 1 << 20;
  auto start = std::chrono::steady_clock::now();
  r = app_update::download_update_bytes(record_for(server.url("/stall")), options);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("too slow"));
  // Under the 10 s of the handler, so a pass means that the client gave up and did not just wait
  // for the server to close.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

TEST(AppUpdateDownload, ContentLengthRule) {
  using framework::updater::parse_content_length;
  EXPECT_EQ(parse_content_length(" 1234\r\n"), 1234u);
  EXPECT_EQ(parse_content_length("+7"), 7u);
  EXPECT_EQ(parse_content_length("0"), 0u);
  // The largest 64-bit value is accepted, and one more, in the list below, must be refused and not
  // wrap round to 0.
  EXPECT_EQ(parse_content_length("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "++7", "-7", "7 8", "18446744073709551616", "0x10", "1e3", "12\x01", "\xc2\xb9"})
    EXPECT_FALSE(parse_content_length(bad)) << bad;
  EXPECT_EQ(framework::updater::status_text(404), "404 Not Found");
  EXPECT_EQ(framework::updater::status_text(200), "200 OK");
  EXPECT_EQ(framework::updater::status_text(299), "299 <unknown status code>");
}

}  // namespace
