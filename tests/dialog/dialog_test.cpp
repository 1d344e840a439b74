/*
 * Exercises the yes/no question and the notice through the ways a dialog can end, including not
 * being shown at all. Where a headless backend is used, a test queues any answers first, makes an
 * app handle on that backend, calls the dialog and then reads the backend's journal to see what
 * was shown. The calls go through on_task, because dialogs are refused on the main thread; one
 * test calls them directly to get that refusal.
 */
#include "dialog/dialog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "../framework/fixture.h"
#include "json/json.h"
#include "logging/log.h"

namespace {

using framework::DialogAnswer;

// Runs f on a new thread and blocks until it returns, so the lambdas may capture locals by
// reference. An exception thrown in f comes out of get in the caller.
template <class F>
auto on_task(F&& f) {
  return std::async(std::launch::async, std::forward<F>(f)).get();
}

TEST(Confirm, OnlyTheFirstButtonIsTrue) {
  struct Case {
    std::optional<DialogAnswer> answer;  // none: nothing left in the script
    bool expected;
  };
  const Case cases[] = {
      {DialogAnswer::Ok, true},    {DialogAnswer::Cancel, false}, {DialogAnswer::Close, false},
      {DialogAnswer::Fail, false}, {DialogAnswer::Panic, false},  {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer ? std::string(framework::dialog_answer_name(*c.answer)) : "none");
    auto backend = fwtest::headless();
    if (c.answer) backend->push_answer(*c.answer);
    auto app = fwtest::handle_with(backend);
    bool answer = on_task([&] { return dialog::confirm(app, "Update", "Install now?", "Update Now", "Later"); });
    EXPECT_EQ(answer, c.expected);
    // An entry is written even when the script is empty, so each row expects exactly one.
    auto shown = backend->journal_of("dialog");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(json::to_compact(*shown[0].as_object().find("buttons")), R"(["Update Now","Later"])");
  }
}

TEST(Notice, ReturnsForEveryAnswerAndWhenNothingCanBeShown) {
  for (auto answer : {DialogAnswer::Ok, DialogAnswer::Close, DialogAnswer::Fail, DialogAnswer::Panic}) {
    auto backend = fwtest::headless();
    backend->push_answer(answer);
    auto app = fwtest::handle_with(backend);
    on_task([&] {
      dialog::notice(app, "Error", "It failed", dialog::Kind::Error);
      return 0;
    });
    EXPECT_EQ(backend->journal_of("dialog").size(), 1u);
  }
  // No answer in the script: the dialog cannot be shown and the call returns at once.
  auto backend = fwtest::headless();
  auto app = fwtest::handle_with(backend);
  auto start = std::chrono::steady_clock::now();
  on_task([&] {
    dialog::notice(app, "Info", "Done", dialog::Kind::Info);
    return 0;
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  auto shown = backend->journal_of("dialog");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].as_object().find("answer")->as_string(), "none");
  EXPECT_EQ(shown[0].as_object().find("kind")->as_string(), "info");
}

TEST(Dialogs, TextsAreShownAsWritten) {
  auto backend = fwtest::headless();
  // One answer for each of the two calls; with a single one, confirm would find the script empty
  // and return false.
  backend->push_answer(DialogAnswer::Ok);
  backend->push_answer(DialogAnswer::Ok);
  auto app = fwtest::handle_with(backend);
  const std::string title = "100% <i>done</i> %d";
  const std::string text = "Version %s is <b>ready</b> & {version} %n";
  on_task([&] {
    dialog::notice(app, title, text, dialog::Kind::Warning);
    EXPECT_TRUE(dialog::confirm(app, title, text, "%s OK", "<b>No</b>"));
    return 0;
  });
  for (const auto& shown : backend->journal_of("dialog")) {
    EXPECT_EQ(shown.as_object().find("title")->as_string(), title);
    EXPECT_EQ(shown.as_object().find("text")->as_string(), text);
  }
  // Entry 1 is the confirm, as the journal keeps the order of the calls.
  EXPECT_EQ(json::to_compact(*backend->journal_of("dialog")[1].as_object().find("buttons")),
            R"(["%s OK","<b>No</b>"])");
}

TEST(Dialogs, RefusedOnTheMainThread) {
  auto backend = fwtest::headless();
  // Queued so that a false from confirm cannot be put down to an empty script.
  backend->push_answer(DialogAnswer::Ok);
  auto app = fwtest::handle_with(backend);
  ASSERT_TRUE(app.on_main_thread());
  logging::testing::Capture cap;
  EXPECT_FALSE(dialog::confirm(app, "Switch", "Switch now?", "Switch", "Cancel"));
  dialog::notice(app, "Note", "x", dialog::Kind::Info);
  EXPECT_TRUE(backend->journal_of("dialog").empty());
  // One warning comes from confirm and one from notice.
  EXPECT_EQ(cap.count(logging::Level::Warn, "dialogs are refused on the main thread"), 2u);
}

TEST(Dialogs, NoBackendMeansCannotBeShown) {
  // This handle has no backend attached, so confirm must come back false and notice must simply
  // return.
  auto app = framework::AppHandle::create(fwtest::context());
  EXPECT_FALSE(on_task([&] { return dialog::confirm(app, "t", "m", "OK", "Cancel"); }));
  on_task([&] {
    dialog::notice(app, "t", "m", dialog::Kind::Info);
    return 0;
  });
}

}  // namespace
