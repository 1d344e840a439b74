// The tray's version lines: the core tool's label and the backend version refresh.
#include "tray/version.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "logging/log.h"
#include "tray/items.h"
#include "tray/tray_world.h"

namespace {

using logging::Level;
using traytest::TrayWorld;
using Query = settings::VersionQuery;

// The inner text becomes the error and the outer text its context. The warnings expected for such
// errors end in the outer text alone, so details like the partial stderr stay out of the log.
util::Error chained(std::string inner, std::string outer) {
  return util::Error(std::move(inner)).context(std::move(outer));
}

class TrayVersionTest : public ::testing::Test {
 protected:
  // A skip during set-up keeps the test body from running at all.
  void SetUp() override {
    if (!traytest::english()) GTEST_SKIP() << "the expected texts are the English catalogue's";
  }
};

// The query is passed in, so no installed tool is needed. A version is shown as it is, an empty
// optional reads "not installed" without any log record, and an error reads "unknown" with one
// warning.
TEST_F(TrayVersionTest, DetectVersionLabel) {
  struct Case {
    const char* what;
    Query query;
    std::string label;
    std::optional<std::string> warn;
  };
  const Case cases[] = {
      {"installed", [](const framework::AppHandle&) -> util::Result<std::optional<std::string>> { return "2025.4.1"; },
       "2025.4.1", std::nullopt},
      {"not installed",
       [](const framework::AppHandle&) -> util::Result<std::optional<std::string>> { return std::nullopt; },
       "not installed", std::nullopt},
      {"cannot run",
       [](const framework::AppHandle&) -> util::Result<std::optional<std::string>> {
         return util::fail(chained("timed out after 60s; partial stderr: ...", "Failed to run korvane version"));
       },
       "unknown", "Could not detect Korvane version: Failed to run korvane version"},
  };
  TrayWorld w;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logging::testing::Capture cap;
    EXPECT_EQ(tray::detail::detect_version_label(*w.app, c.query), c.label);
    auto records = cap.records();
    if (c.warn) {
      // Asserted, not expected, because `records[0]` must not be read from an empty list.
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, Level::Warn);
      EXPECT_EQ(records[0].message, *c.warn);
    } else {
      EXPECT_TRUE(records.empty());
    }
  }
}

TEST_F(TrayVersionTest, VantorRefreshRelabelsTheBackendLine) {
  struct Case {
    const char* what;
    Query query;
    std::string text;
    std::optional<std::string> warn;
  };
  const Case cases[] = {
      {"installed", [](const framework::AppHandle&) -> util::Result<std::optional<std::string>> { return "0.9.2"; },
       "Vantor: 0.9.2", std::nullopt},
      {"not installed",
       [](const framework::AppHandle&) -> util::Result<std::optional<std::string>> { return std::nullopt; },
       "Vantor: not installed", std::nullopt},
      {"detection fails",
       [](const framework::AppHandle&) -> util::Result<std::optional<std::string>> {
         return util::fail(chained("No such file or directory (os error 2)", "Failed to run python"));
       },
       "Vantor: unknown", "Could not detect korvane-vantor version: Failed to run python"},
      {"detection task throws",
       [](const framework::AppHandle&) -> util::Result<std::optional<std::string>> {
         // The exception must not escape the refresh: it ends in the same "unknown" label as a
         // returned error, but with its own warning text.
         throw std::runtime_error("boom");
       },
       "Vantor: unknown", "Vantor version detection task failed: task panicked: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new world for each case starts with a fresh menu line, so a label left by the previous
    // case cannot pass for this one's.
    TrayWorld w;
    ASSERT_TRUE(w.build());
    w.pump();
    logging::testing::Capture cap;
    tray::detail::refresh_vantor_version_display(*w.app, c.query, w.slots.vantor_version);
    // The new text is queued for the main thread and reaches the item only when the queue is run.
    w.pump();
    EXPECT_EQ(w.backend->item_text("vantor_version"), c.text);
    std::vector<std::string> warns;
    for (const auto& r : cap.records())
      if (r.level == Level::Warn) warns.push_back(r.message);
    EXPECT_EQ(warns, c.warn ? std::vector<std::string>{*c.warn} : std::vector<std::string>{});
  }
}

TEST_F(TrayVersionTest, VantorRefreshWithoutATrayStillDetects) {
  TrayWorld w;
  tray::ItemSlot empty;
  // Copies of the query share this one counter, whichever copy is run.
  auto calls = std::make_shared<std::atomic<int>>(0);
  logging::testing::Capture cap;
  tray::detail::refresh_vantor_version_display(
      *w.app,
      [calls](const framework::AppHandle&) -> util::Result<std::optional<std::string>> {
        ++*calls;
        return util::fail("no interpreter");
      },
      empty);
  // Read without a pump in between, so the query must have finished by the time the refresh
  // returns.
  EXPECT_EQ(calls->load(), 1);
  EXPECT_TRUE(cap.contains(Level::Warn, "Could not detect korvane-vantor version: no interpreter"));
  // The refresh may read the slot but must not fill it.
  EXPECT_EQ(tray::slot_item(empty), nullptr);
}

}  // namespace
