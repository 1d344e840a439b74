// The record of the running backend: its two forms, how it is read, and the temporary
// files of writes that never ended.
#include "daemon/backend_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/process/process.h"
#include "support/test_support.h"
#include "support/test_world.h"
#include "util/temp_name.h"

namespace fs = std::filesystem;
using korvane::daemon::BackendRecord;
using korvane::daemon::RecordedProcess;
using testsupport::TempDir;

namespace {

TEST(BackendRecord, TextRoundTripsAndAnythingElseIsRefused) {
  const BackendRecord record{4242, 123456789012ULL, 6052, RecordedProcess{4000, 12345},
                             {"/d/python/bin/python3", "-m", "korvane_vantor", "/cfg \"x\"", "--port", "6052"}};
  EXPECT_EQ(korvane::daemon::record_text(record),
            "{\"pid\":4242,\"start_time\":123456789012,\"port\":6052,\"app_pid\":4000,\"app_start_time\":12345,"
            "\"argv\":[\"/d/python/bin/python3\",\"-m\",\"korvane_vantor\",\"/cfg \\\"x\\\"\",\"--port\",\"6052\"]}\n");
  auto back = korvane::daemon::parse_record(korvane::daemon::record_text(record));
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, record);

  // The form earlier versions wrote: no application, no command line.
  const BackendRecord earlier{4242, 123456789012ULL, 6052, std::nullopt, {}};
  EXPECT_EQ(korvane::daemon::record_text(earlier), "{\"pid\":4242,\"start_time\":123456789012,\"port\":6052}\n");
  auto old = korvane::daemon::parse_record("{\"pid\":4242,\"start_time\":123456789012,\"port\":6052}");
  ASSERT_TRUE(old) << old.error().chain();
  EXPECT_EQ(*old, earlier);

  // A command line that JSON cannot carry is left out; the rest still names the backend.
  BackendRecord unnamed = record;
  unnamed.argv[3] = "/cfg\xff";
  auto without = korvane::daemon::parse_record(korvane::daemon::record_text(unnamed));
  ASSERT_TRUE(without) << without.error().chain();
  EXPECT_EQ(without->app, record.app);
  EXPECT_TRUE(without->argv.empty());

  const char* refused[] = {
      "",
      "[]",
      "{\"pid\":4242,\"start_time\":1}",                                  // no port
      "{\"pid\":4242,\"start_time\":1,\"port\":6052,\"x\":1}",            // a member too many
      "{\"pid\":4242,\"pid\":4243,\"port\":6052}",                        // twice
      "{\"pid\":-4242,\"start_time\":1,\"port\":6052}",                   // negative
      "{\"pid\":4242.0,\"start_time\":1,\"port\":6052}",                  // not an integer
      "{\"pid\":\"4242\",\"start_time\":1,\"port\":6052}",                // a string
      "{\"pid\":4242,\"start_time\":1,\"port\":65536}",                   // no port
      "{\"pid\":1,\"start_time\":1,\"port\":6052}",                       // init
      "{\"pid\":0,\"start_time\":1,\"port\":6052}",                       // every process of the group
      "{\"pid\":4294967295,\"start_time\":1,\"port\":6052}",              // no pid
      "{\"pid\":4242,\"start_time\":1,\"port\":6052} trailing",
      "{\"pid\":4242,\"start_time\":1,\"port\":6052,\"app_pid\":7,\"app_start_time\":1}",  // four or five
      "{\"pid\":4242,\"start_time\":1,\"port\":6052,\"app_pid\":7,\"app_start_time\":1,\"x\":[]}",
      "{\"pid\":4242,\"start_time\":1,\"port\":6052,\"app_pid\":1,\"app_start_time\":1,\"argv\":[]}",
      "{\"pid\":4242,\"start_time\":1,\"port\":6052,\"app_pid\":7,\"app_start_time\":-1,\"argv\":[]}",
      "{\"pid\":4242,\"start_time\":1,\"port\":6052,\"app_pid\":7,\"app_start_time\":1,\"argv\":\"x\"}",
      "{\"pid\":4242,\"start_time\":1,\"port\":6052,\"app_pid\":7,\"app_start_time\":1,\"argv\":[1]}",
  };
  for (const char* text : refused) EXPECT_FALSE(korvane::daemon::parse_record(text)) << text;
}

TEST(BackendRecord, OnlyASmallRegularFileIsRead) {
  TempDir dir("kvbr");
  const fs::path path = dir / "backend.json";
  // None at all.
  auto none = korvane::daemon::read_record(path);
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_FALSE(*none);

  // Written through the atomic write: 0600, read back.
  const BackendRecord full{77, 88, 99, RecordedProcess{55, 66}, {std::string(3000, 'p'), "-m", "korvane_vantor"}};
  ASSERT_TRUE(korvane::daemon::write_record(path, full));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto read = korvane::daemon::read_record(path);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, full);
  korvane::daemon::remove_record(path);
  EXPECT_FALSE(fs::exists(path));
  korvane::daemon::remove_record(path);  // gone already: fine

  // A link to a good record, a directory, a FIFO, a huge file, junk: errors, never a record.
  const fs::path good = dir / "good.json";
  ASSERT_TRUE(korvane::daemon::write_record(good, BackendRecord{77, 88, 99, std::nullopt, {}}));
  fs::create_symlink(good, path);
  EXPECT_FALSE(korvane::daemon::read_record(path));
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_FALSE(korvane::daemon::read_record(path));
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(korvane::daemon::read_record(path));  // and does not block
  fs::remove(path);
  testsupport::write_file(path, std::string(korvane::daemon::BACKEND_RECORD_MAX_BYTES + 1, ' '));
  EXPECT_FALSE(korvane::daemon::read_record(path));
  testsupport::write_file(path, "pid=77");
  EXPECT_FALSE(korvane::daemon::read_record(path));
}

TEST(BackendRecord, TempFilesOfWritersThatAreGoneAreFound) {
  TempDir dir("kvbt");
  const fs::path record = dir / "backend.json";
  auto gone = platform::process::spawn(platform::process::Command("/bin/true"));
  ASSERT_TRUE(gone);
  const std::string dead = std::to_string(gone->id());
  ASSERT_TRUE(gone->wait());
  // A writer that has ended but is not reaped yet (its parent is slow) is gone too.
  auto zombie = platform::process::spawn(platform::process::Command("/bin/true"));
  ASSERT_TRUE(zombie);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie->id()), &info, WEXITED | WNOWAIT), 0);

  // The names as the record's writer makes them.
  const auto temp = [&](pid_t pid, std::uint64_t n) { return dir / util::temp_name_for("backend.json", pid, n); };
  const fs::path found[] = {temp(gone->id(), 0), temp(gone->id(), 17), temp(zombie->id(), 0)};
  for (const auto& f : found) testsupport::write_file(f, "{\"pid\":");
  // Still being written, or not a leftover of ours.
  testsupport::write_file(temp(::getpid(), 0), "x");                                       // this process
  testsupport::write_file(temp(1, 0), "x");                                                // a live process
  testsupport::write_file(dir / util::temp_name_for("settings.json", gone->id(), 0), "x");  // another file's
  testsupport::write_file(dir / (".backend.json." + dead + ".x.tmp"), "x");                // not a counter
  testsupport::write_file(dir / (".backend.json." + dead + ".0.tmp.1"), "x");
  testsupport::write_file(dir / ".backend.json..0.tmp", "x");
  fs::create_symlink(record, temp(gone->id(), 1));        // a link
  fs::create_directory(temp(gone->id(), 2));              // a directory
  std::vector<fs::path> expected(std::begin(found), std::end(found));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(korvane::daemon::stale_record_temp_files(record), expected);
  ASSERT_TRUE(zombie->wait());
  EXPECT_TRUE(korvane::daemon::stale_record_temp_files(dir / "missing" / "backend.json").empty());
}

}  // namespace
