// The tray's menu actions on the headless backend, with fake operations and scripted
// dialog answers.
#include "tray/events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/headless.h"
#include "logging/log.h"
#include "runtime/runtime.h"
#include "tray/tray_world.h"
#include "tray/version.h"
#include "util/text.h"

namespace {

using control::ops::UpdateGuard;
using control::ops::switch_::SwitchOutcome;
using framework::DialogAnswer;
using framework::InjectedFailure;
using logging::Level;
using traytest::TrayWorld;
using tray::events::detail::Actions;

// The log target that lines() filters on, so lines captured under other targets cannot upset the
// exact comparisons in the tests.
constexpr std::string_view TARGET = "korvane_desktop::tray::events";

// What the fake operations were asked to do, and whether the guard was held meanwhile.
struct Calls {
  // Guards list and the flag below, since the fakes may be called from a task while the test's own
  // thread reads the record.
  std::mutex mu;
  std::vector<std::string> list;
  // Starts true and can only be cleared, also across take(), so one check at the end of a test
  // covers each call made through add(). It says nothing when no such call was made.
  bool guard_held_in_every_call = true;
  // Used by the fakes for restart and the two switches, the actions that must run with the update
  // guard held. The flag is read at the moment of the call, because the guard is free again by the
  // time click() returns.
  void add(const AppState& state, std::string what) {
    std::lock_guard lock(mu);
    guard_held_in_every_call &= state.update_in_progress->load();
    list.push_back(std::move(what));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    // Returns the calls since the last take() and leaves an empty list, so each round of a table
    // test sees only its own calls.
    return std::exchange(list, {});
  }
};

// Joins a headless tray world, a log capture and an Actions set whose functions record into calls.
// A test sets restart_result, outcome or throw_in_switch, queues dialog answers, then clicks an id
// and compares what was recorded. Answers have to be queued before the click, because click()
// returns only after the started task has ended.
class TrayEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!traytest::english()) GTEST_SKIP() << "the expected texts are the English catalogue's";
    ASSERT_TRUE(w.build());
    w.refresh_runs(1);
    // Drains whatever building and refreshing the tray started, so the first click of a test
    // begins with an idle runtime and no queued re-labels.
    settle();
    // The fakes own a reference to the record through c, but reach the scripted results through
    // this. They read those at call time, so a test may change them after SetUp.
    actions.restart = [c = calls, this](const AppState& s, const UpdateGuard&, const control::ops::Progress& p) {
      // An empty progress callback gives a different entry, which makes each test that expects
      // plain "restart" also check that a callback was passed.
      c->add(s, p ? "restart" : "restart without a callback");
      return restart_result;
    };
    actions.switch_channel = [c = calls, this](const framework::AppHandle&, AppState& s, const UpdateGuard&,
                                               const control::ops::Progress&, settings::ReleaseChannel ch) {
      c->add(s, "channel " + std::string(settings::display_name(ch)));
      // Thrown after the call is recorded, so the record shows that the switch was reached even
      // when it fails this way.
      if (throw_in_switch) throw std::runtime_error("switch exploded");
      return outcome;
    };
    actions.switch_backend = [c = calls, this](const framework::AppHandle&, AppState& s, const UpdateGuard&,
                                               const control::ops::Progress&, settings::Backend b) {
      c->add(s, "backend " + settings::to_string(b));
      return outcome;
    };
    // Writes to the list directly instead of through add(): this action runs without the guard,
    // and add() would clear guard_held_in_every_call when DispatchTable clicks it with the guard
    // free.
    actions.set_startup = [c = calls](const framework::AppHandle&, AppState& s, bool on) {
      std::lock_guard lock(c->mu);
      c->list.push_back(on ? "startup on" : "startup off");
      (void)s;
      return on;
    };
    // Also bypasses add(), so whether the guard is held during an update check is left out of the
    // record.
    actions.check_updates = [c = calls](const framework::AppHandle&, const std::shared_ptr<AppState>&) {
      std::lock_guard lock(c->mu);
      c->list.push_back("check_updates");
    };
    // Only records the exit code; the test process goes on, which lets a test look at the state
    // Quit leaves behind.
    actions.exit = [c = calls](const framework::AppHandle&, int code) {
      std::lock_guard lock(c->mu);
      c->list.push_back("exit " + std::to_string(code));
    };
    // The actions get pointers to the world's own menu slots, not copies. A re-label made after a
    // cancelled switch therefore shows up in item_text() on the headless backend.
    actions.channel_stable = &w.slots.channel_stable;
    actions.channel_beta = &w.slots.channel_beta;
    actions.channel_dev = &w.slots.channel_dev;
    actions.backend_vantor_stable = &w.slots.backend_vantor_stable;
    actions.backend_vantor_beta = &w.slots.backend_vantor_beta;
  }

  // Clicks and waits for the task it may have started; then runs the queued re-labels.
  void click(const std::string& id) {
    tray::events::detail::handle_menu_event(*w.app, w.state, id, actions);
    settle();
  }
  // The order matters: a finishing task may queue re-labels, so the runtime must be idle before
  // the queue is pumped. Pumping first would leave those labels stale. A failed ASSERT here
  // returns from settle() only, and the calling test carries on with the failure recorded.
  void settle() {
    ASSERT_TRUE(runtime::wait_idle(std::chrono::seconds(10)));
    w.pump();
  }

  // This module's log lines as "LEVEL message".
  std::vector<std::string> lines() const { return cap.lines(TARGET); }
  // The dialogs shown so far as "kind|title|text".
  std::vector<std::string> dialogs() const {
    // Built from the world's whole history, which grows over a test. Tests with several rounds
    // remember the size beforehand and compare only what came after it.
    std::vector<std::string> out;
    for (const auto& d : w.entries("dialog"))
      out.push_back(d.find("kind")->as_string() + "|" + d.find("title")->as_string() + "|" +
                    d.find("text")->as_string());
    return out;
  }
  // Reads the flag without taking the guard, so the check does not disturb the state it looks at.
  bool guard_free() const { return !w.state->update_in_progress->load(); }

  // Declared before actions, which holds pointers into w.slots, so the slots are destroyed after
  // the pointers to them.
  TrayWorld w;
  logging::testing::Capture cap;
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  Actions actions;
  util::Result<bool> restart_result = true;
  // Unchanged by default: a confirmed switch then ends without a notice, and a test needs to queue
  // only the answer for the confirmation.
  SwitchOutcome outcome{SwitchOutcome::Unchanged{}};
  bool throw_in_switch = false;
};

// Every id of the table reaches its action; any other id, and the ids of the disabled
// lines and submenus, do nothing. Quit last: it keeps the guard.
TEST_F(TrayEventsTest, DispatchTable) {
  // The expected folders come from the same daemon object the tray uses, so the table holds no
  // fixed paths.
  const std::string logs = w.state->daemon.logs_dir().string();
  const std::string config = w.state->daemon.config_dir().string();
  // One click: the id, the calls it must record and the URIs it must open. Both lists are compared
  // exactly, so an empty one means that nothing of that kind may happen.
  struct Case {
    std::string id;
    std::vector<std::string> calls;
    std::vector<std::string> opened;
  };
  const std::vector<Case> cases = {
      {"status", {}, {}},
      {"port", {}, {}},
      {"app_version", {}, {}},
      {"version", {}, {}},
      {"release_channel", {}, {}},
      {"backend", {}, {}},
      {"startup", {}, {}},
      {"", {}, {}},
      {"Quit", {}, {}},
      {"restart ", {}, {}},
      {"check_updates", {"check_updates"}, {}},
      {"open_dashboard", {}, {dashboard::dashboard_url(6052)}},
      {"view_logs", {}, {logs}},
      {"open_config", {}, {config}},
      {"restart", {"restart"}, {}},
      {"startup_enable", {"startup on"}, {}},
      {"startup_disable", {"startup off"}, {}},
      {"channel_stable", {}, {}},  // the current channel: nothing to do
      {"channel_beta", {"channel Beta"}, {}},
      {"channel_dev", {"channel Dev"}, {}},
      {"backend_vantor_stable", {}, {}},
      {"backend_vantor_beta", {"backend Korvane Vantor (beta)"}, {}},
      {"quit", {"exit 0"}, {}},
  };
  // The rows share one world, so each guarded row also checks the one before it: "channel_dev"
  // reaches its fake only if "channel_beta" gave the guard back.
  for (const auto& c : cases) {
    SCOPED_TRACE("id " + util::quoted(c.id));
    const size_t opens_before = w.entries("open").size();
    // The switches ask first (and then end with no notice: the fakes say unchanged).
    const bool asks = !c.calls.empty() && (c.calls[0].rfind("channel", 0) == 0 || c.calls[0].rfind("backend", 0) == 0);
    if (asks) w.backend->push_answer(DialogAnswer::Ok);
    click(c.id);
    EXPECT_EQ(calls->take(), c.calls);
    std::vector<std::string> opened;
    auto opens = w.entries("open");
    // Starts at the count taken before the click, so opens from earlier rows are left out.
    for (size_t i = opens_before; i < opens.size(); ++i) opened.push_back(opens[i].find("uri")->as_string());
    EXPECT_EQ(opened, c.opened);
  }
  EXPECT_TRUE(calls->guard_held_in_every_call);
}

// A held guard drops each guarded action with its exact line, shows no dialog and leaves
// the clicked radio item as it was; launch at login still works.
TEST_F(TrayEventsTest, BusyGuardRefusesTheGuardedActions) {
  // Held in a local for the whole test, so each click below meets a guard that is already taken.
  auto held = UpdateGuard::try_acquire(w.state->update_in_progress);
  ASSERT_TRUE(held);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"quit", "INFO Update/switch already in progress; ignoring Quit"},
      {"restart", "INFO Update/switch already in progress; ignoring restart"},
      {"channel_beta", "INFO Update/switch already in progress; ignoring channel switch"},
      {"channel_dev", "INFO Update/switch already in progress; ignoring channel switch"},
      {"backend_vantor_beta", "INFO Update/switch already in progress; ignoring backend switch"},
  };
  for (const auto& [id, line] : cases) {
    SCOPED_TRACE(id);
    cap.clear();
    // Queued although no dialog may appear: if one did, this Ok would let the action continue and
    // show up in calls.
    w.backend->push_answer(DialogAnswer::Ok);
    click(id);
    EXPECT_EQ(lines(), std::vector<std::string>{line});
  }
  // Checked once after the loop, since both records accumulate over all the refused clicks.
  EXPECT_TRUE(calls->take().empty());
  EXPECT_TRUE(dialogs().empty());
  // The hollow circle U+25CB marks an item that is not selected, the filled U+25CF the selected
  // one.
  EXPECT_EQ(w.backend->item_text("channel_beta"), "\u25CB Beta");
  EXPECT_EQ(w.backend->item_text("backend_vantor_beta"), "\u25CB Korvane Vantor (beta)");

  click("startup_enable");
  EXPECT_EQ(calls->take(), std::vector<std::string>{"startup on"});
  EXPECT_FALSE(guard_free());  // still the test's
}

// Quit with a free guard asks for exit 0 and never gives the guard back: a later
// request is refused, a second Quit is ignored.
TEST_F(TrayEventsTest, QuitKeepsTheGuardUntilTheProcessEnds) {
  click("quit");
  EXPECT_EQ(calls->take(), std::vector<std::string>{"exit 0"});
  EXPECT_EQ(lines(), std::vector<std::string>{"INFO Quit requested"});
  // By now click() has waited for the runtime to go idle, so the guard is held past the end of the
  // action and not just during it.
  EXPECT_FALSE(UpdateGuard::try_acquire(w.state->update_in_progress));
  // Drops the "Quit requested" line, so the comparison below sees only what the second click logs.
  cap.clear();
  click("quit");
  EXPECT_TRUE(calls->take().empty());
  EXPECT_EQ(lines(), std::vector<std::string>{"INFO Update/switch already in progress; ignoring Quit"});
}

// The channel switch: the confirmation, each outcome's notice, the guard released after
// it on every path; cancelling marks the current channel again.
TEST_F(TrayEventsTest, ChannelSwitch) {
  // The text for Dev carries an extra warning paragraph; the one for Beta, checked in the loop
  // below, ends after "and restart."
  const std::string prompt =
      "Switch Korvane from Stable to Dev channel?\n\nThis will stop the dashboard, install the appropriate version, "
      "and restart.\n\nWarning: The dev channel installs Korvane directly from GitHub and does NOT support "
      "automatic updates. You will need to manually check for updates.";
  const std::string confirm = "info|Switch Release Channel|" + prompt;

  // Cancel (with the dev item marked as a menu would after the click).
  w.slots.channel_dev.refresh(true);
  w.slots.channel_stable.refresh(false);
  w.backend->push_answer(DialogAnswer::Cancel);
  click("channel_dev");
  EXPECT_TRUE(calls->take().empty());
  EXPECT_EQ(dialogs(), std::vector<std::string>{confirm});
  auto buttons = w.entries("dialog").back().find("buttons")->as_array();
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0].as_string(), "Switch");
  EXPECT_EQ(buttons[1].as_string(), "Cancel");
  // The two refresh() calls above had moved the mark to Dev, so these labels can only be right if
  // cancelling re-labelled both items.
  EXPECT_EQ(w.backend->item_text("channel_stable"), "\u25CF Stable");
  EXPECT_EQ(w.backend->item_text("channel_dev"), "\u25CB Dev");
  EXPECT_TRUE(guard_free());

  // An outcome the fake returns and the dialogs that must follow the confirmation. The two "pip
  // said no" rows differ only in the second field of InstallFailed and expect the same notice; the
  // row with the third field set expects none.
  struct Case {
    SwitchOutcome outcome;
    std::vector<std::string> notices;
  };
  const std::vector<Case> cases = {
      {{SwitchOutcome::Unchanged{}}, {}},
      {{SwitchOutcome::Done{true}}, {"info|Channel Switched|Successfully switched to the Beta release channel."}},
      {{SwitchOutcome::StopFailed{"stuck"}}, {"error|Channel Switch Failed|Failed to stop dashboard: stuck"}},
      {{SwitchOutcome::InstallFailed{"pip said no", true}},
       {"error|Channel Switch Failed|Failed to switch channel: pip said no"}},
      {{SwitchOutcome::InstallFailed{"pip said no", false}},
       {"error|Channel Switch Failed|Failed to switch channel: pip said no"}},
      // The exit ended the install: nothing to tell.
      {{SwitchOutcome::InstallFailed{"python3 -m pip did not run to its end: the application is exiting", false, true}},
       {}},
      {{SwitchOutcome::StartFailed{"port taken"}},
       {"warning|Channel Switch Partially Complete|Switched to Beta channel, but failed to restart dashboard: port "
        "taken"}},
  };
  for (const auto& c : cases) {
    const size_t before = dialogs().size();
    outcome = c.outcome;
    w.backend->push_answer(DialogAnswer::Ok);
    // Answers are used in order: the first Ok confirms the switch, the second closes the notice.
    // It is queued only where a notice is expected, so that no answer is left over for the next
    // row.
    if (!c.notices.empty()) w.backend->push_answer(DialogAnswer::Ok);
    click("channel_beta");
    auto all = dialogs();
    // Stops the test before all[before] and the iterator range below could reach past the end.
    ASSERT_GE(all.size(), before + 1);
    // Each round still says "from Stable", even after a Done row, because the fake returns an
    // outcome without changing the current channel.
    EXPECT_EQ(all[before], "info|Switch Release Channel|Switch Korvane from Stable to Beta channel?\n\nThis will stop "
                           "the dashboard, install the appropriate version, and restart.");
    // What follows the confirmation. The cancelled switch left one dialog, so the first row has
    // before = 1 and a total of 2, an empty range. The second has before = 2 and a total of 4:
    // index 2 is the confirmation, index 3 the notice.
    EXPECT_EQ(std::vector<std::string>(all.begin() + before + 1, all.end()), c.notices);
    EXPECT_EQ(calls->take(), std::vector<std::string>{"channel Beta"});
    EXPECT_TRUE(guard_free());
    w.backend->clear_failures();
  }

  // The current channel: no dialog, no line, the guard back.
  const size_t before = dialogs().size();
  // The switches above may have logged, and the check below needs the capture to hold only this
  // click's lines.
  cap.clear();
  click("channel_stable");
  EXPECT_EQ(dialogs().size(), before);
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(guard_free());

  // A throwing switch still gives the guard back.
  throw_in_switch = true;
  w.backend->push_answer(DialogAnswer::Ok);
  click("channel_beta");
  EXPECT_TRUE(guard_free());
  // Covers the throwing call too, as the fake records before it throws.
  EXPECT_TRUE(calls->guard_held_in_every_call);
}

// The backend switch: a notification when done (ready or not), a notice on failure, a
// WARN when the notification cannot be shown; cancelling marks the current backend again.
TEST_F(TrayEventsTest, BackendSwitch) {
  w.slots.backend_vantor_beta.refresh(true);
  // Closing the dialog without choosing a button must count as a refusal, just as Cancel does in
  // the channel test.
  w.backend->push_answer(DialogAnswer::Close);
  click("backend_vantor_beta");
  EXPECT_TRUE(calls->take().empty());
  EXPECT_EQ(dialogs(), std::vector<std::string>{"info|Switch Backend|Switch to Korvane Vantor (beta)?\n\nThis will "
                                                "install the `korvane-vantor` Python package, stop the current "
                                                "backend, and restart with the new one."});
  EXPECT_EQ(w.backend->item_text("backend_vantor_beta"), "\u25CB Korvane Vantor (beta)");
  EXPECT_EQ(w.backend->item_text("backend_vantor_stable"), "\u25CF Korvane Vantor (stable)");

  // An outcome with what must become visible: a dialog, a notification, a log line. An empty
  // string means none of that kind, and line is only a prefix, as the error text follows it.
  struct Case {
    SwitchOutcome outcome;
    bool notify_fails;
    std::string notice;  // "" none
    std::string notification;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{SwitchOutcome::Unchanged{}}, false, "", "", ""},
      {{SwitchOutcome::Done{true}}, false, "", "Backend Switched|Korvane Vantor (beta) is ready.", ""},
      {{SwitchOutcome::Done{false}},
       false,
       "",
       "Backend Switched|Switched to Korvane Vantor (beta), but it didn't become ready in time. Check the logs.",
       ""},
      {{SwitchOutcome::Done{true}}, true, "", "", "WARN Failed to show backend-switch notification: "},
      {{SwitchOutcome::StopFailed{"stuck"}}, false, "error|Backend Switch Failed|Failed to stop backend: stuck", "", ""},
      {{SwitchOutcome::InstallFailed{"no wheel", true}},
       false,
       "error|Backend Switch Failed|Failed to install korvane-vantor: no wheel",
       "",
       ""},
      {{SwitchOutcome::InstallFailed{"python3 -m pip did not run to its end: the application is exiting", false, true}},
       false,
       "",
       "",
       ""},
      {{SwitchOutcome::StartFailed{"port taken"}},
       false,
       "warning|Backend Switch Partially Complete|Switched to Korvane Vantor (beta), but it failed to start: port taken",
       "",
       ""},
  };
  for (const auto& c : cases) {
    const size_t dialogs_before = dialogs().size();
    const size_t notes_before = w.entries("notify").size();
    cap.clear();
    outcome = c.outcome;
    // Makes the notification of this row fail. clear_failures() after the click removes it again,
    // so the next row can notify normally.
    if (c.notify_fails) w.backend->inject(InjectedFailure{InjectedFailure::Op::Notify, std::nullopt, false});
    w.backend->push_answer(DialogAnswer::Ok);
    if (!c.notice.empty()) w.backend->push_answer(DialogAnswer::Ok);
    click("backend_vantor_beta");
    w.backend->clear_failures();
    EXPECT_EQ(calls->take(), std::vector<std::string>{"backend Korvane Vantor (beta)"});
    auto all = dialogs();
    ASSERT_GE(all.size(), dialogs_before + 1);  // the confirmation
    // Skips the confirmation and expects either nothing or exactly one notice, so a second,
    // unexpected dialog fails the row as well.
    EXPECT_EQ(std::vector<std::string>(all.begin() + dialogs_before + 1, all.end()),
              c.notice.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.notice});
    auto notes = w.entries("notify");
    std::vector<std::string> shown;
    for (size_t i = notes_before; i < notes.size(); ++i)
      shown.push_back(notes[i].find("title")->as_string() + "|" + notes[i].find("body")->as_string());
    EXPECT_EQ(shown, c.notification.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.notification});
    // Rows without a line require that the module logged nothing at all, a failed install or start
    // included: those are told by dialog only.
    if (c.line.empty()) {
      EXPECT_TRUE(lines().empty());
    } else {
      // Must be fatal, because the next line indexes lines()[0].
      ASSERT_EQ(lines().size(), 1u);
      EXPECT_EQ(lines()[0].rfind(c.line, 0), 0u) << lines()[0];
    }
    EXPECT_TRUE(guard_free());
  }
  EXPECT_TRUE(calls->guard_held_in_every_call);
}

// A failed restart is only an ERROR line; the guard goes back either way.
TEST_F(TrayEventsTest, RestartFailureIsOnlyLogged) {
  // Takes effect although the fake was installed in SetUp, because the fake reads this member when
  // it is called.
  restart_result = util::fail("port 6052 is in use");
  click("restart");
  EXPECT_EQ(calls->take(), std::vector<std::string>{"restart"});
  // The comparison is exact and ordered: the announcement is logged before the attempt, the error
  // after it.
  EXPECT_EQ(lines(), (std::vector<std::string>{"INFO Restarting Korvane backend",
                                               "ERROR Failed to restart daemon: port 6052 is in use"}));
  EXPECT_TRUE(dialogs().empty());
  EXPECT_TRUE(guard_free());
}

// While a guarded action runs, another one is refused; the first ends normally.
TEST_F(TrayEventsTest, SecondGuardedActionRefusedWhileOneRuns) {
  // Lets the test hold an action in the middle: the fake sets entered once it runs and then waits
  // until the test sets open. Both flags are read and written under mu.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false;
  };
  auto gate = std::make_shared<Gate>();
  // Replaces the recording fake but leaves the others in place, so an empty calls list at the end
  // proves that exit was not called.
  actions.switch_channel = [gate](const framework::AppHandle&, AppState&, const UpdateGuard&,
                                  const control::ops::Progress&, settings::ReleaseChannel) {
    std::unique_lock lock(gate->mu);
    gate->entered = true;
    gate->cv.notify_all();
    // Waiting releases the mutex, which lets the test take it to look at entered and later to set
    // open.
    gate->cv.wait(lock, [&] { return gate->open; });
    return SwitchOutcome{SwitchOutcome::Unchanged{}};
  };
  w.backend->push_answer(DialogAnswer::Ok);
  // Called directly because click() would wait for the runtime to go idle, and it cannot while the
  // gate is closed.
  tray::events::detail::handle_menu_event(*w.app, w.state, "channel_beta", actions);
  {
    std::unique_lock lock(gate->mu);
    // Once entered is set, the switch is known to be running with the guard held, so the Quit
    // below cannot get in before it. The predicate also covers a fake that signalled before this
    // wait began.
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->entered; }));
  }
  tray::events::detail::handle_menu_event(*w.app, w.state, "quit", actions);
  // Checked without settling: the refusal has to be logged before handle_menu_event() returns,
  // while the first action is still blocked.
  EXPECT_TRUE(cap.contains(Level::Info, "Update/switch already in progress; ignoring Quit"));
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  // Waits for the released switch to finish; only then is its guard expected to be free.
  settle();
  EXPECT_TRUE(calls->take().empty());  // no exit
  EXPECT_TRUE(guard_free());
}

// Folder opens that fail: an ERROR line each, nothing else.
TEST_F(TrayEventsTest, FolderOpenFailures) {
  // Injected once for both clicks; each of the two lines below carries the injected failure's
  // text.
  w.backend->inject(InjectedFailure{InjectedFailure::Op::Open, std::nullopt, false});
  click("view_logs");
  click("open_config");
  const auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "ERROR Failed to open logs folder: failed to open " + w.state->daemon.logs_dir().string() +
                        " (injected failure of open)");
  EXPECT_EQ(got[1], "ERROR Failed to open config folder: failed to open " + w.state->daemon.config_dir().string() +
                        " (injected failure of open)");
  EXPECT_TRUE(dialogs().empty());
}

// The core tool's version line: the detected label, or "unknown" after a failed task.
TEST_F(TrayEventsTest, VersionLineRefresh) {
  // The detection function is passed in, so the label can be tested without the real tool. The new
  // text reaches the menu through the queue, hence settle() before reading it.
  tray::detail::refresh_version_display_blocking(
      *w.app, [](const framework::AppHandle&) { return std::string("2025.3.1"); }, w.slots.version);
  settle();
  EXPECT_EQ(w.backend->item_text("version"), "Korvane: 2025.3.1");
  // The label shows 2025.3.1 at this point, so the check below proves that a failed detection
  // overwrites the old version instead of keeping it.
  tray::detail::refresh_version_display_blocking(
      *w.app, [](const framework::AppHandle&) -> std::string { throw std::runtime_error("no tool"); },
      w.slots.version);
  settle();
  EXPECT_EQ(w.backend->item_text("version"), "Korvane: unknown");
  // The text of the exception, "no tool", ends up in the warning after "task panicked: ".
  EXPECT_TRUE(cap.contains(Level::Warn, "Korvane version detection task failed: task panicked: no tool"));
}

}  // namespace
