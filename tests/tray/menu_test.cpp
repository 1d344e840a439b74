// The tray menu on the headless backend: the tree, the slots, the radio records.
#include "tray/menu.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "framework/headless.h"
#include "logging/log.h"
#include "support/test_support.h"
#include "tray/items.h"
#include "tray/tray_world.h"

namespace {

namespace fs = std::filesystem;
using framework::InjectedFailure;
using logging::Level;
using traytest::TrayWorld;
using traytest::WorldOptions;

// The fixture only guards the language: a skip in SetUp keeps the test body from running. The
// German test at the end uses plain TEST instead, because this check would skip it in its child
// process.
class TrayMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!traytest::english()) GTEST_SKIP() << "the expected texts are the English catalogue's";
  }
};

TEST_F(TrayMenuTest, FreshStartBuildsTheWholeTreeAndFillsTheSlots) {
  TrayWorld w;  // default settings: port 6052, stable channel and backend, no core tool version known
  auto menu = w.build();
  ASSERT_TRUE(menu) << menu.error().chain();
  EXPECT_EQ(w.refresh_runs(1), 1);

  auto menus = w.entries("menu");
  ASSERT_EQ(menus.size(), 1u);
  // Each line reads id|text|enabled, with 1 for enabled and 0 for disabled; children of a submenu
  // are indented by two spaces and separators show as dashes. In each radio group the filled
  // circle marks the chosen item and the hollow one the others.
  const std::vector<std::string> expected = {
      "open_dashboard|Open Dashboard|1",
      "---",
      "status|Status: Starting...|0",
      "app_version|Desktop: 1.1.3|0",
      "version|Korvane: unknown|0",
      "vantor_version|Vantor: detecting\u2026|0",
      "port|Port: 6052|0",
      "---",
      "backend|Backend|1",
      "  backend_vantor_stable|\u25CF Korvane Vantor (stable)|1",
      "  backend_vantor_beta|\u25CB Korvane Vantor (beta)|1",
      "release_channel|Release Channel|1",
      "  channel_stable|\u25CF Stable|1",
      "  channel_beta|\u25CB Beta|1",
      "  channel_dev|\u25CB Dev|1",
      "startup|Startup|1",
      "  startup_enable|\u25CB Launch at Login|1",  // no login item: the system says disabled
      "  startup_disable|\u25CF Don't Launch at Login|1",
      "check_updates|Check for Updates|1",
      "---",
      "view_logs|View Logs|1",
      "open_config|Open Config Folder|1",
      "restart|Restart Dashboard|1",
      "---",
      "quit|Quit Korvane|1",
  };
  EXPECT_EQ(traytest::menu_lines(menus[0]), expected);

  // Every slot holds the item of its id, and re-labels through it reach the menu.
  for (const auto& [slot, id] : w.slots.all()) {
    auto item = tray::slot_item(*slot);
    ASSERT_NE(item, nullptr) << id;
    EXPECT_EQ(item->id(), id);
  }
  // These are the two ways to re-label. set_slot_text writes the text as given, while a radio
  // record's refresh takes only whether it is chosen and puts the marker in front of its own
  // label. Both are queued, so the pump has to come before the texts are read back.
  tray::set_slot_text(w.slots.status, "Status: Running");
  w.slots.channel_dev.refresh(true);
  w.pump();
  EXPECT_EQ(w.backend->item_text("status"), "Status: Running");
  EXPECT_EQ(w.backend->item_text("channel_dev"), "\u25CF Dev");
  EXPECT_TRUE(w.backend->has_menu_handler());
}

TEST_F(TrayMenuTest, OnlyTheActionAndRadioItemsReachTheHandler) {
  TrayWorld w;
  auto menu = w.build();
  ASSERT_TRUE(menu) << menu.error().chain();

  // The tray menu must be attached for clicks to count, as the icon does.
  auto tray = w.backend->create_tray("main", framework::Image{1, 1, {0, 0, 0, 255}}, true, "t");
  ASSERT_TRUE(tray);
  ASSERT_TRUE((*tray)->set_menu(*menu));

  // Disabled lines and submenu headers never reach the handler; one harmless action
  // (View Logs: the logs folder is opened) shows that clicks do.
  const std::vector<std::string> inert = {"status", "app_version", "version", "vantor_version",
                                          "port",   "backend",     "release_channel", "startup"};
  // The inert ids are clicked first and the working one last. Had any of them triggered an open, a
  // dialog or a notification, the journal counts at the end would be off.
  for (const auto& id : inert) w.backend->click(id);
  w.backend->click("view_logs");
  w.pump();
  // The folder may be opened after the pump has returned, so this polls for up to 200 * 10 ms = 2
  // seconds and leaves at the first entry. If none arrives, the loop just ends and the count below
  // reports the failure.
  for (int i = 0; i < 200 && w.backend->journal_of("open").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(w.backend->journal_of("open").size(), 1u);
  EXPECT_TRUE(w.backend->journal_of("dialog").empty());
  EXPECT_TRUE(w.backend->journal_of("notify").empty());
}

// The first texts for other inputs, straight from the tree.
TEST_F(TrayMenuTest, FirstTextsFollowTheInputs) {
  using tray::detail::MenuInputs;
  // The change is a plain function pointer, so the lambdas in the table cannot capture anything.
  // The texts list only the ids a case affects; other entries of the tree are not checked.
  struct Case {
    const char* what;
    void (*change)(MenuInputs&);
    std::vector<std::pair<std::string, std::string>> texts;
  };
  const Case cases[] = {
      {"backend marked running", [](MenuInputs& in) { in.running = true; }, {{"status", "Status: Running"}}},
      {"core tool version known",
       [](MenuInputs& in) { in.korvane_version = "2025.4.1"; },
       {{"version", "Korvane: 2025.4.1"}}},
      {"release channel dev",
       [](MenuInputs& in) { in.release_channel = settings::ReleaseChannel::Dev; },
       {{"channel_stable", "\u25CB Stable"}, {"channel_beta", "\u25CB Beta"}, {"channel_dev", "\u25CF Dev"}}},
      {"release channel beta",
       [](MenuInputs& in) { in.release_channel = settings::ReleaseChannel::Beta; },
       {{"channel_stable", "\u25CB Stable"}, {"channel_beta", "\u25CF Beta"}, {"channel_dev", "\u25CB Dev"}}},
      {"backend vantor_beta",
       [](MenuInputs& in) { in.backend = settings::Backend::VantorBeta; },
       {{"backend_vantor_stable", "\u25CB Korvane Vantor (stable)"},
        {"backend_vantor_beta", "\u25CF Korvane Vantor (beta)"}}},
      {"login item enabled",
       [](MenuInputs& in) { in.startup_enabled = true; },
       {{"startup_enable", "\u25CF Launch at Login"}, {"startup_disable", "\u25CB Don't Launch at Login"}}},
      {"other port and version",
       [](MenuInputs& in) {
         in.port = 8080;
         in.app_version = "2.0.0-beta.1";
       },
       {{"port", "Port: 8080"}, {"app_version", "Desktop: 2.0.0-beta.1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MenuInputs in;
    in.app_version = "1.1.3";
    in.port = 6052;
    c.change(in);
    // Fresh slots for each case matter: a radio record whose slot is filled also re-labels its
    // stored item while the tree is made. With empty slots the tree depends on the inputs alone,
    // and no backend is needed.
    traytest::OwnSlots slots;
    auto tree = tray::detail::menu_tree(in, slots.refs());
    ASSERT_TRUE(tree) << tree.error().chain();
    for (const auto& [id, text] : c.texts) {
      const framework::MenuEntry* found = nullptr;
      // The search covers the top level and one level of children, which is as deep as this menu
      // goes. The pointer refers into the tree, so it is valid only while the tree lives.
      for (const auto& e : *tree) {
        if (e.id == id) found = &e;
        for (const auto& child : e.children)
          if (child.id == id) found = &child;
      }
      ASSERT_NE(found, nullptr) << id;
      EXPECT_EQ(found->text, text) << id;
    }
  }
}

// The login item decides the startup group; the setting only when it cannot be asked.
TEST_F(TrayMenuTest, StartupGroupFollowsTheSystemThenTheSetting) {
  struct Case {
    const char* what;
    bool setting;
    enum { Enabled, Absent, Unreadable } login_item;
    bool enable_chosen;
  };
  // In the first two cases the setting contradicts the system and the system wins. In the last two
  // the system gives no answer, and the chosen item follows the setting. An implementation that
  // looked at only one source would fail at least one pair.
  const Case cases[] = {
      {"system enabled, setting off", false, Case::Enabled, true},
      {"system disabled, setting on", true, Case::Absent, false},
      {"query fails, setting on", true, Case::Unreadable, true},
      {"query fails, setting off", false, Case::Unreadable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorldOptions o;
    o.settings.launch_at_startup = c.setting;
    TrayWorld w(o);
    auto entry = w.app->autostart().entry_path();
    ASSERT_TRUE(entry);
    // The Absent case needs no step of its own, because a new world starts without a login item.
    if (c.login_item == Case::Enabled) {
      ASSERT_TRUE(w.app->autostart().enable());
    }
    if (c.login_item == Case::Unreadable) fs::create_directories(*entry);  // reading a directory fails
    // This confirms that the setup took effect. An absent item still gives an answer, namely
    // disabled; only the unreadable one gives none. Without the check, the last two cases could
    // pass without touching the fallback.
    ASSERT_EQ(w.app->autostart().is_enabled().has_value(), c.login_item != Case::Unreadable);

    logging::testing::Capture cap;
    auto menu = w.build();
    ASSERT_TRUE(menu) << menu.error().chain();
    EXPECT_EQ(w.backend->item_text("startup_enable"),
              std::string(c.enable_chosen ? "\u25CF " : "\u25CB ") + "Launch at Login");
    EXPECT_EQ(w.backend->item_text("startup_disable"),
              std::string(c.enable_chosen ? "\u25CB " : "\u25CF ") + "Don't Launch at Login");
    EXPECT_EQ(cap.count(Level::Warn), 0u) << "a failed query is silent";
    EXPECT_EQ(cap.count(Level::Error), 0u);
  }
}

TEST_F(TrayMenuTest, FailedBuildLeavesNoMenuNoHandlerAndEmptySlots) {
  TrayWorld w;
  // The refused item sits in the middle of the tree, after entries such as status. That all slots
  // are still empty afterwards shows that they are not filled one by one as the entries are made,
  // but only when the build succeeds.
  w.backend->inject(InjectedFailure{InjectedFailure::Op::BuildMenu, "channel_beta", false});
  auto menu = w.build();
  ASSERT_FALSE(menu);
  EXPECT_EQ(menu.error().message(), "failed to build menu item channel_beta (injected failure of build_menu)");
  EXPECT_TRUE(w.entries("menu").empty());
  EXPECT_FALSE(w.backend->has_menu_handler());
  for (const auto& [slot, id] : w.slots.all()) EXPECT_EQ(tray::slot_item(*slot), nullptr) << id;
  EXPECT_EQ(w.refresh_runs(1), 1) << "the backend version refresh runs anyway";

  // Re-labels of the empty slots do nothing and log nothing.
  logging::testing::Capture cap;
  tray::set_slot_text(w.slots.status, "x");
  w.slots.channel_beta.refresh(true);
  w.pump();
  EXPECT_TRUE(w.entries("label").empty());
  EXPECT_TRUE(cap.records().empty());
}

// A second build (the program makes only one) reuses the radio records' items: they are
// re-labelled and enabled again; a refused re-label fails the build.
TEST_F(TrayMenuTest, SecondBuildRelabelsTheStoredRadioItems) {
  TrayWorld w;
  ASSERT_TRUE(w.build());
  // The item pointers are kept to compare identity later: equal ids would not reveal that the
  // second build had swapped in new items.
  auto first_status = tray::slot_item(w.slots.status);
  auto first_beta = tray::slot_item(w.slots.channel_beta.slot);
  // The item is disabled on purpose, so that enabling it again in the second build is a real
  // change and not a repeat of the state it already had.
  ASSERT_TRUE(first_beta->set_enabled(false));
  w.pump();

  w.state->settings.write()->release_channel = settings::ReleaseChannel::Beta;
  ASSERT_TRUE(w.build());
  w.pump();
  // A filled slot keeps its first item even though the second build makes another menu. The new
  // choice therefore reaches the stored item as a re-label, not through a new handle.
  EXPECT_EQ(tray::slot_item(w.slots.status), first_status);
  EXPECT_EQ(tray::slot_item(w.slots.channel_beta.slot), first_beta);
  // The journal also holds earlier entries, among them the disabling above, so the loops look for
  // one matching entry rather than at the last. The text must carry the filled circle, which only
  // the changed setting can have produced.
  bool relabelled = false, reenabled = false;
  for (const auto& e : w.entries("label"))
    relabelled |= e.find("id")->as_string() == "channel_beta" && e.find("text")->as_string() == "\u25CF Beta";
  for (const auto& e : w.entries("enabled"))
    reenabled |= e.find("id")->as_string() == "channel_beta" && e.find("enabled")->as_bool();
  EXPECT_TRUE(relabelled);
  EXPECT_TRUE(reenabled);

  // This item already exists from the first build, so the third build has to re-label it and runs
  // into the refusal. The menu count staying at 2 shows that the build gives up before making
  // another menu.
  w.backend->inject(InjectedFailure{InjectedFailure::Op::SetText, "backend_vantor_beta", false});
  auto third = w.build();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(),
            "failed to set the text of menu item backend_vantor_beta (injected failure of set_text)");
  EXPECT_EQ(w.entries("menu").size(), 2u);
}

TEST_F(TrayMenuTest, BuildNeedsABackendAndTheMainThread) {
  TrayWorld w;
  // The result starts as a failure with its own text, so an assignment that never happened would
  // show up as the wrong message. The join has to come before the read, since the other thread
  // writes this variable.
  util::Result<std::shared_ptr<framework::Menu>> off_main = util::fail("not run");
  std::thread([&] { off_main = w.build(); }).join();
  ASSERT_FALSE(off_main);
  EXPECT_EQ(off_main.error().message(), "menus can only be built on the main thread");
  EXPECT_FALSE(w.backend->has_menu_handler());

  // A handle without a backend is refused before the version refresh starts, while the build off
  // the main thread is refused after it. That is why the two failed builds together account for
  // one refresh.
  auto bare = framework::AppHandle::create(fwtest::context());
  auto none = tray::detail::build_tray_menu(bare, w.state, w.slots.refs(), w.counting_refresh());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no desktop backend is attached yet");
  EXPECT_EQ(w.refresh_runs(1), 1) << "only the build that reached the menu started a refresh";
}

// --- radio records ---------------------------------------------------------------------

// A menu with one radio item "channel_beta" (disabled, so set_enabled shows) whose handle
// fills `record`'s slot.
std::shared_ptr<framework::Menu> one_item_menu(TrayWorld& w, tray::RadioItem& record) {
  // ASSERT macros return without a value and so cannot be used in a function that returns one;
  // hence the EXPECT here. Both callers drop the returned menu, and the item is still reached
  // through the slot and the backend afterwards.
  auto menu = w.backend->build_menu({framework::MenuEntry::item("channel_beta", "old", false)});
  EXPECT_TRUE(menu);
  EXPECT_TRUE(tray::fill_slot(record.slot, (*menu)->item("channel_beta")));
  return *menu;
}

TEST_F(TrayMenuTest, RadioBuildOnAFilledSlotRelabelsAndEnablesTheStoredItem) {
  TrayWorld w;
  tray::RadioItem record{[] { return std::string("Beta"); }, {}};
  one_item_menu(w, record);

  // With a filled slot, build does two things: it returns the entry for the new tree, and it
  // queues the text and the enabling for the stored item. The returned entry is enabled even
  // though the item was made disabled.
  auto entry = record.build("channel_beta", true);
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, framework::MenuEntry::item("channel_beta", "\u25CF Beta", true));
  w.pump();
  EXPECT_EQ(w.backend->item_text("channel_beta"), "\u25CF Beta");
  EXPECT_EQ(w.backend->item_enabled("channel_beta"), true);

  // An empty slot only gives the entry; nothing is touched.
  tray::RadioItem fresh{[] { return std::string("Dev"); }, {}};
  auto dev = fresh.build("channel_dev", false);
  ASSERT_TRUE(dev);
  EXPECT_EQ(*dev, framework::MenuEntry::item("channel_dev", "\u25CB Dev", true));
  // Building an entry does not fill the slot. That is a separate step, possible only once a menu
  // has been made and can hand out the item.
  EXPECT_EQ(tray::slot_item(fresh.slot), nullptr);
}

TEST_F(TrayMenuTest, RadioRefreshOfAnEmptySlotComputesAndLogsNothing) {
  int label_calls = 0;
  // The label is a function that is called when a text is needed, not a stored string, so counting
  // its calls shows whether a refresh did any work. No backend exists in this test, so an empty
  // slot must end the refresh before one is needed.
  tray::RadioItem record{[&] {
                           ++label_calls;
                           return std::string("Beta");
                         },
                         {}};
  logging::testing::Capture cap;
  record.refresh(true);
  record.refresh(false);
  EXPECT_EQ(label_calls, 0);
  EXPECT_TRUE(cap.records().empty());
}

TEST_F(TrayMenuTest, RadioRefreshThatIsRefusedLogsOneWarnWithThePlainLabel) {
  // The last field of the injected failure selects how it shows: false returns an error, true
  // throws. Refresh must handle both alike, since its callers get neither a result nor an
  // exception.
  for (bool panic : {false, true}) {
    SCOPED_TRACE(panic ? "the change throws" : "the change fails");
    TrayWorld w;
    // Only the label function is taken from the process-wide record. The slot is a new, empty one,
    // so the test neither depends on nor changes what other tests left in the shared slot.
    tray::RadioItem record{tray::CHANNEL_BETA_ITEM.label, {}};
    one_item_menu(w, record);
    w.backend->inject(InjectedFailure{InjectedFailure::Op::SetText, "channel_beta", panic});

    logging::testing::Capture cap;
    EXPECT_NO_THROW(record.refresh(true));
    auto records = cap.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Warn);
    // The log line names the item by its plain label, without the circle, although the refused
    // text was the one with the marker.
    EXPECT_EQ(records[0].message,
              "Failed to update tray menu item 'Beta': failed to set the text of menu item channel_beta "
              "(injected failure of set_text)");
    w.pump();
    EXPECT_EQ(w.backend->item_text("channel_beta"), "old");
  }
}

// The other writers of the slots ignore a refused change without a log line.
TEST_F(TrayMenuTest, SlotTextChangesThatFailAreIgnoredSilently) {
  for (bool panic : {false, true}) {
    SCOPED_TRACE(panic ? "the change throws" : "the change fails");
    TrayWorld w;
    ASSERT_TRUE(w.build());
    w.pump();
    // The failure is injected only after the build and the pump, so it hits the re-label under
    // test and not the making of the menu.
    w.backend->inject(InjectedFailure{InjectedFailure::Op::SetText, "status", panic});
    logging::testing::Capture cap;
    EXPECT_NO_THROW(tray::set_slot_text(w.slots.status, "Status: Stopped"));
    w.pump();
    EXPECT_TRUE(cap.records().empty());
    EXPECT_EQ(w.backend->item_text("status"), "Status: Starting...");
  }
}

// Re-labels come from any thread and never wait for the main thread: they return while
// it is busy, and the change shows once it runs its queue.
TEST_F(TrayMenuTest, RelabelsFromOtherThreadsWhileTheMainThreadIsBusy) {
  TrayWorld w;
  ASSERT_TRUE(w.build());
  w.pump();
  // The main thread is busy because it sits in join and does not run its queue. If any of these
  // calls waited for the main thread, neither side could go on and the test would hang.
  std::thread([&] {
    // Moving the mark within a group takes one refresh per record: false gives the old choice its
    // hollow circle and true gives the new one the filled circle.
    w.slots.channel_stable.refresh(false);
    w.slots.channel_dev.refresh(true);
    tray::set_slot_text(w.slots.vantor_version, "Vantor: 0.9.2");
  }).join();
  EXPECT_EQ(w.backend->item_text("channel_dev"), "\u25CB Dev");  // not shown yet
  w.pump();
  EXPECT_EQ(w.backend->item_text("channel_stable"), "\u25CB Stable");
  EXPECT_EQ(w.backend->item_text("channel_dev"), "\u25CF Dev");
  EXPECT_EQ(w.backend->item_text("vantor_version"), "Vantor: 0.9.2");
}

// The language comes from the environment once per process, so this runs the test binary
// again with KORVANE_DESKTOP_LANGUAGE=de.
TEST(TrayMenuLanguage, GermanKeepsTheFixedLabelsAndMarkers) {
  // The variable tells the two roles apart. The parent finds it unset, starts the child and
  // returns; the child finds it set and goes on to the real checks. Without it, each run would
  // start another.
  if (std::getenv("KORVANE_TRAY_TEST_IN_CHILD") == nullptr) {
    auto env = testsupport::current_env();
    env["KORVANE_TRAY_TEST_IN_CHILD"] = "1";
    env["KORVANE_DESKTOP_LANGUAGE"] = "de";
    testsupport::ProcessOptions o;
    o.env = env;
    // The link /proc/self/exe leads to the running test binary, whatever its path or the current
    // directory, which ties this test to Linux. The filter must repeat this test's full name, so
    // it has to change along with any renaming.
    auto r = testsupport::run_process({fs::read_symlink("/proc/self/exe").string(),
                                       "--gtest_filter=TrayMenuLanguage.GermanKeepsTheFixedLabelsAndMarkers"},
                                      o);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The exit code alone is not enough: a filter that matches no test also ends with 0. The
    // summary line proves that the one test ran and passed.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }

  WorldOptions o;
  // The choices differ from the defaults in all three radio groups, so the expected marks show
  // that the circles follow the state and not the language.
  o.settings.release_channel = settings::ReleaseChannel::Dev;
  o.settings.backend = settings::Backend::VantorBeta;
  TrayWorld w(o);
  ASSERT_TRUE(w.app->autostart().enable());
  ASSERT_TRUE(w.build());
  auto lines = traytest::menu_lines(w.entries("menu").at(0));
  const std::vector<std::string> expected = {
      "open_dashboard|Dashboard \u00F6ffnen|1",
      "---",
      "status|Status: Wird gestartet...|0",
      "app_version|Desktop: 1.1.3|0",
      "version|Korvane: unbekannt|0",
      "vantor_version|Vantor: wird ermittelt\u2026|0",
      "port|Port: 6052|0",
      "---",
      "backend|Backend|1",
      "  backend_vantor_stable|\u25CB Korvane Vantor (stable)|1",
      "  backend_vantor_beta|\u25CF Korvane Vantor (beta)|1",
      "release_channel|Release-Kanal|1",
      "  channel_stable|\u25CB Stable|1",
      "  channel_beta|\u25CB Beta|1",
      "  channel_dev|\u25CF Dev|1",
      "startup|Autostart|1",
      "  startup_enable|\u25CF Bei Anmeldung starten|1",
      "  startup_disable|\u25CB Nicht bei Anmeldung starten|1",
      "check_updates|Nach Updates suchen|1",
      "---",
      "view_logs|Protokolle anzeigen|1",
      "open_config|Konfigurationsordner \u00F6ffnen|1",
      "restart|Dashboard neu starten|1",
      "---",
      "quit|Korvane beenden|1",
  };
  EXPECT_EQ(lines, expected);

  // A refresh looks the startup label up afresh, in the same language.
  w.slots.startup_enable.refresh(false);
  w.pump();
  EXPECT_EQ(w.backend->item_text("startup_enable"), "\u25CB Bei Anmeldung starten");
}

}  // namespace
