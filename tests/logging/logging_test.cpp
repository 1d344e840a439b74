/*
 * Exercises logging from the text of one record up to the process-wide install. Subscriber tests
 * build one over a temporary directory, log into it and read back the two places a record can
 * reach, the console descriptor and the day's file. Where the fixture is used, time comes from an
 * atomic value, so a test crosses midnight by storing a new time between two records. The
 * front-end tests use the LOG macros and collect records with Capture, while the install is run in
 * a helper process and judged by its output and its log file.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "korvane/build_config.h"
#include "logging/filter.h"
#include "logging/log.h"
#include "logging/subscriber.h"
#include "support/planted_entry.h"
#include "support/test_support.h"

namespace {

// The LOG_* macros used below record this as their target, and the capture test expects it in each
// record they make.
constexpr std::string_view LOG_TARGET = "korvane_desktop::tests::logging";

using namespace std::chrono_literals;
using logging::Level;
using std::chrono::system_clock;
using testing::HasSubstr;
using testing::Not;
namespace fs = std::filesystem;

// 2025-03-01T12:34:56.123456789Z
const system_clock::time_point kNoon =
    std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 12h + 34min + 56s + 123456789ns;

// The lambda owns the map, so the lookup stays valid after the caller's map is gone. An unset name
// gives nullopt and a name set to "" gives an empty string; the NO_COLOR and filter cases depend
// on that difference.
logging::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A subscriber writing to files of a temporary directory, with a clock the test moves.
struct Fixture {
  // Must stay the first member: the two paths below are built from it, and members are initialised
  // in the order of their declaration.
  testsupport::TempDir tmp{"kvlog"};
  // Only a path at this point. Building a subscriber creates the directory, unless a test has
  // filled it beforehand.
  fs::path logs = tmp.path() / "logs";
  fs::path console_path = tmp.path() / "console.out";
  int console_fd = -1;
  // Shared with the clock lambda that build() hands out, which holds its own reference. Atomic
  // because a subscriber may read it from several threads.
  std::shared_ptr<std::atomic<system_clock::time_point>> now =
      std::make_shared<std::atomic<system_clock::time_point>>(kNoon);

  Fixture() {
    console_fd = ::open(console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The ASSERT_ macros cannot be used in a constructor, so a failed open is recorded here and
    // the test goes on.
    EXPECT_GE(console_fd, 0);
  }
  // Tests declare their subscriber after the fixture, so it is destroyed first and the descriptor
  // is still open for as long as the subscriber lives.
  ~Fixture() { ::close(console_fd); }

  // The settings come from `env` alone and not from the process environment, so a NO_COLOR set in
  // the shell that runs the tests changes nothing. `dir` replaces the logs directory for the test
  // that needs one that cannot be used.
  std::unique_ptr<logging::Subscriber> build(std::map<std::string, std::string> env,
                                             std::optional<fs::path> dir = std::nullopt) {
    logging::SubscriberOptions o;
    o.env = env_of(std::move(env));
    o.logs_dir = dir ? *dir : logs;
    o.clock = [now = now] { return now->load(); };
    o.console_fd = console_fd;
    return logging::Subscriber::build(std::move(o));
  }

  // Reads by path and not through console_fd, so the position at which the next record is written
  // does not move.
  std::string console() const { return testsupport::read_file(console_path); }
  std::string file(const std::string& name) const { return testsupport::read_file(logs / name); }
};

// Takes in directories and symlinks as well as files. The set makes the unspecified order of the
// directory iterator irrelevant.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(LoggingLine, LayoutIsTheSameInBothSinksWithUtcMicroseconds) {
  Fixture f;
  // debug is asked for because the default filter would drop the fourth record, and NO_COLOR
  // because the two sinks can be equal byte for byte only without colour codes.
  auto sub = f.build({{"NO_COLOR", "1"}, {"KORVANE_DESKTOP_LOG", "debug"}});
  ASSERT_TRUE(sub->has_file_sink());
  EXPECT_EQ(sub->current_file(), f.logs / "app.2025-03-01.log");

  sub->log("korvane_desktop::settings", Level::Error, "e");
  sub->log("korvane_desktop::settings", Level::Warn, "w");
  sub->log("korvane_desktop::settings", Level::Info, "Settings saved to \"/x\"");
  sub->log("korvane_desktop::settings", Level::Debug, "d");
  // The fraction .123456789 is cut to .123456, not rounded to .123457. Levels are right-aligned to
  // five characters, hence the second blank before WARN and INFO.
  const std::string expected =
      "2025-03-01T12:34:56.123456Z ERROR korvane_desktop::settings: e\n"
      "2025-03-01T12:34:56.123456Z  WARN korvane_desktop::settings: w\n"
      "2025-03-01T12:34:56.123456Z  INFO korvane_desktop::settings: Settings saved to \"/x\"\n"
      "2025-03-01T12:34:56.123456Z DEBUG korvane_desktop::settings: d\n";
  // Nothing is flushed before reading, so a record must have reached both files by the time log()
  // returns.
  EXPECT_EQ(f.console(), expected);
  EXPECT_EQ(f.file("app.2025-03-01.log"), expected);
}

TEST(LoggingLine, FileNameIsTheUtcDate) {
  using namespace std::chrono;
  EXPECT_EQ(logging::log_file_name(sys_days{year{2025} / 3 / 1}), "app.2025-03-01.log");
  // The last microsecond of the year still belongs to the old day: the date is cut down, never
  // rounded up.
  EXPECT_EQ(logging::log_file_name(sys_days{year{2024} / 12 / 31} + 23h + 59min + 59s + 999999us),
            "app.2024-12-31.log");
  EXPECT_EQ(logging::log_file_name(sys_days{year{2025} / 1 / 1}), "app.2025-01-01.log");
}

TEST(LoggingLine, ColourOnlyOnTheConsoleLevelUnlessNoColorIsNonEmpty) {
  struct Case {
    std::optional<std::string> no_color;
    bool colour;
  };
  // Only emptiness counts, not meaning: "" leaves the colour on, and "false" turns it off just as
  // "1" does.
  for (const Case& c : {Case{std::nullopt, true}, Case{"", true}, Case{"1", false}, Case{"false", false}}) {
    SCOPED_TRACE(c.no_color.value_or("<unset>"));
    Fixture f;
    std::map<std::string, std::string> env;
    if (c.no_color) env["NO_COLOR"] = *c.no_color;
    auto sub = f.build(env);
    sub->log("korvane_desktop::a", Level::Info, "hello");
    sub->log("korvane_desktop::a", Level::Error, "bad");
    const std::string console = f.console();
    if (c.colour) {
      // The colour codes enclose the padded level, so the blank that aligns INFO lies inside them
      // and the rest of the line is plain.
      EXPECT_EQ(console,
                "2025-03-01T12:34:56.123456Z \x1b[32m INFO\x1b[0m korvane_desktop::a: hello\n"
                "2025-03-01T12:34:56.123456Z \x1b[31mERROR\x1b[0m korvane_desktop::a: bad\n");
    } else {
      EXPECT_EQ(console.find('\x1b'), std::string::npos) << console;
    }
    // Checked in the coloured cases too: the file stays free of escape codes whatever the console
    // shows.
    const std::string file = f.file("app.2025-03-01.log");
    EXPECT_THAT(file, HasSubstr(" INFO korvane_desktop::a: hello\n"));
    EXPECT_EQ(file.find('\x1b'), std::string::npos) << file;
  }
}

TEST(LoggingFilter, DefaultDropsDebugAndOtherTargetsInBothSinks) {
  Fixture f;
  auto sub = f.build({{"NO_COLOR", "1"}});
  sub->log("korvane_desktop::platform::paths", Level::Debug, "Data directory: \"/d\"");
  sub->log("korvane_desktop::platform::paths", Level::Info, "kept info");
  sub->log("korvane_desktop", Level::Warn, "kept root");
  // Shares the leading characters of the application's target but has no "::" after them, so it
  // counts as another target and even an error is dropped.
  sub->log("korvane_desktopx", Level::Error, "other crate");
  sub->log("glib::Gtk", Level::Error, "library error");
  sub->log("hyper", Level::Info, "library info");
  for (const std::string& out : {f.console(), f.file("app.2025-03-01.log")}) {
    EXPECT_THAT(out, Not(HasSubstr("Data directory")));
    EXPECT_THAT(out, HasSubstr("kept info"));
    EXPECT_THAT(out, HasSubstr("kept root"));
    EXPECT_THAT(out, Not(HasSubstr("other crate")));
    EXPECT_THAT(out, Not(HasSubstr("library")));
  }
}

TEST(LoggingFilter, VariableEnablingDebugShowsDebugInBothSinksAndBadValuesFallBack) {
  struct Case {
    std::string value;
    bool debug_shown;
    bool library_shown;
  };
  // The last three cases share their flags for different reasons: "korvane_desktop=loud" and ""
  // give no usable filter, so the default applies, while "off" is a valid filter that stops
  // everything. A bare "debug" names no target and therefore lets the library's warning through as
  // well.
  for (const Case& c : {Case{"korvane_desktop=debug", true, false}, Case{"debug", true, true},
                        Case{"korvane_desktop::platform=debug,korvane_desktop=info", true, false},
                        Case{"korvane_desktop=loud", false, false}, Case{"", false, false},
                        Case{"off", false, false}}) {
    SCOPED_TRACE(c.value);
    Fixture f;
    auto sub = f.build({{"NO_COLOR", "1"}, {"KORVANE_DESKTOP_LOG", c.value}});
    sub->log("korvane_desktop::platform::paths", Level::Debug, "Data directory: \"/d\"");
    sub->log("gdk", Level::Warn, "library warning");
    for (const std::string& out : {f.console(), f.file("app.2025-03-01.log")}) {
      // Comparing two truth values checks with one line that the record is there when expected and
      // absent when not.
      EXPECT_EQ(out.find("DEBUG korvane_desktop::platform::paths: Data directory: \"/d\"") != std::string::npos,
                c.debug_shown)
          << out;
      EXPECT_EQ(out.find("library warning") != std::string::npos, c.library_shown) << out;
    }
  }
}

TEST(LoggingFilter, DirectiveSyntax) {
  struct Case {
    std::string text;
    std::string target;
    Level level;
    bool enabled;
  };
  // A level lets through itself and what is more severe: with warn, Warn passes and Info does not,
  // and with trace, Debug passes. Level names are accepted in capitals too.
  const Case cases[] = {
      {"korvane_desktop=info", "korvane_desktop::x", Level::Info, true},
      {"korvane_desktop=info", "korvane_desktop::x", Level::Debug, false},
      {"korvane_desktop=info", "korvane_desktop", Level::Error, true},
      {"korvane_desktop=info", "korvane_desktopx", Level::Error, false},
      {"korvane_desktop=info", "other", Level::Error, false},
      {"korvane_desktop=warn", "korvane_desktop::x", Level::Info, false},
      {"korvane_desktop=warn", "korvane_desktop::x", Level::Warn, true},
      {"korvane_desktop=ERROR", "korvane_desktop::x", Level::Error, true},
      {"korvane_desktop=trace", "korvane_desktop::x", Level::Debug, true},
      // The longest matching target wins, whatever the order.
      {"korvane_desktop::settings=debug,korvane_desktop=info", "korvane_desktop::settings::io", Level::Debug, true},
      {"korvane_desktop=info,korvane_desktop::settings=debug", "korvane_desktop::settings", Level::Debug, true},
      {"korvane_desktop::settings=debug,korvane_desktop=info", "korvane_desktop::paths", Level::Debug, false},
      {"korvane_desktop=debug,korvane_desktop::settings=off", "korvane_desktop::settings", Level::Error, false},
      // A bare level applies to everything not named more precisely.
      {"warn", "glib", Level::Warn, true},
      {"warn,korvane_desktop=debug", "glib", Level::Info, false},
      {"warn,korvane_desktop=debug", "korvane_desktop::a", Level::Debug, true},
      {"off", "korvane_desktop", Level::Error, false},
      // Blanks and empty directives.
      {" korvane_desktop = debug , ", "korvane_desktop::a", Level::Debug, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.target);
    auto f = logging::Filter::parse(c.text);
    // Ends the test at text that does not parse, since the next line dereferences the optional.
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->enabled(c.target, c.level), c.enabled);
  }
  // One bad directive spoils the whole text: "korvane_desktop=info,nonsense" gives no filter at
  // all, not one with its first half. Empty directives are skipped beside a valid one, but a text
  // made only of them is refused, as is a target without a level.
  for (std::string_view bad : {"", " , ", "loud", "korvane_desktop", "korvane_desktop=", "=info",
                               "korvane desktop=info", "korvane_desktop=info,nonsense", "a=b=info"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(logging::Filter::parse(bad).has_value());
  }
}

// Creates the files in this order, apart in time so that their creation times differ.
void create_in_order(const fs::path& dir, const std::vector<std::string>& names) {
  fs::create_directories(dir);
  for (const auto& n : names) {
    testsupport::write_file(dir / n, n + "\n");
    // Files made in quick succession could get the same creation time, which would leave open
    // which of them is pruned first.
    std::this_thread::sleep_for(20ms);
  }
}

TEST(LoggingFile, BuildingKeepsSixOlderFilesByCreationTimePlusToday) {
  Fixture f;
  // Created first but not first by name: the creation time decides, not the name.
  create_in_order(f.logs, {"app.2025-02-05.log", "app.2025-02-01.log", "app.2025-02-02.log", "app.2025-02-03.log",
                           "app.2025-02-04.log", "app.2025-02-06.log", "app.2025-02-07.log"});
  // Five entries that pruning must neither delete nor count: another prefix, text after ".log",
  // another ending, a directory and a symlink. They are newer than the dated files, so counting
  // any of them would push a further dated file out.
  testsupport::write_file(f.logs / "dashboard.log", "backend\n");
  testsupport::write_file(f.logs / "dashboard.log.1", "backend\n");
  testsupport::write_file(f.logs / "app.notes.txt", "x\n");
  fs::create_directory(f.logs / "app.dir.log");
  fs::create_symlink(f.logs / "dashboard.log", f.logs / "app.link.log");

  auto sub = f.build({{"NO_COLOR", "1"}});
  ASSERT_TRUE(sub->has_file_sink());
  sub->log("korvane_desktop::x", Level::Info, "today");

  // Of seven dated files the one created first, app.2025-02-05.log, is gone although
  // app.2025-02-01.log sorts before it. Six remain, and today's makes seven.
  EXPECT_EQ(names_in(f.logs),
            (std::set<std::string>{"app.2025-02-01.log", "app.2025-02-02.log", "app.2025-02-03.log",
                                   "app.2025-02-04.log", "app.2025-02-06.log", "app.2025-02-07.log",
                                   "app.2025-03-01.log", "dashboard.log", "dashboard.log.1", "app.notes.txt",
                                   "app.dir.log", "app.link.log"}));
  // app.link.log points at this file, so the unchanged content also shows that nothing was written
  // through the link.
  EXPECT_EQ(f.file("dashboard.log"), "backend\n");
}

TEST(LoggingFile, TodaysExistingFileCountsAndIsAppendedTo) {
  Fixture f;
  create_in_order(f.logs, {"app.2025-02-01.log", "app.2025-02-02.log", "app.2025-02-03.log", "app.2025-02-04.log",
                           "app.2025-02-05.log", "app.2025-02-06.log", "app.2025-02-07.log"});
  // Made after the others, so it is the newest by creation and pruning does not reach it.
  testsupport::write_file(f.logs / "app.2025-03-01.log", "earlier run\n");

  auto sub = f.build({{"NO_COLOR", "1"}});
  sub->log("korvane_desktop::x", Level::Info, "second run");

  auto names = names_in(f.logs);
  // Here today's file is one of the six that are kept: of eight files the two oldest go, which
  // leaves 02-03 to 02-07 and today's. When today's file does not exist yet, as in the test above,
  // it comes on top of the six.
  EXPECT_EQ(names.size(), 6u);
  EXPECT_FALSE(names.count("app.2025-02-01.log"));
  EXPECT_FALSE(names.count("app.2025-02-02.log"));
  EXPECT_THAT(f.file("app.2025-03-01.log"), testing::StartsWith("earlier run\n"));
  EXPECT_THAT(f.file("app.2025-03-01.log"), HasSubstr("second run"));
}

TEST(LoggingFile, FirstRecordAfterUtcMidnightStartsANewFileAndPrunes) {
  Fixture f;
  // 02-24 is created first and 02-23 last, so order by creation and order by name disagree on
  // which file is the oldest.
  create_in_order(f.logs, {"app.2025-02-24.log", "app.2025-02-25.log", "app.2025-02-26.log", "app.2025-02-27.log",
                           "app.2025-02-28.log", "app.2025-02-23.log"});
  using namespace std::chrono;
  const auto day1 = sys_days{year{2025} / 3 / 1};
  // One microsecond before midnight UTC, the last instant that the microsecond layout can still
  // show for this day.
  f.now->store(day1 + 23h + 59min + 59s + 999999us);
  auto sub = f.build({{"NO_COLOR", "1"}});
  EXPECT_EQ(names_in(f.logs).size(), 7u);  // six older plus today's
  sub->log("korvane_desktop::x", Level::Info, "before midnight");
  // Exactly midnight already belongs to the new day. The record logged next is the first to see
  // it.
  f.now->store(day1 + 24h);
  sub->log("korvane_desktop::x", Level::Info, "after midnight");
  sub->log("korvane_desktop::x", Level::Info, "later that day");

  EXPECT_EQ(sub->current_file(), f.logs / "app.2025-03-02.log");
  // Whole-file equality shows that neither later record went to the old day's file.
  EXPECT_EQ(f.file("app.2025-03-01.log"), "2025-03-01T23:59:59.999999Z  INFO korvane_desktop::x: before midnight\n");
  EXPECT_EQ(f.file("app.2025-03-02.log"),
            "2025-03-02T00:00:00.000000Z  INFO korvane_desktop::x: after midnight\n"
            "2025-03-02T00:00:00.000000Z  INFO korvane_desktop::x: later that day\n");
  auto names = names_in(f.logs);
  // At the change of day there are seven files: six older ones and that of March 1. One is pruned
  // to leave six, and the new day's file makes seven again.
  EXPECT_EQ(names.size(), 7u);
  EXPECT_FALSE(names.count("app.2025-02-24.log"));  // the oldest by creation
  EXPECT_TRUE(names.count("app.2025-02-23.log"));
}

TEST(LoggingFile, UnusableLogsDirectoryLeavesTheConsoleOnly) {
  Fixture f;
  // A regular file where a directory is needed makes creating `logs` fail for every user. Taking
  // away permissions would not stop a test run as root.
  testsupport::write_file(f.tmp.path() / "blocker", "x");
  auto sub = f.build({{"NO_COLOR", "1"}}, f.tmp.path() / "blocker" / "logs");
  EXPECT_FALSE(sub->has_file_sink());
  EXPECT_EQ(sub->current_file(), std::nullopt);
  sub->log("korvane_desktop::x", Level::Info, "still on the console");
  EXPECT_THAT(f.console(), HasSubstr("still on the console"));
}

TEST(LoggingFile, AFifoInPlaceOfTodaysFileIsNeverWaitedOn) {
  Fixture f;
  fs::create_directories(f.logs);
  const fs::path fifo = f.logs / "app.2025-03-01.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing normally blocks until somebody reads, so the build runs in a thread
  // that can be given a limit. The future's destructor waits for that thread, so a blocked build
  // has to be released before the test can leave, even on failure.
  auto built = std::async(std::launch::async, [&] { return f.build({{"NO_COLOR", "1"}}); });
  if (built.wait_for(10s) != std::future_status::ready) {
    // Let the blocked open go so the test can end.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The reader stays open until the build has ended, so the released writer does not lose its
    // other end halfway.
    built.wait();
    ::close(reader);
    FAIL() << "building the subscriber waited on the FIFO";
  }
  auto sub = built.get();
  // Not blocking is only half of it: the FIFO must also be refused as a log file, which leaves the
  // console alone.
  EXPECT_FALSE(sub->has_file_sink());
  sub->log("korvane_desktop::x", Level::Info, "still on the console");
  EXPECT_THAT(f.console(), HasSubstr("still on the console"));
}


TEST(LoggingFile, WhatIsNotOurRegularFileAtTodaysPlaceIsNeverWrittenThrough) {
  // Begins right after the timestamp. Its first blank separates the fields and its second pads
  // WARN to five characters.
  const std::string kWarn = "  WARN korvane_desktop::logging: Not writing the log file \"";
  for (const auto& c : testsupport::planted_entries()) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const fs::path today = f.logs / "app.2025-03-01.log";
    const fs::path outside = f.tmp.path() / "outside";
    // Has to come before build(), which opens the day's file. The same kind and paths go to
    // expect_untouched() at the end, which compares what was planted with what is there then.
    testsupport::plant(c.kind, today, outside);
    auto sub = f.build({{"NO_COLOR", "1"}});
    EXPECT_FALSE(sub->has_file_sink());
    sub->log("korvane_desktop::x", Level::Info, "the app runs on");
    sub->flush();
    const std::string console = f.console();
    // Comparing the whole console shows exactly one WARN, written during the build and so ahead of
    // the test's own record, with the reason that belongs to this kind of entry.
    EXPECT_EQ(console, "2025-03-01T12:34:56.123456Z" + kWarn + today.string() + "\": " + c.reason + "\n" +
                           "2025-03-01T12:34:56.123456Z  INFO korvane_desktop::x: the app runs on\n");
    testsupport::expect_untouched(c.kind, today, outside);
  }

  // The same at the first record after midnight: the day's file is refused with one WARN
  // and the previous day's file goes on; it is never written through.
  for (const auto& c : testsupport::planted_entries()) {
    SCOPED_TRACE("after midnight: " + c.name);
    Fixture f;
    using namespace std::chrono;
    const auto day1 = sys_days{year{2025} / 3 / 1};
    // An hour before midnight, so the build opens the file of March 1 normally and the planted
    // entry is met only at the change of day.
    f.now->store(day1 + 23h);
    auto sub = f.build({{"NO_COLOR", "1"}});
    ASSERT_TRUE(sub->has_file_sink());
    const fs::path next = f.logs / "app.2025-03-02.log";
    const fs::path outside = f.tmp.path() / "outside";
    // Planted after the build at the next day's name, so it is the switch to the new file that
    // runs into it.
    testsupport::plant(c.kind, next, outside);
    f.now->store(day1 + 24h);
    sub->log("korvane_desktop::x", Level::Info, "after midnight");
    // A second record on the new day: it must still reach the old file, and it must not bring a
    // second warning.
    sub->log("korvane_desktop::x", Level::Info, "later that day");
    EXPECT_EQ(sub->current_file(), f.logs / "app.2025-03-01.log");
    EXPECT_THAT(f.file("app.2025-03-01.log"), HasSubstr("later that day"));
    const std::string console = f.console();
    // A warning repeated with each record would be counted twice here.
    EXPECT_EQ(testsupport::count_of(console, kWarn + next.string() + "\": " + c.reason + "\n"), 1u) << console;
    testsupport::expect_untouched(c.kind, next, outside);
  }
}

TEST(LoggingConsole, WriteErrorsAreIgnored) {
  struct sigaction ignore {}, old {};
  // Writing to a pipe without a reader raises SIGPIPE, which by default would end the whole test
  // program. Ignored, it leaves a plain EPIPE error. The old action is put back at the end for the
  // tests that follow.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);  // the reader is gone: writes fail with EPIPE

  // Two ways for a write to fail: EPIPE on the pipe without a reader and EBADF on -1.
  for (int fd : {fds[1], -1}) {
    testsupport::TempDir tmp("kvlog");
    // No clock is set here, so the day is not fixed and the log file has to be found through
    // current_file().
    logging::SubscriberOptions o;
    o.env = env_of({});
    o.logs_dir = tmp.path() / "logs";
    o.console_fd = fd;
    auto sub = logging::Subscriber::build(std::move(o));
    sub->log("korvane_desktop::x", Level::Error, "nobody reads this");
    sub->log("korvane_desktop::x", Level::Error, "nor this");
    sub->flush();
    // The file sink still gets everything.
    EXPECT_THAT(testsupport::read_file(*sub->current_file()), HasSubstr("nor this"));
  }
  ::close(fds[1]);
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(LoggingFile, ConcurrentWritersNeverInterleaveLines) {
  Fixture f;
  auto sub = f.build({{"NO_COLOR", "1"}});
  std::vector<std::thread> threads;
  // 8 threads with 200 records each make the 1600 lines expected below. `t` is captured by value
  // because the loop goes on changing it while the threads run.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) sub->log("korvane_desktop::x", Level::Info, fmt::format("t{} line {}", t, i));
    });
  // The file is read only after all writers have ended; otherwise the count could miss lines.
  for (auto& t : threads) t.join();
  const std::string file = f.file("app.2025-03-01.log");
  // The count finds lost or split records, but two records mixed into each other could still give
  // the right number. The pattern below therefore checks each line as a whole.
  size_t lines = 0, pos = 0;
  while ((pos = file.find('\n', pos)) != std::string::npos) ++lines, ++pos;
  EXPECT_EQ(lines, 1600u);
  std::istringstream in(file);
  for (std::string line; std::getline(in, line);)
    ASSERT_THAT(line,
                testing::MatchesRegex(R"(2025-03-01T12:34:56\.123456Z  INFO korvane_desktop::x: t[0-7] line [0-9]+)"));
}

// Counts how often it is formatted.
struct Counted {
  // Borrowed: the counter has to outlive every record that may still format this value.
  std::atomic<int>* count;
};

}  // namespace

// A specialisation of a fmt template cannot sit inside the unnamed namespace, so that namespace is
// closed before it and opened again after it.
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  // Increments first and prints the new value, so the text itself tells how often formatting has
  // happened: "1" the first time. The object is const, but the counter is changed through its
  // pointer.
  auto format(const Counted& c, fmt::format_context& ctx) const {
    return fmt::formatter<int>::format(++*c.count, ctx);
  }
};

namespace {

// Depends on there being no subscriber and no Capture in this process at this point, which is why
// the install tests use a helper process.
TEST(LoggingFrontEnd, RecordsBeforeInstallAreDroppedUnformatted) {
  std::atomic<int> formatted{0};
  LOG_ERROR("dropped {}", Counted{&formatted});
  logging::write_external("glib", Level::Error, "dropped too");
  // A dropped record must not cost the formatting of its arguments. The counter would be 1 had
  // LOG_ERROR built its text first.
  EXPECT_EQ(formatted.load(), 0);
}

TEST(LoggingFrontEnd, CaptureCollectsEveryRecordWhileItLives) {
  std::atomic<int> formatted{0};
  {
    logging::testing::Capture cap;
    LOG_ERROR("e {}", 1);
    LOG_WARN("w {}", "two");
    LOG_INFO("i");
    // Captured although the default filter of a subscriber would drop Debug: a Capture takes all
    // levels.
    LOG_DEBUG("d {}", Counted{&formatted});
    logging::write_external("glib::Gtk", Level::Warn, "from a library");
    {
      // Captures can be nested. The inner one starts empty and gets only what is logged while it
      // lives, and the outer one gets that record too.
      logging::testing::Capture inner;
      LOG_INFO("seen by both");
      EXPECT_EQ(inner.records().size(), 1u);
    }
    using R = logging::testing::Record;
    // Records come in the order of logging, with their texts already formatted. "d 1" shows that
    // the argument was formatted for the first time.
    EXPECT_EQ(cap.records(), (std::vector<R>{{Level::Error, std::string(LOG_TARGET), "e 1"},
                                             {Level::Warn, std::string(LOG_TARGET), "w two"},
                                             {Level::Info, std::string(LOG_TARGET), "i"},
                                             {Level::Debug, std::string(LOG_TARGET), "d 1"},
                                             {Level::Warn, "glib::Gtk", "from a library"},
                                             {Level::Info, std::string(LOG_TARGET), "seen by both"}}));
    // Level and text must match in the same record: "library" occurs in a Warn record, so asking
    // for it with Error finds nothing.
    EXPECT_TRUE(cap.contains(Level::Warn, "library"));
    EXPECT_FALSE(cap.contains(Level::Error, "library"));
    // "i" and "seen by both" are the two Info records.
    EXPECT_EQ(cap.count(Level::Info), 2u);
    cap.clear();
    EXPECT_TRUE(cap.records().empty());
  }
  LOG_DEBUG("after {}", Counted{&formatted});
  // Still 1 from the captured record: with both captures gone, LOG_DEBUG is dropped without being
  // formatted.
  EXPECT_EQ(formatted.load(), 1);
}

TEST(LoggingFrontEnd, CaptureIsThreadSafe) {
  logging::testing::Capture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        logging::testing::Capture mine;  // captures coming and going meanwhile
        LOG_INFO("thread {} record {}", t, i);
      }
    });
  for (auto& t : threads) t.join();
  // 8 x 500 records. `cap` lives through all of it, so it must miss none and get none twice while
  // other captures are added and removed.
  EXPECT_EQ(cap.count(Level::Info, "thread "), 4000u);
  EXPECT_EQ(cap.count(Level::Info, "thread 3 record 499"), 1u);
}

// The global install, once per process: in a helper subprocess.
struct HelperRun {
  testsupport::ProcessResult result;
  std::string log_file;  // contents of the only app.*.log file
  // Tells whether log_file can be relied on: with several files it would hold just the one read
  // last.
  size_t log_files = 0;
};

HelperRun run_helper(const std::string& mode, std::map<std::string, std::string> extra) {
  testsupport::TempDir home("kvh");
  // Variables that would decide the outcome are erased first, so that only a case's own values
  // count.
  auto env = testsupport::current_env();
  env.erase("XDG_DATA_HOME");
  env.erase("KORVANE_DESKTOP_LOG");
  env.erase("NO_COLOR");
  env["HOME"] = home.path().string();
  // Applied after the erasing, so a case can set NO_COLOR or KORVANE_DESKTOP_LOG again, even to
  // "".
  for (auto& [k, v] : extra) env[k] = v;
  testsupport::ProcessOptions opts;
  opts.env = env;
  opts.timeout = 30s;
  HelperRun run;
  run.result = testsupport::run_process({(testsupport::helper_dir() / "log_install").string(), mode}, opts);
  // With XDG_DATA_HOME removed, the data directory is the standard place below HOME. The files are
  // read here because the temporary home goes away when this function returns.
  const fs::path logs = home.path() / ".local/share" / build_config::APP_IDENTIFIER / "logs";
  // If the helper made no logs directory, the range is empty and log_files stays 0, which the
  // caller can report; the form without an error code would throw.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(logs, ec)) {
    ++run.log_files;
    run.log_file = testsupport::read_file(e.path());
    EXPECT_THAT(e.path().filename().string(), testing::MatchesRegex(R"(app\.[0-9]{4}-[0-9]{2}-[0-9]{2}\.log)"));
  }
  return run;
}

TEST(LoggingInstall, InstallsConsoleFileAndFilterFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    bool debug;
    bool library;
    bool colour;
  };
  // The third case sets NO_COLOR to "", which keeps the colour, and the last one gives a filter
  // that cannot be parsed, which must behave like the first case with nothing set.
  const Case cases[] = {
      {{}, false, false, true},
      {{{"NO_COLOR", "1"}}, false, false, false},
      {{{"KORVANE_DESKTOP_LOG", "korvane_desktop=debug"}, {"NO_COLOR", ""}}, true, false, true},
      {{{"KORVANE_DESKTOP_LOG", "debug"}}, true, true, true},
      {{{"KORVANE_DESKTOP_LOG", "no such level"}}, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    HelperRun run = run_helper("once", c.env);
    ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
    EXPECT_EQ(run.log_files, 1u);
    // The helper reports its count on standard error. With debug on, the record reaches console
    // and file yet is formatted once, so both sinks share one text; with debug off it is not
    // formatted at all.
    EXPECT_THAT(run.result.err, HasSubstr(c.debug ? "formatted=1" : "formatted=0"));
    for (const std::string& out : {run.result.out, run.log_file}) {
      EXPECT_THAT(out, HasSubstr("korvane_desktop::tests::log_install: started 7"));
      // Level and message are searched for separately because on a coloured console an escape code
      // stands between them, and one joined string would match only in the file.
      const bool debug_shown = out.find("DEBUG") != std::string::npos &&
                               out.find(" korvane_desktop::tests::log_install: Data directory: 1") != std::string::npos;
      EXPECT_EQ(debug_shown, c.debug) << out;
      EXPECT_EQ(out.find("glib::Gtk: library warning") != std::string::npos, c.library) << out;
    }
    // Colour is judged on standard output, which is the console of the helper. The log file must
    // have none in any case.
    EXPECT_EQ(run.result.out.find('\x1b') != std::string::npos, c.colour) << run.result.out;
    EXPECT_EQ(run.log_file.find('\x1b'), std::string::npos);
  }
}

TEST(LoggingInstall, SecondInstallStopsTheProcess) {
  HelperRun run = run_helper("twice", {{"NO_COLOR", "1"}});
  EXPECT_EQ(run.result.exit_code, 1);
  // The message is the whole of standard error. Together with exit status 1 and the absent later
  // record it shows that the process ended at the second install and did not go on with the first
  // subscriber.
  EXPECT_EQ(run.result.err, "failed to set global default subscriber\n");
  EXPECT_THAT(run.result.out, HasSubstr("INFO korvane_desktop::tests::log_install: before the second install\n"));
  EXPECT_THAT(run.result.out, Not(HasSubstr("after the second install")));
}

}  // namespace
