/*
 * Exercises the application handle, the builder and the run loop on a headless backend, with the
 * test's own thread as the main thread. Control passes from build() to run_loop(), which calls the
 * setup function, then gives the handler Ready, the exit requests and finally Exit. Other threads
 * reach this sequence through post_main(), exit() or a spawned task. A handler that puts off an
 * exit has to see to it that another one follows, or run_loop() would not return. The outcome
 * carries the code of the exit that was let through and the restart flag.
 */
#include "framework/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "fixture.h"
#include "framework/headless.h"
#include "framework/services.h"
#include "logging/log.h"

namespace {

using framework::AppHandle;
using framework::RunEvent;

struct Counter {
  int n = 0;
};
struct Other {};

TEST(AppHandle, StateRegistryIsSetOncePerType) {
  auto app = AppHandle::create(fwtest::context());
  EXPECT_EQ(app.try_state<Counter>(), nullptr);
  auto first = std::make_shared<Counter>();
  // Marks the first instance. The second one keeps n at 0, so reading 1 below proves that the
  // refused call did not replace the registered value.
  first->n = 1;
  EXPECT_TRUE(app.manage(first));
  EXPECT_FALSE(app.manage(std::make_shared<Counter>()));
  // A null pointer is refused and registers nothing: the lookup of Other further down still gives
  // null.
  EXPECT_FALSE(app.manage(std::shared_ptr<Other>()));
  // Looking the state up through a copy shows that copies of a handle share one registry.
  AppHandle copy = app;
  ASSERT_NE(copy.try_state<Counter>(), nullptr);
  EXPECT_EQ(copy.try_state<Counter>()->n, 1);
  EXPECT_EQ(copy.try_state<Other>(), nullptr);
  EXPECT_EQ(copy.version(), "1.1.3");
}

// A plugin that writes its name into a shared record when initialised.
class Recording final : public framework::Plugin {
 public:
  Recording(std::string name, std::vector<std::string>& log, bool fail = false)
      : name_(std::move(name)), log_(log), fail_(fail) {}
  std::string_view name() const override { return name_; }
  util::Status init(const AppHandle&) override {
    // The name is recorded before the failure is returned, so a plugin that fails still appears in
    // the log.
    log_.push_back(name_);
    if (fail_) return util::fail("boom");
    return {};
  }

 private:
  std::string name_;
  // Held by reference, so the vector must outlive the plugin. The tests declare it before the
  // builder that takes the plugins.
  std::vector<std::string>& log_;
  bool fail_;
};

TEST(Builder, InitialisesPluginsInRegistrationOrderAndStopsAtTheFirstFailure) {
  std::vector<std::string> log;
  framework::Builder ok;
  for (auto name : {"shell", "notification", "process", "dialog", "updater", "autostart", "single-instance"})
    ok.plugin(std::make_unique<Recording>(name, log));
  ok.backend(fwtest::headless());
  EXPECT_EQ(ok.plugin_names(), (std::vector<std::string>{"shell", "notification", "process", "dialog", "updater",
                                                         "autostart", "single-instance"}));
  ASSERT_TRUE(ok.build(fwtest::context()));
  // The names are read again after build(), so building must leave the builder's list of names
  // intact.
  EXPECT_EQ(log, ok.plugin_names());

  log.clear();
  framework::Builder failing;
  failing.plugin(std::make_unique<Recording>("a", log));
  failing.plugin(std::make_unique<Recording>("b", log, true));
  failing.plugin(std::make_unique<Recording>("c", log));
  auto app = failing.build(fwtest::context());
  ASSERT_FALSE(app);
  // chain() puts the outer context first and the cause after a colon: the builder adds the
  // plugin's name to the "boom" returned by init.
  EXPECT_EQ(app.error().chain(), "failed to initialise the b plugin: boom");
  // "b" is there because its init ran and failed; "c" is missing because build() stopped before
  // it.
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
}

TEST(Builder, RealPluginsInitialiseWithoutSideEffects) {
  framework::Builder b;
  b.plugin(framework::plugins::shell())
      .plugin(framework::plugins::notification())
      .plugin(framework::plugins::process())
      .plugin(framework::plugins::dialog())
      .plugin(framework::plugins::updater())
      .plugin(framework::plugins::autostart({"--no-open-dashboard"}));
  b.backend(fwtest::headless());
  auto app = b.build(fwtest::context());
  ASSERT_TRUE(app) << app.error().chain();
  // The configuration is put together from three sources: the identifier and name of the context,
  // the arguments given to the plugin, and the executable known to the process service.
  auto config = app->handle().autostart().config();
  EXPECT_EQ(config.identifier, "io.korvane.desktop");
  EXPECT_EQ(config.app_name, "Korvane Vantor");
  EXPECT_EQ(config.args, (std::vector<std::string>{"--no-open-dashboard"}));
  EXPECT_EQ(config.executable, app->handle().process().executable);
  EXPECT_FALSE(app->handle().process().argv.empty());
}

TEST(App, RunEventsInOrderWithSetupOnceBeforeReady) {
  std::vector<std::string> events;
  int setups = 0;
  framework::Builder b;
  b.backend(fwtest::headless());
  b.setup([&](const AppHandle& app) {
    ++setups;
    events.push_back("setup");
    // An exit asked for during setup is kept until the loop has delivered Ready, hence the order
    // setup, ready, exit_requested 1.
    app.exit(1);
    return util::Status{};
  });
  auto app = b.build(fwtest::context());
  ASSERT_TRUE(app);
  bool exit_hook_ran = false;
  app->handle().add_exit_hook([&] { exit_hook_ran = true; });
  auto outcome = app->run_loop([&](const AppHandle& h, RunEvent& ev) {
    EXPECT_TRUE(h.on_main_thread());
    switch (ev.kind()) {
      case RunEvent::Kind::Ready:
        events.push_back("ready");
        break;
      case RunEvent::Kind::ExitRequested:
        events.push_back("exit_requested " + std::to_string(ev.code()));
        // Code 1 alone is put off. The request with code 5 must pass untouched, otherwise the loop
        // would go on waiting.
        if (ev.code() == 1) {
          // Put off, as the exit path does while the backend is stopped by a task.
          ev.prevent_exit();
          // The task keeps its own copy of the handle, since h is a reference that need not last
          // beyond this call.
          h.spawn("later", [h](std::stop_token) { h.exit(5); });
        }
        break;
      case RunEvent::Kind::Exit:
        events.push_back("exit " + std::to_string(ev.code()));
        break;
    }
  });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, 5);
  EXPECT_FALSE(outcome->restart);
  // The hook was added after build() and before the loop, and must have run by the time run_loop()
  // returns.
  EXPECT_TRUE(exit_hook_ran);
  EXPECT_EQ(setups, 1);
  EXPECT_EQ(events, (std::vector<std::string>{"setup", "ready", "exit_requested 1", "exit_requested 5", "exit 5"}));
}

// The exit has begun before the handler sees the first exit request, whoever asked (the
// handle, or the backend itself), and stays begun while the exit is put off.
TEST(App, TheExitHasBegunBeforeTheHandlerSeesTheFirstRequest) {
  for (const bool from_backend : {false, true}) {
    SCOPED_TRACE(from_backend ? "the backend's request" : "AppHandle::exit");
    framework::Builder b;
    b.backend(fwtest::headless());
    auto app = b.build(fwtest::context());
    ASSERT_TRUE(app);
    std::vector<std::string> seen;
    auto note = [&](const AppHandle& h, const std::string& what) {
      // The flag is sampled while the event is being handled; reading it after the loop could not
      // tell when it changed.
      seen.push_back(what + (h.exit_begun() ? " begun" : " not begun"));
    };
    auto outcome = app->run_loop([&](const AppHandle& h, RunEvent& ev) {
      switch (ev.kind()) {
        case RunEvent::Kind::Ready:
          note(h, "ready");
          if (from_backend)
            h.backend()->request_exit(0);
          else
            h.exit(0);
          break;
        case RunEvent::Kind::ExitRequested:
          note(h, "exit_requested " + std::to_string(ev.code()));
          // Code 0 is the first request in both rounds. It is declined and replaced by exit(3), so
          // a second request arrives with the flag still set.
          if (ev.code() == 0) {
            ev.prevent_exit();
            h.spawn("later", [h](std::stop_token) { h.exit(3); });
          }
          break;
        case RunEvent::Kind::Exit:
          note(h, "exit");
          break;
      }
    });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, 3);
    EXPECT_EQ(seen, (std::vector<std::string>{"ready not begun", "exit_requested 0 begun", "exit_requested 3 begun",
                                              "exit begun"}));
  }
}

TEST(App, SetupErrorEndsTheLoopBeforeReady) {
  framework::Builder b;
  b.backend(fwtest::headless());
  // The context becomes the outer part of the message, which gives "no state: disk gone" when
  // run_loop() hands the error back.
  b.setup([](const AppHandle&) -> util::Status { return util::fail(util::Error("disk gone").context("no state")); });
  auto app = b.build(fwtest::context());
  ASSERT_TRUE(app);
  bool saw_event = false;
  auto outcome = app->run_loop([&](const AppHandle&, RunEvent&) { saw_event = true; });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().chain(), "no state: disk gone");
  // A failed setup bypasses the handler altogether: not even Exit is delivered, so cleanup tied to
  // that event does not happen on this path.
  EXPECT_FALSE(saw_event);
  EXPECT_TRUE(app->handle().exit_begun()) << "the process ends after a failed setup";
}

TEST(App, PostMainFromManyThreadsRunsEverythingOnTheMainThreadInOrder) {
  constexpr int THREADS = 8;
  constexpr int POSTS = 250;
  framework::Builder b;
  b.backend(fwtest::headless());
  std::mutex mu;
  std::map<int, std::vector<int>> seen;  // main thread only, but checked after the loop
  std::atomic<int> off_main{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  b.setup([&](const AppHandle& app) {
    for (int t = 0; t < THREADS; ++t) {
      // t is copied because the loop variable changes while the thread runs. The objects captured
      // by reference belong to the test body and outlive the join below.
      threads.emplace_back([&, app, t] {
        for (int i = 0; i < POSTS; ++i) {
          // i is copied for the same reason: the callback may run long after the posting loop has
          // moved on.
          app.post_main([&, app, t, i] {
            if (!app.on_main_thread()) ++off_main;
            {
              std::lock_guard lock(mu);
              seen[t].push_back(i);
            }
            // The callback that brings the count to 8 * 250 = 2000 asks for the exit, so no post
            // can still be waiting at that point.
            if (++done == THREADS * POSTS) app.exit(3);
          });
        }
      });
    }
    return util::Status{};
  });
  auto app = b.build(fwtest::context());
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->handle().on_main_thread());
  // A null handler is accepted; nobody can then decline the exit, and it goes through at the first
  // request.
  auto outcome = app->run_loop(nullptr);
  for (auto& t : threads) t.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, 3);
  EXPECT_EQ(off_main.load(), 0);
  for (int t = 0; t < THREADS; ++t) {
    ASSERT_EQ(seen[t].size(), size_t(POSTS));
    // Order is promised per posting thread. How the posts of different threads interleave is left
    // open, which is why each thread has its own list.
    for (int i = 0; i < POSTS; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST(App, WorkPostedBeforeTheBackendIsAttachedIsHandedOver) {
  auto app = AppHandle::create(fwtest::context());
  std::vector<int> order;
  app.post_main([&] { order.push_back(1); });
  // The exit sits between two posts on purpose: the later post must still run, and code 9 must
  // survive until a backend exists.
  app.exit(9);
  app.post_main([&] { order.push_back(2); });
  auto backend = fwtest::headless();
  ASSERT_TRUE(app.attach_backend(backend));
  // A handle takes one backend; a second attach is refused and leaves the first in place.
  EXPECT_FALSE(app.attach_backend(fwtest::headless()));
  int code = -1;
  backend->run([&](const framework::LoopEvent& ev) {
    if (ev.kind == framework::LoopEvent::Kind::ExitRequested) {
      code = ev.code;
      // At this level the return value decides: true accepts the exit and ends run(), while false,
      // given for Ready below, lets it go on.
      return true;
    }
    return false;
  });
  EXPECT_EQ(code, 9);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(App, RestartOnTheMainThreadReturnsAndTheIntentOutlivesALaterExit) {
  framework::Builder b;
  b.backend(fwtest::headless());
  b.setup([](const AppHandle& app) {
    app.restart();  // main thread: returns
    EXPECT_TRUE(app.restart_requested());
    EXPECT_TRUE(app.exit_begun());
    return util::Status{};
  });
  auto app = b.build(fwtest::context());
  ASSERT_TRUE(app);
  int requests = 0;
  auto outcome = app->run_loop([&](const AppHandle& h, RunEvent& ev) {
    if (ev.kind() == RunEvent::Kind::ExitRequested && ++requests == 1) {
      ev.prevent_exit();
      // This exit comes from inside the handler and raises a second request, which is let through.
      // Its code is 0, yet the outcome must still say restart.
      h.exit(0);  // the stop task's exit(0)
    }
  });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(requests, 2);
  EXPECT_TRUE(outcome->restart);
}

TEST(Services, RefuseOrFailWithoutABackendAndDialogsOnTheMainThread) {
  auto bare = AppHandle::create(fwtest::context());
  EXPECT_EQ(bare.notification().show("t", "b").error().message(), "no desktop backend is attached yet");
  EXPECT_EQ(bare.shell().open("http://localhost:1").error().message(), "no desktop backend is attached yet");

  auto backend = fwtest::headless();
  auto app = fwtest::handle_with(backend);
  // Targets the opener could misread are refused before any backend sees them.
  for (const char* bad : {"", "-h", "--help", "relative/dir", "./x"}) EXPECT_FALSE(app.shell().open(bad)) << bad;
  EXPECT_TRUE(app.shell().open("/home/u/korvane"));
  EXPECT_TRUE(app.shell().open("http://localhost:6052"));
  // The count of two covers the accepted targets alone, so none of the refused ones reached the
  // backend.
  EXPECT_EQ(backend->journal_of("open").size(), 2u);

  auto refused = app.dialog().ask("t", "x", "OK", "Cancel");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dialogs are refused on the main thread");
  // The refusal happens before anything is journaled.
  EXPECT_TRUE(backend->journal_of("dialog").empty());
  EXPECT_TRUE(app.notification().show("Title", "Body"));
  EXPECT_EQ(app.updater().settings().endpoints.size(), 1u);
}

}  // namespace
