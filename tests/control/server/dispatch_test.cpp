// The control channel's request handlers against scripted operations: the replies' texts,
// the operation guard, progress pass-through and the follow-ups.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/ops/guard.h"
#include "control/server/connection.h"
#include "control/server/dispatch.h"
#include "logging/log.h"
#include "../ops/ops_world.h"

namespace {

using control::ops::UpdateGuard;
using control::ops::switch_::SwitchOutcome;
using control::protocol::ErrCode;
using control::protocol::Reply;
using control::protocol::Request;
using control::server::AfterReply;
using control::server::DispatchResult;
using control::server::ProgressSink;
using control::server::ReplyQueue;
using Outcome = SwitchOutcome;

// These helpers build the expected replies, so a test compares whole Reply values rather than
// picking out the message text.
Reply ok(std::string_view m) { return Reply::ok(m); }
Reply failed(std::string_view m) { return Reply::failed(m); }
// Built by hand to carry the Busy code. The text comes from the server's own constant, so
// rewording that constant leaves the busy checks valid, while the other expected texts are spelled
// out in full.
Reply busy() { return Reply(Reply::Err{std::string(control::server::BUSY_MESSAGE), ErrCode::Busy}); }

// An application state (no Python tree, nothing running) and scripted operations that
// record what they were asked and whether the guard was held meanwhile.
class DispatchFixture : public ::testing::Test {
 protected:
  // Wires the host and the scripted operations to this fixture. The lambdas capture `this` and
  // read `outcome`, `progress_script` and the other fields when called, so a test may change a
  // field between two run() calls and the next request sees it.
  DispatchFixture() {
    opstest::WorldOptions o;
    o.python_tree = false;
    world = std::make_unique<opstest::OpsWorld>(o);
    state = world->state;

    // Asked at call time, so clearing `registered` makes the state null and stands for an app that
    // has not finished starting.
    host.state = [this] { return registered ? state : nullptr; };
    // Taking ownership of the guard keeps the flag set until `kept` is cleared or the fixture goes
    // away.
    host.keep_guard = [this](UpdateGuard g) { kept.push_back(std::move(g)); };

    // Each operation holds its own copy of this lambda, but the copies share only `this`, so they
    // append to the same two vectors. The flag is sampled on entry, before any progress is sent,
    // and lands at the same index as the call's text.
    auto seen = [this](std::string call) {
      calls.push_back(std::move(call));
      guard_held_during.push_back(state->update_in_progress->load());
    };
    ops.open_dashboard = [this, seen](std::uint16_t port) { seen("open " + std::to_string(port)); };
    ops.switch_backend = [this, seen](AppState&, const UpdateGuard&, const control::ops::Progress& p,
                                      settings::Backend b) {
      seen("switch_backend " + std::string(settings::json_name(b)));
      for (const auto& [step, detail] : progress_script) p(step, detail);
      return outcome;
    };
    ops.switch_channel = [this, seen](AppState&, const UpdateGuard&, const control::ops::Progress& p,
                                      settings::ReleaseChannel c) {
      seen("switch_channel " + std::string(settings::json_name(c)));
      for (const auto& [step, detail] : progress_script) p(step, detail);
      return outcome;
    };
    ops.restart = [this, seen](AppState&, const UpdateGuard&, const control::ops::Progress& p) {
      seen("restart");
      for (const auto& [step, detail] : progress_script) p(step, detail);
      return restart_result;
    };
    // With `system_reports` empty the result equals the request, as if the system had obeyed; a
    // value in it overrides the request and lets a test stage a disagreement.
    ops.set_startup = [this, seen](AppState&, bool enable) {
      seen(enable ? "set_startup on" : "set_startup off");
      return system_reports.value_or(enable);
    };
    // Records which fallback the dispatcher passed, so a test can tell that it came from the
    // stored setting.
    ops.startup_enabled = [this, seen](bool fallback) {
      seen(fallback ? "startup_enabled fallback=on" : "startup_enabled fallback=off");
      return system_reports.value_or(fallback);
    };
    ops.status = [this, seen](AppState&) {
      seen("status");
      control::protocol::StatusReply s;
      s.app_version = "9.9.9";
      return s;
    };
    ops.update = [this, seen](AppState&, const UpdateGuard&, const control::ops::Progress& p) {
      seen("update");
      for (const auto& [step, detail] : progress_script) p(step, detail);
      return update_report;
    };
    ops.update_check = [this, seen](AppState&) {
      seen("update_check");
      control::protocol::UpdateCheckReply r;
      r.any_available = true;
      return r;
    };
  }

  // Dispatches the request; the progress replies it queued go to `progress`.
  DispatchResult run(const Request& request) {
    // A fresh queue for each request, shared by the sink and this function; it is read only after
    // dispatch has returned.
    auto queue = std::make_shared<ReplyQueue>();
    DispatchResult result = control::server::dispatch(host, ops, request, ProgressSink(queue));
    // As the connection does: the guard stays held until the final reply is queued.
    guard_held_at_reply = flag();
    // Stands in for the reply the connection would queue. It also guarantees a last element for
    // the pop_back below when the operation sent no progress.
    queue->push(Reply::ok("(the final reply)"));
    // Drops a guard that the dispatcher handed back with the result. A guard given to keep_guard
    // sits in `kept` instead, so this does not lower the flag after a quit.
    result.held_until_queued.reset();
    // Closing must come before the drain: the loop ends only when pop() returns nothing, which
    // takes a queue that is both closed and empty.
    queue->close();
    // Leaves only this request's progress, so counts do not add up over several runs in one test.
    progress.clear();
    while (auto r = queue->pop()) progress.push_back(std::move(*r));
    progress.pop_back();  // the final reply
    return result;
  }

  // Tells whether the flag is set, not who set it: a guard taken by the test itself counts too.
  bool flag() const { return state->update_in_progress->load(); }
  // Sampled after dispatch returns and before the guard is dropped; each run() overwrites it.
  bool guard_held_at_reply = false;

  std::unique_ptr<opstest::OpsWorld> world;
  // Declared before `kept`, so the guards in `kept` are destroyed first and the state is still
  // there when they release.
  std::shared_ptr<AppState> state;
  bool registered = true;
  control::server::DispatchHost host;
  control::server::DispatchOps ops;

  std::vector<std::string> calls;
  // Filled by unguarded operations as well, so checking that every entry is true makes sense only
  // in a test whose recorded operations are all guarded.
  std::vector<bool> guard_held_during;
  std::vector<UpdateGuard> kept;
  std::vector<Reply> progress;
  std::vector<std::pair<std::string, std::string>> progress_script;
  Outcome outcome{Outcome::Done{true}};
  // Three results matter: true for restarted and ready, false for restarted but not ready in time,
  // and an error for a restart that failed.
  util::Result<bool> restart_result = true;
  control::ops::full_update::UpdateReport update_report;
  // Empty means the system agrees with whatever it is asked; a value is what it reports
  // regardless.
  std::optional<bool> system_reports;
};

// Requests that need the update guard and are refused while another holder has it. A request left
// out of both this list and the next is not covered by the loops over them.
const std::vector<Request> kGuarded = {Request::SetBackend{settings::Backend::VantorBeta},
                                       Request::SetChannel{settings::ReleaseChannel::Beta}, Request::Update{},
                                       Request::Restart{}, Request::Quit{}};
const std::vector<Request> kUnguarded = {Request::Open{},        Request::GetBackend{},
                                         Request::GetChannel{},  Request::GetStartup{},
                                         Request::SetStartup{true}, Request::CheckUpdate{},
                                         Request::Status{}};

// The null state has to be noticed before the guard or an operation is touched, so guarded and
// unguarded requests get the same reply and no call is recorded.
TEST_F(DispatchFixture, EveryRequestWaitsForTheStateWhileStartingUp) {
  registered = false;
  std::vector<Request> all = kGuarded;
  all.insert(all.end(), kUnguarded.begin(), kUnguarded.end());
  for (const Request& r : all) {
    auto result = run(r);
    EXPECT_EQ(result.reply, failed("the app is still starting up; try again shortly"))
        << control::protocol::encode_request(r);
    EXPECT_FALSE(result.after);
  }
  EXPECT_TRUE(calls.empty());
}

TEST_F(DispatchFixture, GuardedRequestsAreBusyWhileTheGuardIsHeldOthersStillAnswer) {
  auto elsewhere = UpdateGuard::try_acquire(state->update_in_progress);
  // try_acquire gives nothing when the flag is already set; without a held guard the busy checks
  // below would prove nothing.
  ASSERT_TRUE(elsewhere);
  for (const Request& r : kGuarded) {
    auto result = run(r);
    EXPECT_EQ(result.reply, busy()) << control::protocol::encode_request(r);
    EXPECT_FALSE(result.after);
    EXPECT_TRUE(progress.empty());
  }
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(calls.empty()) << calls.front();
  // Quit is among the refused requests, and a refused quit must not park a guard.
  EXPECT_TRUE(kept.empty());

  for (const Request& r : kUnguarded) {
    auto result = run(r);
    // Points into `result`, which lives until the end of this iteration. As above, `err->message`
    // is read only when `err` is not null.
    const auto* err = std::get_if<Reply::Err>(&result.reply.value());
    EXPECT_TRUE(err == nullptr) << control::protocol::encode_request(r) << ": " << err->message;
  }
  // Seven requests minus the two that read settings leaves open, startup_enabled, set_startup,
  // update_check and status.
  EXPECT_EQ(calls.size(), 5u);  // get_backend and get_channel only read the settings
  EXPECT_TRUE(flag());  // still the other holder's
}

TEST_F(DispatchFixture, SwitchOutcomesAreWordedForBothSwitches) {
  struct Case {
    Outcome outcome;
    Reply backend;  // set_backend beta
    Reply channel;  // set_channel dev
  };
  // Each outcome goes through both switches. Done{false} is reported as a failure although the
  // switch took place, and the flag in InstallFailed selects the ending: true says the previous
  // version was restarted, false that the dashboard could not be.
  const Case cases[] = {
      {Outcome{Outcome::Unchanged{}}, ok("backend is already beta"), ok("release channel is already dev")},
      {Outcome{Outcome::Done{true}}, ok("switched to the beta vantor"), ok("switched to the dev release channel")},
      {Outcome{Outcome::Done{false}},
       failed("switched to the beta vantor, but the dashboard did not become ready within 60s; check the logs"),
       failed("switched to the dev release channel, but the dashboard did not become ready within 60s; check the "
              "logs")},
      {Outcome{Outcome::StopFailed{"timed out"}}, failed("failed to stop the dashboard: timed out"),
       failed("failed to stop the dashboard: timed out")},
      {Outcome{Outcome::InstallFailed{"pip exploded", true}},
       failed("install failed: pip exploded; the previous version was restarted"),
       failed("install failed: pip exploded; the previous version was restarted")},
      {Outcome{Outcome::InstallFailed{"pip exploded", false}},
       failed("install failed: pip exploded; the dashboard could not be restarted"),
       failed("install failed: pip exploded; the dashboard could not be restarted")},
      {Outcome{Outcome::StartFailed{"no python"}}, failed("installed, but the dashboard failed to start: no python"),
       failed("installed, but the dashboard failed to start: no python")},
  };
  for (const Case& c : cases) {
    outcome = c.outcome;
    auto b = run(Request::SetBackend{settings::Backend::VantorBeta});
    EXPECT_EQ(b.reply, c.backend);
    EXPECT_FALSE(b.after);
    // A guard left behind here would also turn the set_channel request below into a busy reply.
    EXPECT_FALSE(flag()) << "guard released after set_backend";
    auto ch = run(Request::SetChannel{settings::ReleaseChannel::Dev});
    EXPECT_EQ(ch.reply, c.channel);
    EXPECT_FALSE(flag()) << "guard released after set_channel";
  }
  // The stable words and the other channels.
  outcome = Outcome{Outcome::Unchanged{}};
  EXPECT_EQ(run(Request::SetBackend{settings::Backend::VantorStable}).reply, ok("backend is already stable"));
  EXPECT_EQ(run(Request::SetChannel{settings::ReleaseChannel::Stable}).reply, ok("release channel is already stable"));
  EXPECT_EQ(calls.back(), "switch_channel stable");
  // Every operation ran while the guard was held.
  for (bool held : guard_held_during) EXPECT_TRUE(held);
}

TEST_F(DispatchFixture, OperationProgressIsPassedThroughInOrder) {
  progress_script = {{"stop", "stopping the backend"},
                     {"install", "installing korvane-vantor (Korvane Vantor (beta))"},
                     {"start", "starting the backend"}};
  auto result = run(Request::SetBackend{settings::Backend::VantorBeta});
  EXPECT_EQ(result.reply, ok("switched to the beta vantor"));
  // Exactly the three scripted steps: the dispatcher adds none of its own to a switch. The
  // assertion stops the test before the indexing below could run past the end.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0], Reply(Reply::Progress{"stop", "stopping the backend"}));
  EXPECT_EQ(progress[1], Reply(Reply::Progress{"install", "installing korvane-vantor (Korvane Vantor (beta))"}));
  EXPECT_EQ(progress[2], Reply(Reply::Progress{"start", "starting the backend"}));
}

TEST_F(DispatchFixture, RestartIsWordedAndReleasesTheGuard) {
  progress_script = {{"restart", "restarting the dashboard"}, {"wait", "waiting for the dashboard to become ready"}};
  restart_result = true;
  EXPECT_EQ(run(Request::Restart{}).reply, ok("dashboard restarted and ready"));
  EXPECT_EQ(progress.size(), 2u);
  EXPECT_TRUE(guard_held_at_reply) << "released only once the final reply is queued";
  EXPECT_FALSE(flag());
  restart_result = false;
  EXPECT_EQ(run(Request::Restart{}).reply,
            failed("dashboard restarted but did not become ready within 60s; check the logs"));
  // Only the outermost context reaches the client: the reply ends in "outer", and the inner text
  // about the 30s is left out.
  restart_result = util::fail(util::Error("the backend did not exit within 30s").context("outer"));
  auto r = run(Request::Restart{});
  const auto* err = std::get_if<Reply::Err>(&r.reply.value());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "failed to restart the dashboard: outer");
  EXPECT_EQ(err->code, ErrCode::Failed);
  EXPECT_FALSE(flag());
  for (bool held : guard_held_during) EXPECT_TRUE(held);
}

TEST_F(DispatchFixture, QuitKeepsTheGuardForTheRestOfTheProcess) {
  // Quit runs no operation. Its guard goes to keep_guard, so run() finds nothing to release and
  // the flag stays set after it.
  auto result = run(Request::Quit{});
  EXPECT_EQ(result.reply, ok("quitting"));
  EXPECT_EQ(result.after, AfterReply::Quit);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_TRUE(flag());
  // Everything guarded is refused from now on, a second quit included.
  EXPECT_EQ(run(Request::Quit{}).reply, busy());
  EXPECT_EQ(run(Request::Restart{}).reply, busy());
  // Requests outside the guard are still answered while the app is quitting.
  EXPECT_EQ(run(Request::Status{}).reply.status()->app_version, "9.9.9");
}

TEST_F(DispatchFixture, UpdateRepliesWithTheJoinedReport) {
  using Report = control::ops::full_update::UpdateReport;
  progress_script = {{"desktop", "checking for a desktop app update"}, {"korvane", "checking for an Korvane update"}};

  // Every phase fine: ok with the lines in order, the guard released.
  update_report = Report{{"desktop app 1.1.3 is up to date", "korvane updated to 2025.3.0", "vantor 2025.3.0 is up to date"},
                         false, false};
  auto r = run(Request::Update{});
  EXPECT_EQ(r.reply, ok("desktop app 1.1.3 is up to date; korvane updated to 2025.3.0; vantor 2025.3.0 is up to date"));
  EXPECT_FALSE(r.after);
  // Only the two scripted steps, since no desktop update means no restarting step.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[1], Reply(Reply::Progress{"korvane", "checking for an Korvane update"}));
  EXPECT_FALSE(flag());

  // A failed phase makes the whole reply an error, still with every line.
  update_report = Report{{"desktop updater not available: no key", "korvane is not installed; skipping",
                          "vantor update failed: pip exploded"},
                         true, false};
  r = run(Request::Update{});
  // The lines are joined with "; " just as in the successful case; the report's first flag alone
  // turns the reply into an error.
  EXPECT_EQ(r.reply, failed("desktop updater not available: no key; korvane is not installed; skipping; vantor update "
                            "failed: pip exploded"));
  EXPECT_FALSE(r.after);
  EXPECT_FALSE(flag());
  EXPECT_TRUE(kept.empty());

  // A desktop update: the restarting progress after the operation's own, ok, the guard
  // kept for good and the relaunch.
  update_report = Report{{"desktop app updated to 9.9.9"}, false, true};
  r = run(Request::Update{});
  EXPECT_EQ(r.reply, ok("desktop app updated to 9.9.9"));
  EXPECT_EQ(r.after, AfterReply::Relaunch);
  // Two scripted steps plus the one the dispatcher adds when the report's second flag is set.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[2], Reply(Reply::Progress{"app_restarting", "restarting to finish the desktop update"}));
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_TRUE(flag());
  EXPECT_EQ(run(Request::Update{}).reply, busy());
  // The refused update above never reached the operation, so it added no entry here.
  for (bool held : guard_held_during) EXPECT_TRUE(held);
}

TEST_F(DispatchFixture, ReadRequestsWordTheSettings) {
  {
    // The inner block ends the write access before the dispatcher reads the same settings.
    auto s = state->settings.write();
    s->port = 7123;
    s->backend = settings::Backend::VantorBeta;
    s->release_channel = settings::ReleaseChannel::Dev;
    s->launch_at_startup = false;
  }
  EXPECT_EQ(run(Request::Open{}).reply, ok("opening http://localhost:7123"));
  EXPECT_EQ(calls.back(), "open 7123");
  EXPECT_EQ(run(Request::GetBackend{}).reply, ok("beta"));
  EXPECT_EQ(run(Request::GetChannel{}).reply, ok("dev"));
  // The login item decides; the setting is only its fallback.
  EXPECT_EQ(run(Request::GetStartup{}).reply, ok("off"));
  // The stored setting is false and `system_reports` is empty, so the fallback comes straight back
  // and the reply is "off".
  EXPECT_EQ(calls.back(), "startup_enabled fallback=off");
  system_reports = true;
  // The stored setting is still false; the system's answer wins.
  EXPECT_EQ(run(Request::GetStartup{}).reply, ok("on"));

  state->settings.write()->backend = settings::Backend::VantorStable;
  state->settings.write()->release_channel = settings::ReleaseChannel::Beta;
  EXPECT_EQ(run(Request::GetBackend{}).reply, ok("stable"));
  EXPECT_EQ(run(Request::GetChannel{}).reply, ok("beta"));

  auto status = run(Request::Status{});
  ASSERT_TRUE(status.reply.status());
  auto check = run(Request::CheckUpdate{});
  ASSERT_TRUE(check.reply.update_check());
  EXPECT_TRUE(check.reply.update_check()->any_available);
  EXPECT_FALSE(flag());
}

TEST_F(DispatchFixture, SetStartupReportsWhatTheSystemSays) {
  struct Case {
    bool enable;
    std::optional<bool> system;
    Reply reply;
  };
  // In the third row the request is true and the system says false, so set_startup returns false,
  // and the mismatch makes the reply an error naming both what was tried and what was found.
  const Case cases[] = {
      {true, std::nullopt, ok("launch at login enabled")},
      {false, std::nullopt, ok("launch at login disabled")},
      {true, false, failed("tried to enable launch at login, but the OS reports it is disabled")},
      {false, true, failed("tried to disable launch at login, but the OS reports it is enabled")},
  };
  for (const Case& c : cases) {
    system_reports = c.system;
    EXPECT_EQ(run(Request::SetStartup{c.enable}).reply, c.reply);
  }
  // Not guarded: it also runs while another operation holds the guard.
  auto elsewhere = UpdateGuard::try_acquire(state->update_in_progress);
  // The last row left a forced answer of true; clearing it lets the result follow the request
  // again.
  system_reports.reset();
  EXPECT_EQ(run(Request::SetStartup{true}).reply, ok("launch at login enabled"));
}

TEST_F(DispatchFixture, AnOperationThatThrowsBecomesAFailedReplyAndReleasesTheGuard) {
  // Replaces the scripted restart, so nothing is recorded in `calls` for this request.
  ops.restart = [](AppState&, const UpdateGuard&, const control::ops::Progress&) -> util::Result<bool> {
    throw std::runtime_error("boom");
  };
  auto result = run(Request::Restart{});
  // The exception is turned into a reply inside dispatch; if it escaped, run() would not get as
  // far as returning a result.
  EXPECT_EQ(result.reply, failed("internal error: boom"));
  // The guard taken for the restart must be given up on this path too, or later guarded requests
  // would be refused as busy.
  EXPECT_FALSE(flag());
}

}  // namespace
