// Where the notification of a refused start goes: the headless journal when the backend is
// forced headless, the desktop only when a session bus is there (none is ever started for
// it), else nowhere.
#include "framework/start_refusal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/test_support.h"

namespace {

using Route = framework::RefusalNoticeRoute;
using testsupport::ScopedEnv;
using testsupport::TempDir;

TEST(RefusalNoticeRoute, JournalWhenForcedHeadlessDesktopOnlyWithASessionBus) {
  TempDir dir;
  const std::string with_bus = (dir / "with-bus").string();
  const std::string without_bus = (dir / "without-bus").string();
  testsupport::write_file(dir / "with-bus" / "bus", "");  // what is there counts, whatever it is
  std::filesystem::create_directories(without_bus);
  const std::string journal = (dir / "journal.jsonl").string();
  struct Case {
    const char* name;
    std::optional<std::string> ui, journal, bus_address, runtime_dir;
    Route::Kind kind;
  };
  const Case cases[] = {
      {"headless with a journal", "headless", journal, "unix:path=/x", with_bus, Route::Kind::Journal},
      {"headless without a journal", "headless", std::nullopt, "unix:path=/x", with_bus, Route::Kind::None},
      {"headless with an empty journal name", "headless", "", std::nullopt, std::nullopt, Route::Kind::None},
      {"a bus address", std::nullopt, journal, "unix:path=/x", without_bus, Route::Kind::Desktop},
      {"gtk asked for, a bus address", "gtk", std::nullopt, "unix:path=/x", std::nullopt, Route::Kind::Desktop},
      {"the runtime directory's bus", std::nullopt, std::nullopt, std::nullopt, with_bus, Route::Kind::Desktop},
      {"an empty address and the runtime directory's bus", std::nullopt, std::nullopt, "", with_bus,
       Route::Kind::Desktop},
      // A bus would have to be started (autolaunch): never for this.
      {"no address, no bus in the runtime directory", std::nullopt, std::nullopt, std::nullopt, without_bus,
       Route::Kind::None},
      {"no address, no runtime directory", "gtk", journal, std::nullopt, std::nullopt, Route::Kind::None},
      {"an empty address", std::nullopt, std::nullopt, "", without_bus, Route::Kind::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv ui("KORVANE_DESKTOP_UI", c.ui);
    ScopedEnv journal_env("KORVANE_DESKTOP_HEADLESS_JOURNAL", c.journal);
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", c.bus_address);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime_dir);
    const Route route = framework::refusal_notice_route();
    EXPECT_EQ(route.kind, c.kind);
    if (route.kind == Route::Kind::Journal) {
      EXPECT_EQ(route.journal, journal);
    }
    if (route.kind == Route::Kind::None) {
      EXPECT_FALSE(route.why_none.empty());
    }
  }
}

}  // namespace
