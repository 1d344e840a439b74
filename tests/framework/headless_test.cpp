/*
 * Pins down the headless backend, which stands in for a desktop: it journals what would have been
 * shown, answers dialogs from a script, fires scripted clicks and fails on demand. The test's own
 * thread acts as the main thread, and off_main supplies another where the rules for threads
 * matter. Trays and menus are made on the main thread, dialogs are asked away from it, and label
 * changes may come from either but take effect on the main one. Work queued elsewhere therefore
 * stays invisible until run_pending() or run() executes it.
 */
#include "framework/headless.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "fixture.h"
#include "json/json.h"
#include "logging/log.h"
#include "support/test_support.h"

namespace {

using framework::DialogAnswer;
using framework::HeadlessBackend;
using framework::HeadlessOptions;
using framework::HeadlessScript;
using framework::InjectedFailure;
using framework::MenuEntry;
using testsupport::TempDir;

framework::Image icon() {
  framework::Image img;
  img.width = 2;
  img.height = 1;
  // Two pixels of four bytes each: width 2 * height 1 * 4 = 8. The differing alpha values, 255 and
  // 10, make a mix-up visible in the encoded form.
  img.rgba = {0, 0, 0, 255, 0, 0, 0, 10};
  return img;
}

// Holds one of each case that the click rules tell apart: a plain item, a separator, a disabled
// item, a submenu title, and an enabled item inside a disabled submenu.
framework::MenuTree sample_tree() {
  return {
      MenuEntry::item("open_dashboard", "Open Dashboard"),
      MenuEntry::separator(),
      MenuEntry::item("status", "Status: Starting...", false),
      MenuEntry::submenu("backend", "Backend",
                         {MenuEntry::item("backend_vantor_stable", "● Korvane Vantor (stable)"),
                          MenuEntry::item("backend_vantor_beta", "○ Korvane Vantor (beta)")}),
      MenuEntry::submenu("off", "Off", {MenuEntry::item("inside_off", "x")}, false),
      MenuEntry::item("quit", "Quit Korvane"),
  };
}

// The value must be an object with a "type" string; the lookup result is used without a check.
std::string type_of(const json::Value& v) { return v.as_object().find("type")->as_string(); }

std::vector<std::string> file_lines(const std::filesystem::path& p) {
  std::vector<std::string> lines;
  std::string text = testsupport::read_file(p);
  size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Runs a call on a thread other than the main one and gives its result.
template <class F>
auto off_main(F&& f) {
  // The async policy forces a new thread; a deferred call would run on the caller inside get().
  // get() also waits for the end and passes on an exception thrown by the call.
  return std::async(std::launch::async, std::forward<F>(f)).get();
}

TEST(HeadlessJournal, RecordsEverythingInMemoryAndAsJsonLines) {
  TempDir dir;
  HeadlessOptions o;
  o.journal_path = dir / "journal.jsonl";
  auto b = HeadlessBackend::create(o);
  // Nothing but a journal path was set, so a usable journal is enough to switch the tray on.
  ASSERT_TRUE(b->tray_enabled());
  struct stat st;
  // The file exists as soon as the backend does, before the first entry, and is readable and
  // writable by its owner alone.
  ASSERT_EQ(::stat((dir / "journal.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto tray = b->create_tray("main", icon(), true, "Korvane Vantor");
  ASSERT_TRUE(tray) << tray.error().message();
  auto menu = b->build_menu(sample_tree());
  ASSERT_TRUE(menu) << menu.error().message();
  ASSERT_TRUE((*tray)->set_menu(*menu));
  auto status = (*menu)->item("status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*menu)->item("nope"), nullptr);

  // A re-label from another thread is posted: nothing shows until the main thread runs.
  ASSERT_TRUE(off_main([&] { return status->set_text("Status: Running"); }));
  EXPECT_EQ(b->item_text("status"), "Status: Starting...");
  // Returns the number of queued pieces of work it ran: here the one re-label.
  EXPECT_EQ(b->run_pending(), 1u);
  EXPECT_EQ(b->item_text("status"), "Status: Running");

  ASSERT_TRUE(b->notify("Update", "<b>1.2</b> & more"));
  ASSERT_TRUE(b->open("http://localhost:6052"));
  // The answer has to be queued before the question, because ask() does not wait for one to turn
  // up.
  b->push_answer(DialogAnswer::Cancel);
  auto asked = off_main([&] { return b->ask("Switch?", "To %s <b>beta</b>", "Switch", "Cancel"); });
  ASSERT_TRUE(asked);
  // Two levels: the result itself succeeded, and the answer inside it is false, since Cancel is a
  // valid reply and not an error.
  EXPECT_FALSE(*asked);

  auto entries = b->journal();
  std::vector<std::string> types;
  for (const auto& e : entries) types.push_back(type_of(e));
  // Building a menu and setting it on the tray leave a single "menu" entry between them, and the
  // label appears once, after it was applied.
  EXPECT_EQ(types, (std::vector<std::string>{"tray", "menu", "label", "notify", "open", "dialog"}));

  // The file holds the same entries, one compact JSON object per line.
  auto lines = file_lines(dir / "journal.jsonl");
  ASSERT_EQ(lines.size(), entries.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], json::to_compact(entries[i]));

  // The pixels are written as Base64: 00 00 00 gives AAAA, FF 00 00 gives /wAA, and the remaining
  // 00 0A gives AAo= with one padding character.
  EXPECT_EQ(
      lines[0],
      R"({"type":"tray","id":"main","tooltip":"Korvane Vantor","template":true,"width":2,"height":1,"rgba":"AAAA/wAAAAo="})");
  EXPECT_EQ(lines[2], R"({"type":"label","id":"status","text":"Status: Running"})");
  EXPECT_EQ(lines[3], R"({"type":"notify","title":"Update","body":"<b>1.2</b> & more"})");
  EXPECT_EQ(lines[4], R"({"type":"open","uri":"http://localhost:6052"})");
  // The percent sign and the markup come out as given: the text is neither used as a format string
  // nor escaped as markup.
  EXPECT_EQ(
      lines[5],
      R"({"type":"dialog","kind":"info","title":"Switch?","text":"To %s <b>beta</b>","buttons":["Switch","Cancel"],"answer":"cancel"})");
  auto menu_entry = json::parse(lines[1]);
  ASSERT_TRUE(menu_entry);
  const auto& items = menu_entry->as_object().find("items")->as_array();
  // Six counts the top level alone; the items of the two submenus are nested inside their parents.
  ASSERT_EQ(items.size(), 6u);
  // A separator has neither an id nor an enabled flag, so readers of the journal must not expect
  // them on each item.
  EXPECT_EQ(json::to_compact(items[1]), R"({"separator":true})");
  EXPECT_EQ(json::to_compact(items[2]), R"({"id":"status","text":"Status: Starting...","enabled":false})");
  EXPECT_EQ(
      json::to_compact(items[3]),
      R"J({"id":"backend","text":"Backend","enabled":true,"submenu":[{"id":"backend_vantor_stable","text":"● Korvane Vantor (stable)","enabled":true},{"id":"backend_vantor_beta","text":"○ Korvane Vantor (beta)","enabled":true}]})J");
}

TEST(HeadlessJournal, AppendsToAnExistingFileOfOurs) {
  TempDir dir;
  testsupport::write_file(dir / "j", "{\"earlier\":1}\n");
  HeadlessOptions o;
  o.journal_path = dir / "j";
  auto b = HeadlessBackend::create(o);
  ASSERT_TRUE(b->open("/tmp"));
  // The earlier line is kept and the new one follows it, so several runs can share one journal.
  EXPECT_EQ(testsupport::read_file(dir / "j"), "{\"earlier\":1}\n{\"type\":\"open\",\"uri\":\"/tmp\"}\n");
}

TEST(HeadlessJournal, RefusesPathsThatAreNotOurRegularFiles) {
  TempDir dir;
  testsupport::write_file(dir / "target", "keep\n");
  // The link points at a regular file of the same user, so a check that followed links would
  // wrongly accept it.
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  // Opening a FIFO normally blocks until the other end is opened, so a backend that did not guard
  // against it could hang here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "sub");
  testsupport::write_file(dir / "foreign", "x\n");
  // Giving a file to another user takes root. Without it chown is not even tried, and the foreign
  // cases are left out.
  bool foreign_checked = ::geteuid() == 0 && ::chown((dir / "foreign").c_str(), 65534, 65534) == 0;

  struct Case {
    const char* name;
    bool journal;
  };
  std::vector<Case> cases = {{"link", true},  {"link", false}, {"fifo", true},
                             {"fifo", false}, {"sub", true},   {"sub", false}};
  if (foreign_checked) {
    cases.push_back({"foreign", true});
    cases.push_back({"foreign", false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.journal ? " as journal" : " as script"));
    // Must exist before create(), which is where the warning is logged. A fresh capture in each
    // round keeps the count at one per case.
    logging::testing::Capture cap;
    HeadlessOptions o;
    if (c.journal)
      o.journal_path = dir / c.name;
    else
      o.script_path = dir / c.name;
    auto b = HeadlessBackend::create(o);
    // A refused path does not count as a journal or a script, so the tray stays off as if none had
    // been given.
    EXPECT_FALSE(b->tray_enabled());
    EXPECT_EQ(cap.count(logging::Level::Warn, c.journal ? "Headless journal" : "Headless script"), 1u);
    // The backend itself remains usable: calls succeed although nothing is written to the refused
    // path.
    ASSERT_TRUE(b->open("/x"));
  }
  EXPECT_EQ(testsupport::read_file(dir / "target"), "keep\n");
  EXPECT_EQ(testsupport::read_file(dir / "foreign"), "x\n");
}

TEST(HeadlessTray, PlainHeadlessHasNoTray) {
  auto b = HeadlessBackend::create({});
  EXPECT_FALSE(b->tray_enabled());
  auto tray = b->create_tray("main", icon(), true, "Korvane Vantor");
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error().message(), "no system tray in headless mode");
  // The failed attempt leaves no entry; the journal tells what was shown, not what was tried.
  EXPECT_TRUE(b->journal().empty());
}

TEST(HeadlessTray, MainThreadOnlyCallsFailElsewhere) {
  HeadlessOptions o;
  // The tray can also be switched on directly, without a journal or a script.
  o.tray = true;
  auto b = HeadlessBackend::create(o);
  auto tray = off_main([&] { return b->create_tray("main", icon(), true, "t"); });
  ASSERT_FALSE(tray);
  auto menu = off_main([&] { return b->build_menu(sample_tree()); });
  ASSERT_FALSE(menu);
  // Dialogs are the other way round: refused on the main thread.
  auto asked = b->ask("t", "x", "OK", "Cancel");
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().message(), "dialogs are refused on the main thread");
  EXPECT_FALSE(b->message("t", "x", framework::MessageKind::Info));
}

TEST(HeadlessTray, RefusesBadTreesAndImages) {
  HeadlessOptions o;
  o.tray = true;
  auto b = HeadlessBackend::create(o);
  // Ids are how items are found and clicked, so they must be unique within a tree and not empty.
  // Separators carry none and are exempt.
  EXPECT_FALSE(b->build_menu({MenuEntry::item("a", "A"), MenuEntry::item("a", "again")}));
  EXPECT_FALSE(b->build_menu({MenuEntry::item("", "no id")}));
  framework::Image bad = icon();
  // Leaves 7 bytes where a 2 by 1 image needs 8.
  bad.rgba.pop_back();
  EXPECT_FALSE(b->create_tray("main", bad, true, "t"));
  EXPECT_FALSE(b->has_tray());
}

TEST(HeadlessScript, ParsesEveryForm) {
  auto script = HeadlessScript::parse(
      "{\"answer\":\"ok\"}\n"
      "\n"
      "{\"answer\":\"close\"}\n"
      "{\"click\":\"quit\",\"after_ms\":250}\n"
      "{\"tray\":\"click\",\"button\":\"right\",\"state\":\"down\"}\n"
      "{\"fail\":\"set_text\",\"id\":\"channel_beta\"}\n"
      "{\"fail\":\"build_menu\",\"panic\":true}\n");
  ASSERT_TRUE(script) << script.error().message();
  // Each kind of line goes into a list of its own: answers, steps and failures. Order is kept
  // within a list, but not between an answer and a click. The blank line is skipped.
  EXPECT_EQ(script->answers, (std::deque<DialogAnswer>{DialogAnswer::Ok, DialogAnswer::Close}));
  ASSERT_EQ(script->steps.size(), 2u);
  EXPECT_EQ(script->steps[0].kind, framework::ScriptStep::Kind::Click);
  EXPECT_EQ(script->steps[0].id, "quit");
  EXPECT_EQ(script->steps[0].after, std::chrono::milliseconds(250));
  // A tray event is a step like a click on an item and shares its queue, so the two fire in the
  // order written.
  EXPECT_EQ(script->steps[1].event,
            (framework::TrayEvent{framework::TrayEvent::Kind::Click, framework::TrayEvent::Button::Right,
                                  framework::TrayEvent::State::Down}));
  ASSERT_EQ(script->failures.size(), 2u);
  EXPECT_EQ(script->failures[0].op, InjectedFailure::Op::SetText);
  EXPECT_EQ(script->failures[0].id, "channel_beta");
  EXPECT_TRUE(script->failures[1].panic);
}

TEST(HeadlessScript, NamesTheLineOfAnError) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Blank lines count towards the line number: in the second case the empty line is 1, the answer
  // 2 and the array 3. In the last case, column 10 is the length of the cut-off text, which the
  // JSON parser reports itself.
  const Case cases[] = {
      {"{\"answer\":\"maybe\"}", "line 1: unknown dialog answer \"maybe\""},
      {"\n{\"answer\":\"ok\"}\n[1]", "line 3: expected a JSON object"},
      {"{\"click\":\"quit\",\"after_ms\":-1}",
       "line 1: \"after_ms\" must be a whole number of milliseconds (at most one hour)"},
      {"{\"click\":\"quit\",\"run\":\"rm -rf /\"}", "line 1: unexpected key \"run\""},
      {"{\"exec\":\"sh\"}", "line 1: unknown script entry (expected answer, click, tray or fail)"},
      {"{\"fail\":\"notify\",\"id\":\"x\"}", "line 1: \"id\" applies to build_menu and set_text only"},
      {"{\"tray\":\"wiggle\"}", "line 1: unknown tray event \"wiggle\""},
      {"{\"answer\":", "line 1: EOF while parsing a value at line 1 column 10"},
  };
  for (const auto& c : cases) {
    auto r = HeadlessScript::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(HeadlessScript, AnswersDialogsInOrderThenCannotShowThem) {
  HeadlessScript s;
  // Five answers for seven dialogs: the last two find the queue empty.
  s.answers = {DialogAnswer::Ok, DialogAnswer::Cancel, DialogAnswer::Close, DialogAnswer::Fail, DialogAnswer::Ok};
  auto b = fwtest::headless(s);
  off_main([&] {
    auto a1 = b->ask("t", "1", "OK", "Cancel");
    auto a2 = b->ask("t", "2", "OK", "Cancel");
    auto a3 = b->ask("t", "3", "OK", "Cancel");
    auto a4 = b->ask("t", "4", "OK", "Cancel");
    EXPECT_TRUE(a1 && *a1);
    EXPECT_TRUE(a2 && !*a2);
    EXPECT_TRUE(a3 && !*a3);
    // Fail gives an error, which callers can tell from the plain "no" of Cancel and Close.
    EXPECT_FALSE(a4);
    EXPECT_TRUE(b->message("t", "5", framework::MessageKind::Warning));
    // Nothing left: the message returns at once, the question answers false.
    EXPECT_TRUE(b->message("t", "6", framework::MessageKind::Error));
    auto a7 = b->ask("t", "7", "OK", "Cancel");
    EXPECT_TRUE(a7 && !*a7);
    return 0;
  });
  std::vector<std::string> answers;
  for (const auto& e : b->journal_of("dialog")) answers.push_back(e.as_object().find("answer")->as_string());
  // A dialog is journaled even when its answer is a failure or when none was left, which is
  // recorded as "none".
  EXPECT_EQ(answers, (std::vector<std::string>{"ok", "cancel", "close", "fail", "ok", "none", "none"}));
  // Index 4 is the first message() call, after the four questions. It has a single button and
  // takes an answer from the same queue.
  auto msg = b->journal_of("dialog")[4];
  EXPECT_EQ(json::to_compact(*msg.as_object().find("buttons")), R"(["OK"])");
  EXPECT_EQ(msg.as_object().find("kind")->as_string(), "warning");
}

TEST(HeadlessScript, PanicAnswerThrowsInsideTheCall) {
  HeadlessScript s;
  // One answer per call: each dialog uses up its own, so both throw.
  s.answers = {DialogAnswer::Panic, DialogAnswer::Panic};
  auto b = fwtest::headless(s);
  off_main([&] {
    EXPECT_THROW((void)b->ask("t", "x", "OK", "Cancel"), std::runtime_error);
    EXPECT_THROW((void)b->message("t", "x", framework::MessageKind::Info), std::runtime_error);
    return 0;
  });
}

TEST(HeadlessScript, InjectedFailures) {
  HeadlessScript s;
  // The fields are the operation, the item it applies to and whether to throw. Without an item the
  // failure hits any call of that operation; with one, other items are unaffected.
  s.failures = {{InjectedFailure::Op::SetText, std::string("channel_beta"), false},
                {InjectedFailure::Op::Notify, std::nullopt, false},
                {InjectedFailure::Op::Open, std::nullopt, true}};
  auto b = fwtest::headless(s);
  ASSERT_TRUE(b->tray_enabled());
  auto menu = b->build_menu({MenuEntry::item("channel_stable", "○ Stable"), MenuEntry::item("channel_beta", "○ Beta")});
  ASSERT_TRUE(menu);
  EXPECT_TRUE((*menu)->item("channel_stable")->set_text("● Stable"));
  auto refused = (*menu)->item("channel_beta")->set_text("● Beta");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to set the text of menu item channel_beta (injected failure of set_text)");
  EXPECT_FALSE(b->notify("t", "b"));
  EXPECT_THROW((void)b->open("http://localhost:1"), std::runtime_error);
  // Calls that failed or threw leave no journal entry, unlike dialogs.
  EXPECT_TRUE(b->journal_of("notify").empty());
  EXPECT_TRUE(b->journal_of("open").empty());

  // Menu builds: one failing item fails the whole build; a panic throws.
  b->inject({InjectedFailure::Op::BuildMenu, std::string("channel_dev"), false});
  // The failure names channel_dev, so a tree without that item still builds.
  EXPECT_TRUE(b->build_menu({MenuEntry::item("other", "x")}));
  // The named item sits inside a submenu, so the failure has to be looked for at each depth.
  auto failed = b->build_menu(
      {MenuEntry::submenu("release_channel", "Release Channel", {MenuEntry::item("channel_dev", "Dev")})});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to build menu item channel_dev (injected failure of build_menu)");
  // Clears what was injected before, so that the next injection is the one in force.
  b->clear_failures();
  b->inject({InjectedFailure::Op::CreateTray, std::nullopt, true});
  EXPECT_THROW((void)b->create_tray("main", icon(), true, "t"), std::runtime_error);
  b->clear_failures();
  b->inject({InjectedFailure::Op::CreateTray, std::nullopt, false});
  EXPECT_FALSE(b->create_tray("main", icon(), true, "t"));
  EXPECT_FALSE(b->has_tray());
}

TEST(HeadlessLoop, ScriptedClicksReachTheHandlerOnlyForEnabledItems) {
  TempDir dir;
  testsupport::write_file(dir / "script",
                          "{\"click\":\"status\"}\n"      // disabled: dropped
                          "{\"click\":\"backend\"}\n"     // a submenu title: dropped
                          "{\"click\":\"inside_off\"}\n"  // inside a disabled submenu: dropped
                          "{\"click\":\"backend_vantor_beta\",\"after_ms\":5}\n"
                          "{\"tray\":\"click\",\"button\":\"left\",\"state\":\"up\"}\n"
                          "{\"click\":\"quit\"}\n");
  HeadlessOptions o;
  o.script_path = dir / "script";
  auto b = HeadlessBackend::create(o);
  ASSERT_TRUE(b->tray_enabled());
  // Must be in place before run(), since the warnings for dropped clicks are logged while the loop
  // plays the script.
  logging::testing::Capture cap;
  std::vector<std::string> seen;
  int ready = 0;
  std::thread::id loop_thread;
  b->run([&](const framework::LoopEvent& ev) {
    if (ev.kind == framework::LoopEvent::Kind::Ready) {
      ++ready;
      // Noted here to show that the handler runs on the thread that called run(), not on one of
      // the backend's own.
      loop_thread = std::this_thread::get_id();
      auto tray = b->create_tray("main", icon(), true, "Korvane Vantor");
      EXPECT_TRUE(tray);
      auto menu = b->build_menu(sample_tree());
      EXPECT_TRUE(menu);
      // The timer waits for the menu, its handler and the tray's handler.
      b->set_menu_handler([&](const std::string& id) {
        EXPECT_TRUE(b->is_main_thread());
        seen.push_back(id);
        // The last scripted click ends the loop; without this call run() would go on waiting.
        if (id == "quit") b->request_exit(4);
      });
      (*tray)->set_event_handler([&](const framework::TrayEvent& e) {
        seen.push_back(e.kind == framework::TrayEvent::Kind::Click ? "tray-click" : "tray-other");
      });
      EXPECT_TRUE((*tray)->set_menu(*menu));
      return false;
    }
    EXPECT_EQ(ev.code, 4);
    return true;
  });
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(loop_thread, std::this_thread::get_id());
  // The beta click is delayed by 5 ms, yet the steps after it still come later: the script is
  // played strictly in order.
  EXPECT_EQ(seen, (std::vector<std::string>{"backend_vantor_beta", "tray-click", "quit"}));
  // One warning for each of the three dropped clicks: the disabled item, the submenu title and the
  // item inside the disabled submenu.
  EXPECT_EQ(cap.count(logging::Level::Warn, "not an enabled item of the tray menu"), 3u);
}

TEST(HeadlessLoop, ReadyComesFirstAndExitRequestsCanBeDeclined) {
  auto b = HeadlessBackend::create({});
  std::vector<std::string> events;
  b->post([&] { events.push_back("posted before run"); });
  // Both the post and this request are made before run() and must be kept, then delivered behind
  // Ready in the order they were made.
  b->request_exit(1);
  b->run([&](const framework::LoopEvent& ev) {
    if (ev.kind == framework::LoopEvent::Kind::Ready) {
      events.push_back("ready");
      return false;
    }
    events.push_back("exit " + std::to_string(ev.code));
    if (ev.code == 1) {
      // A request made while another is being handled is queued and arrives as an event of its
      // own. Declining the first without it would leave the loop with nothing to end it.
      b->request_exit(2);
      return false;  // declined
    }
    return true;
  });
  EXPECT_EQ(events, (std::vector<std::string>{"ready", "posted before run", "exit 1", "exit 2"}));
}

TEST(HeadlessLoop, RelabelFromAnotherThreadNeverWaitsForABusyMainThread) {
  HeadlessOptions o;
  o.tray = true;
  auto b = HeadlessBackend::create(o);
  std::shared_ptr<framework::MenuItem> item;
  std::promise<void> relabelled;
  std::thread other;
  b->run([&](const framework::LoopEvent& ev) {
    if (ev.kind != framework::LoopEvent::Kind::Ready) return true;
    auto menu = b->build_menu(sample_tree());
    item = (*menu)->item("status");
    other = std::thread([&] {
      // If these calls waited for the main thread, they would deadlock: that thread is blocked
      // below until the promise is set.
      EXPECT_TRUE(item->set_text("Status: Stopped"));
      EXPECT_TRUE(item->set_enabled(true));
      relabelled.set_value();
    });
    // The main thread stays busy until the other thread's calls have returned.
    relabelled.get_future().wait();
    // The calls have returned, but their effect is still queued, because this handler has not
    // given the loop its turn yet.
    EXPECT_EQ(b->item_text("status"), "Status: Starting...");
    b->request_exit(0);
    return false;
  });
  other.join();
  // The changes were queued before the exit request, so they are applied before the loop ends.
  EXPECT_EQ(b->item_text("status"), "Status: Stopped");
  EXPECT_EQ(b->item_enabled("status"), true);
  auto labels = b->journal_of("label");
  // The change of text leaves a label entry; the change of the enabled state does not.
  ASSERT_EQ(labels.size(), 1u);
}

}  // namespace
