// The application's own files end to end: what stands at the log files' places, a data
// directory that is not ours, and directories that cannot be made. The real binary in a
// temporary HOME with the headless backend.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/subscriber.h"
#include "support/app_process.h"
#include "support/planted_entry.h"
#include "support/test_support.h"

using namespace std::chrono_literals;
using testsupport::AppOptions;
using testsupport::AppProcess;
using testsupport::Planted;

namespace {

namespace fs = std::filesystem;

// The daily log's name today and tomorrow (a run across midnight meets the second).
std::vector<std::string> daily_log_names() {
  const auto now = std::chrono::system_clock::now();
  return {logging::log_file_name(now), logging::log_file_name(now + 24h)};
}

// An interpreter that leaves a mark when anything runs it.
fs::path plant_python(const fs::path& data_dir, const fs::path& mark) {
  const fs::path python = data_dir / "python" / "bin" / "python3";
  testsupport::write_file(python, "#!/bin/sh\necho ran >> '" + mark.string() + "'\n");
  ::chmod(python.c_str(), 0755);
  return python;
}

void chown_tree(const fs::path& root, uid_t uid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0);
  for (const auto& e : fs::recursive_directory_iterator(root)) ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
}

TEST(AppFiles, LinksAtTheLogFilesAreNeverFollowedAndTheAppRuns) {
  AppProcess app;
  const fs::path logs = app.data_dir() / "logs";
  const fs::path outside = app.home() / "outside";
  const fs::path never_made = app.home() / "never-made";
  for (const auto& name : daily_log_names()) testsupport::plant(Planted::LinkOutside, logs / name, outside);
  testsupport::plant(Planted::DanglingLink, logs / "dashboard.log", never_made);

  testsupport::start_ready(app);
  const std::string out = app.output();
  EXPECT_NE(out.find("WARN korvane_desktop::logging: Not writing the log file \"" + logs.string()), std::string::npos)
      << out;
  testsupport::expect_untouched(Planted::LinkOutside, logs / daily_log_names()[0], outside);
  testsupport::expect_untouched(Planted::DanglingLink, logs / "dashboard.log", never_made);
  // The link went aside; the backend writes a file of ours.
  EXPECT_TRUE(testsupport::is_planted(Planted::DanglingLink, logs / "dashboard.log.1", never_made));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(logs / "dashboard.log")));
}

// A second name of a file outside the data directory at the day's log (and at the next
// day's, for a run across midnight) and at dashboard.log: a start and a quit leave the
// file as it was, a WARN says why the log file is not written, and dashboard.log's second
// name goes aside like any entry there.
TEST(AppFiles, ASecondNameAtTheLogFilesIsNeverWrittenThroughAndTheAppRuns) {
  AppProcess app;
  const fs::path logs = app.data_dir() / "logs";
  const fs::path notes = app.home() / "notes.txt";
  const fs::path other_notes = app.home() / "other-notes.txt";
  for (const auto& name : daily_log_names()) testsupport::plant(Planted::HardLink, logs / name, notes);
  testsupport::plant(Planted::HardLink, logs / "dashboard.log", other_notes);

  testsupport::start_ready(app);
  auto quit = app.run_client({"quit"});
  EXPECT_EQ(quit.exit_code, 0) << quit.out << quit.err;
  const auto status = app.wait_exit(40s);
  ASSERT_TRUE(status) << app.output();
  EXPECT_EQ(*status, 0) << app.output();

  const std::string out = app.output();
  bool warned = false;
  for (const auto& name : daily_log_names())
    warned |= out.find("WARN korvane_desktop::logging: Not writing the log file \"" + (logs / name).string() +
                       "\": it has a second name (a hard link)\n") != std::string::npos;
  EXPECT_TRUE(warned) << out;
  testsupport::expect_untouched(Planted::HardLink, logs / daily_log_names()[0], notes);
  testsupport::expect_untouched(Planted::HardLink, logs / "dashboard.log.1", other_notes);
  EXPECT_TRUE(testsupport::is_planted(Planted::HardLink, logs / "dashboard.log.1", other_notes));
  struct stat st {};
  ASSERT_EQ(::lstat((logs / "dashboard.log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_nlink, 1u);
}

// What a refused start must not have done: run, read or write anything of the data directory.
void expect_refused_before_anything(AppProcess& app, const std::string& reason, const fs::path& mark) {
  const auto status = app.wait_exit(20s);
  ASSERT_TRUE(status) << "the app did not end\n" << app.output();
  EXPECT_EQ(*status, 1) << app.output();
  const std::string out = app.output();
  EXPECT_NE(out.find("ERROR korvane_desktop::lib: Refusing to use the data directory: " + reason + "\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Starting Korvane Vantor"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(mark)) << "the planted interpreter ran";
  // Nothing was shown but the notice of the refusal.
  const std::string journal = app.journal();
  EXPECT_EQ(journal.rfind("{\"type\":\"notify\",\"title\":\"Korvane Vantor did not start\"", 0), 0u) << journal;
  EXPECT_EQ(journal.find('\n'), journal.size() - 1) << journal;
  EXPECT_TRUE(app.backend_processes().empty());
}

TEST(AppFiles, ADataDirectoryOfAnotherUserIsRefusedBeforeAnythingRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a tree of another uid";
  AppProcess app;  // writes settings.json
  const fs::path data = app.data_dir();
  const fs::path mark = app.home() / "ran";
  const fs::path outside = app.home() / "outside";
  fs::create_directories(data / "control");
  plant_python(data, mark);
  for (const auto& name : daily_log_names()) testsupport::plant(Planted::LinkOutside, data / "logs" / name, outside);
  const std::string settings_before = testsupport::read_file(data / "settings.json");
  chown_tree(data, 65534);

  app.start();
  expect_refused_before_anything(app, "\"" + data.string() + "\" belongs to another user (uid 65534)", mark);
  testsupport::expect_untouched(Planted::LinkOutside, data / "logs" / daily_log_names()[0], outside);
  EXPECT_EQ(testsupport::read_file(data / "settings.json"), settings_before);
  EXPECT_FALSE(fs::exists(data / "backend.json"));
}

TEST(AppFiles, AnEntryOthersCanChangeInOurDataDirectoryIsRefused) {
  struct Case {
    std::string entry;
    fs::perms mode;
  };
  for (const Case& c : {Case{"python", fs::perms(0777)}, Case{"settings.json", fs::perms(0666)}}) {
    SCOPED_TRACE(c.entry);
    AppProcess app;
    const fs::path mark = app.home() / "ran";
    plant_python(app.data_dir(), mark);
    fs::permissions(app.data_dir() / c.entry, c.mode);
    app.start();
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    expect_refused_before_anything(
        app, "\"" + (app.data_dir() / c.entry).string() + "\" is writable by other users (mode " + mode + ")", mark);
  }
}

// The logs or configuration directory's place taken by something that is not a
// directory: the start ends with the error naming the path and status 1, not a crash.
TEST(AppFiles, ALogsOrConfigDirectoryThatCannotBeMadeEndsTheStartNamingIt) {
  struct Case {
    std::string name;
    bool logs;                    // else the configuration directory
    std::optional<Planted> kind;  // none: a regular file
  };
  const std::vector<Case> cases = {
      {"FIFO at the logs directory", true, Planted::Fifo},
      {"file at the logs directory", true, std::nullopt},
      {"dangling link at the logs directory", true, Planted::DanglingLink},
      {"FIFO at the configuration directory", false, Planted::Fifo},
      {"file at the configuration directory", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppProcess app;
    const fs::path at = c.logs ? app.data_dir() / "logs" : app.config_dir();
    if (c.kind)
      testsupport::plant(*c.kind, at, app.home() / "never-made");
    else
      testsupport::write_file(at, "a file\n");
    app.start();
    const auto status = app.wait_exit(60s);
    ASSERT_TRUE(status) << app.output();
    EXPECT_EQ(*status, 1) << "128 + n is death by signal n\n" << app.output();
    const std::string error = std::string("error while running the setup hook: Failed to create ") +
                              (c.logs ? "logs" : "config") + " directory \"" + at.string() +
                              "\": File exists (os error 17)\n";
    const std::string out = app.output();
    EXPECT_NE(out.find("ERROR korvane_desktop::framework::app: " + error), std::string::npos) << out;
    if (c.kind) {
      EXPECT_TRUE(testsupport::is_planted(*c.kind, at, app.home() / "never-made"));
    } else {
      EXPECT_EQ(testsupport::read_file(at), "a file\n");
    }
    EXPECT_TRUE(app.backend_processes().empty());
  }
}

}  // namespace
