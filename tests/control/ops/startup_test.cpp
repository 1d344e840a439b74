// Launch at login: the change and the query against a scripted login item (failures,
// exceptions, a gate to hold a change half-way), and once against the real XDG autostart
// entry in a temporary XDG_CONFIG_HOME, checked by desktop-file-validate.
#include "control/ops/startup/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "control/ops/ops_world.h"
#include "korvane/build_config.h"
#include "logging/log.h"

namespace {

namespace fs = std::filesystem;
using control::ops::startup::detail::LoginItemCalls;
using logging::Level;
using logging::testing::Capture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// A login item whose calls can be refused, can throw, or can be held at a gate.
class FakeLoginItem {
 public:
  explicit FakeLoginItem(bool enabled) : enabled_(enabled) {}

  bool fail_enable = false;
  bool fail_disable = false;
  bool fail_query = false;
  bool throw_in_query = false;

  // The next enable waits until open_gate(); reached() tells when it is waiting.
  void close_gate() {
    std::lock_guard lock(mu_);
    gate_closed_ = true;
  }
  void open_gate() {
    {
      std::lock_guard lock(mu_);
      gate_closed_ = false;
    }
    cv_.notify_all();
  }
  bool wait_reached() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return at_gate_; });
  }

  std::vector<std::string> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  bool enabled() const {
    std::lock_guard lock(mu_);
    return enabled_;
  }

  LoginItemCalls calls() {
    return LoginItemCalls{
        [this](const framework::AppHandle&) -> util::Status {
          std::unique_lock lock(mu_);
          log_.push_back("enable");
          at_gate_ = true;
          cv_.notify_all();
          cv_.wait(lock, [&] { return !gate_closed_; });
          at_gate_ = false;
          if (fail_enable) return util::fail("the session refused the entry");
          enabled_ = true;
          return {};
        },
        [this](const framework::AppHandle&) -> util::Status {
          std::lock_guard lock(mu_);
          log_.push_back("disable");
          if (fail_disable) return util::fail(util::Error("read-only file system").context("refused by the system"));
          enabled_ = false;
          return {};
        },
        [this](const framework::AppHandle&) -> util::Result<bool> {
          std::lock_guard lock(mu_);
          log_.push_back("query");
          if (throw_in_query) throw std::runtime_error("the query blew up");
          if (fail_query) return util::fail("cannot read the login item");
          return enabled_;
        },
    };
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool enabled_;
  bool gate_closed_ = false;
  bool at_gate_ = false;
  std::vector<std::string> log_;
};

// A temporary HOME with the settings file and an application state (no backend runs).
class StartupWorld {
 public:
  explicit StartupWorld(bool launch_at_startup) {
    settings::Settings s;
    s.launch_at_startup = launch_at_startup;
    opstest::WorldOptions o;
    o.settings = s;
    o.python_tree = false;
    world.emplace(o);
  }
  std::optional<opstest::OpsWorld> world;
  opstest::OpsWorld& operator*() { return *world; }
  opstest::OpsWorld* operator->() { return &*world; }
};

// The startup pair's current texts, when the radio slots are ours.
std::optional<std::pair<std::string, std::string>> startup_pair() {
  auto* r = opstest::radios();
  if (!r) return std::nullopt;
  return std::pair{r->text("startup_enable"), r->text("startup_disable")};
}
#define EXPECT_STARTUP_PAIR(enabled)                                                                   \
  do {                                                                                                 \
    if (auto pair__ = startup_pair()) {                                                                \
      EXPECT_EQ(pair__->first, tray::STARTUP_ENABLE_ITEM.text(enabled));                               \
      EXPECT_EQ(pair__->second, tray::STARTUP_DISABLE_ITEM.text(!(enabled)));                          \
    }                                                                                                  \
  } while (0)

bool set(opstest::OpsWorld& w, bool enabled, FakeLoginItem& item) {
  return control::ops::startup::detail::set_launch_at_startup(w.app, *w.state, enabled, item.calls());
}

}  // namespace

// Enabling while the setting is already true writes nothing but still enables the item.
TEST(LaunchAtLogin, SameSettingSavesNothingButAppliesAgain) {
  StartupWorld w(true);
  (void)opstest::radios();
  fs::remove(w->settings_file());
  FakeLoginItem item(false);
  Capture cap;
  EXPECT_TRUE(set(*w, true, item));
  EXPECT_THAT(item.log(), ElementsAre("enable", "query"));
  EXPECT_FALSE(fs::exists(w->settings_file())) << "the setting did not change: no save";
  EXPECT_TRUE(cap.records().empty());
  EXPECT_STARTUP_PAIR(true);
}

// The system refuses the disable: ERROR, the setting saved as false all the same, and the
// result and the tray show what the query says (still enabled).
TEST(LaunchAtLogin, RefusedChangeReportsTheSystemsState) {
  StartupWorld w(true);
  (void)opstest::radios();
  FakeLoginItem item(true);
  item.fail_disable = true;
  Capture cap;
  EXPECT_TRUE(set(*w, false, item));
  EXPECT_THAT(item.log(), ElementsAre("disable", "query"));
  EXPECT_EQ(cap.count(Level::Error, "Failed to disable autostart: refused by the system"), 1u);
  EXPECT_EQ(cap.count(Level::Error), 1u) << "only the outermost message";
  EXPECT_EQ(cap.count(Level::Warn), 0u);
  EXPECT_FALSE(cap.contains(Level::Error, "read-only file system"));
  EXPECT_FALSE(w->saved().launch_at_startup);
  EXPECT_FALSE(w->state->settings.read()->launch_at_startup);
  EXPECT_STARTUP_PAIR(true);

  item.fail_enable = true;
  Capture again;
  EXPECT_TRUE(set(*w, true, item)) << "already enabled";
  EXPECT_EQ(again.count(Level::Error, "Failed to enable autostart: the session refused the entry"), 1u);
  EXPECT_TRUE(w->saved().launch_at_startup);
}

// A failed query gives the requested value for a change and the fallback for a query,
// silently; so does a blocking task that fails (here: throws).
TEST(LaunchAtLogin, FailedQueryOrTaskGivesRequestedValueOrFallback) {
  StartupWorld w(false);
  (void)opstest::radios();
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "task throws" : "query fails");
    FakeLoginItem item(false);
    item.fail_enable = true;  // the item stays disabled ...
    item.fail_query = !throws;
    item.throw_in_query = throws;
    Capture cap;
    EXPECT_TRUE(set(*w, true, item)) << "... but the query cannot say so: the requested value";
    EXPECT_EQ(cap.count(Level::Error), 1u) << "only the failed enable";
    EXPECT_EQ(cap.count(Level::Warn), 0u);
    EXPECT_FALSE(item.enabled());
    EXPECT_STARTUP_PAIR(true);

    for (const bool fallback : {true, false})
      EXPECT_EQ(control::ops::startup::detail::startup_enabled(w->app, fallback, item.calls()), fallback);
    EXPECT_EQ(cap.count(Level::Error), 1u);
    EXPECT_EQ(cap.count(Level::Warn), 0u);
  }

  // A working query ignores the fallback.
  FakeLoginItem item(true);
  Capture cap;
  EXPECT_TRUE(control::ops::startup::detail::startup_enabled(w->app, false, item.calls()));
  FakeLoginItem off(false);
  EXPECT_FALSE(control::ops::startup::detail::startup_enabled(w->app, true, off.calls()));
  EXPECT_TRUE(cap.records().empty());
}

// Two opposite changes at once run one after the other and the later one wins; the
// query takes no lock and answers while a change is under way.
TEST(LaunchAtLogin, ConcurrentChangesRunInTurn) {
  StartupWorld w(false);
  (void)opstest::radios();
  FakeLoginItem item(false);
  item.close_gate();

  auto first = std::async(std::launch::async, [&] { return set(*w, true, item); });
  ASSERT_TRUE(item.wait_reached());
  EXPECT_TRUE(w->saved().launch_at_startup) << "the first change saved before calling the system";
  auto second = std::async(std::launch::async, [&] { return set(*w, false, item); });

  // The query does not wait for the change.
  auto query = std::async(std::launch::async,
                          [&] { return control::ops::startup::detail::startup_enabled(w->app, true, item.calls()); });
  ASSERT_EQ(query.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(query.get()) << "the state of that moment";

  std::this_thread::sleep_for(100ms);
  EXPECT_THAT(item.log(), ElementsAre("enable", "query")) << "the second change waits for the first";
  EXPECT_TRUE(w->state->settings.read()->launch_at_startup) << "... before its own save";
  item.open_gate();

  EXPECT_TRUE(first.get());
  EXPECT_FALSE(second.get());
  EXPECT_THAT(item.log(), ElementsAre("enable", "query", "query", "disable", "query"));
  EXPECT_FALSE(item.enabled());
  EXPECT_FALSE(w->saved().launch_at_startup);
  EXPECT_STARTUP_PAIR(false);
}

// Without a tray (the radio slots empty) the change still saves and applies.
TEST(LaunchAtLogin, WorksWithoutATray) {
  StartupWorld w(true);
  FakeLoginItem item(true);
  EXPECT_FALSE(set(*w, false, item));
  EXPECT_THAT(item.log(), ElementsAre("disable", "query"));
  EXPECT_FALSE(item.enabled());
  EXPECT_FALSE(w->saved().launch_at_startup);
}

// The real XDG autostart entry, for an executable whose path holds a space, a quote, "$",
// "%", a backquote and a backslash: it validates, and its Exec line starts the program
// with "--no-open-dashboard".
TEST(LaunchAtLogin, RealAutostartEntryValidatesAndStartsTheProgram) {
  if (::access("/usr/bin/desktop-file-validate", X_OK) != 0) GTEST_SKIP() << "desktop-file-validate is not installed";
  StartupWorld w(false);
  const fs::path bin = w->home() / "my apps";
  const fs::path out = w->home() / "argv.txt";
  const fs::path entry = w->home() / "config" / "autostart" / (std::string(build_config::APP_IDENTIFIER) + ".desktop");

  struct Case {
    std::string file_name;
    bool launch;  // also started through GLib's launcher (which cannot take "%" in a path)
  };
  const Case cases[] = {
      {"k\"o$r%v`ne\\desk top", false},
      {"k\"o$r`v\\ne desk", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_name);
    const fs::path exe = bin / c.file_name;
    testsupport::write_file(exe, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + out.string() + "'\n");
    fs::permissions(exe, fs::perms::owner_all);
    w->app.autostart().configure(
        framework::AutostartConfig{build_config::APP_IDENTIFIER, "Korvane Vantor", exe, {"--no-open-dashboard"}});

    EXPECT_TRUE(control::ops::startup::set_launch_at_startup(w->app, *w->state, true));
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_TRUE(control::ops::startup::startup_enabled(w->app, false));
    EXPECT_TRUE(w->saved().launch_at_startup);

    auto validated = testsupport::run_process({"desktop-file-validate", entry.string()});
    EXPECT_EQ(validated.exit_code, 0) << validated.out << validated.err;
    EXPECT_THAT(validated.out + validated.err, ::testing::Not(::testing::HasSubstr("error")));
    const std::string text = testsupport::read_file(entry);
    EXPECT_THAT(text, ::testing::HasSubstr(" --no-open-dashboard\n"));

    if (c.launch && ::access("/usr/bin/gio", X_OK) == 0) {
      fs::remove(out);
      auto launched = testsupport::run_process({"/usr/bin/gio", "launch", entry.string()});
      EXPECT_EQ(launched.exit_code, 0) << launched.err;
      ASSERT_TRUE(opstest::wait_until([&] { return fs::exists(out) && !testsupport::read_file(out).empty(); }));
      opstest::wait_until([&] { return testsupport::read_file(out).ends_with("--no-open-dashboard\n"); }, 2s);
      EXPECT_EQ(testsupport::read_file(out), exe.string() + "\n--no-open-dashboard\n");
    }

    EXPECT_FALSE(control::ops::startup::set_launch_at_startup(w->app, *w->state, false));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(control::ops::startup::startup_enabled(w->app, true));
    EXPECT_FALSE(w->saved().launch_at_startup);
  }
}
