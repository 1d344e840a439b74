// The record of the running backend, the /proc facts that prove a process is still that
// backend, and the port check.
#include "daemon/backend_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"
#include "support/test_world.h"

namespace fs = std::filesystem;
using korvane::daemon::BackendRecord;
using testsupport::TempDir;

namespace {

TEST(BackendRecord, TextRoundTripsAndAnythingElseIsRefused) {
  const BackendRecord record{4242, 123456789012ULL, 6052};
  EXPECT_EQ(korvane::daemon::record_text(record), "{\"pid\":4242,\"start_time\":123456789012,\"port\":6052}\n");
  auto back = korvane::daemon::parse_record(korvane::daemon::record_text(record));
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, record);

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
  ASSERT_TRUE(korvane::daemon::write_record(path, BackendRecord{77, 88, 99}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto read = korvane::daemon::read_record(path);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, (BackendRecord{77, 88, 99}));
  korvane::daemon::remove_record(path);
  EXPECT_FALSE(fs::exists(path));
  korvane::daemon::remove_record(path);  // gone already: fine

  // A link to a good record, a directory, a FIFO, a huge file, junk: errors, never a record.
  const fs::path good = dir / "good.json";
  ASSERT_TRUE(korvane::daemon::write_record(good, BackendRecord{77, 88, 99}));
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

TEST(BackendRecord, StatFieldsSurviveAnyCommandName) {
  // Field 3 state, 5 pgrp, 22 starttime; the command name may hold spaces and ")".
  const std::string tail = " 1 4242 4242 0 -1 4194304 100 0 0 0 1 2 0 0 20 0 3 0 987654321 1000 10 18446744073709551615";
  for (const std::string comm : {"(python3)", "(a b) c)", "()", "(x\ny)"}) {
    auto fields = korvane::daemon::parse_stat("4242 " + comm + " S" + tail + "\n");
    ASSERT_TRUE(fields) << comm;
    EXPECT_EQ(fields->state, 'S');
    EXPECT_EQ(fields->pgrp, 4242);
    EXPECT_EQ(fields->start_time, 987654321u);
  }
  EXPECT_FALSE(korvane::daemon::parse_stat(""));
  EXPECT_FALSE(korvane::daemon::parse_stat("4242 (python3) S 1 4242"));  // cut short
  EXPECT_FALSE(korvane::daemon::parse_stat("4242 python3 S" + tail));     // no name

  // This process, as /proc tells it.
  auto self = korvane::daemon::process_facts(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->stat.pgrp, ::getpgrp());
  EXPECT_EQ(self->uid, ::geteuid());
  EXPECT_FALSE(self->ended());
  ASSERT_FALSE(self->argv.empty());
  EXPECT_NE(self->argv[0].find("korvane_tests"), std::string::npos) << self->argv[0];
  EXPECT_FALSE(korvane::daemon::process_facts(0));
}

TEST(BackendRecord, PortInUseOnlyWhileSomethingListens) {
  // Bound but not listening: nobody accepts.
  testworld::Listener bound(0, false);
  EXPECT_FALSE(korvane::daemon::port_in_use(bound.port()));
  bound.close();
  testworld::Listener listening;
  EXPECT_TRUE(korvane::daemon::port_in_use(listening.port()));  // nothing needs to answer
  const std::uint16_t port = listening.port();
  listening.close();
  EXPECT_FALSE(korvane::daemon::port_in_use(port));
}

}  // namespace
