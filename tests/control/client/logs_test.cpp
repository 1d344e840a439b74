// The logs subcommand: the tail of dashboard.log, following it across rotations, and
// opening the logs folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "control/client/logs.h"
#include "support/test_support.h"
#include "util/text.h"

namespace fs = std::filesystem;
namespace logs = control::client::logs;
using namespace std::chrono_literals;

namespace {

// Runs the logs command in two ways: as the built program under a temporary HOME, where output and
// exit code are compared exactly, and in process on a Follower thread whose output comes back
// through a pipe. A follow test starts the Follower, waits until known text has arrived, changes
// the file, and then compares the output so far. That wait is what orders the test's file changes
// after the follow's reads; without it a change could land before the first look. The fixture is
// declared before the Follower, so the thread has stopped before the directory is removed.
constexpr const char* kReplacement = "\xEF\xBF\xBD";

fs::path log_dir_in(const fs::path& home) { return home / ".local/share/io.korvane.desktop/logs"; }

// Printed ahead of the log's content, and also when the log then cannot be read.
std::string header(const fs::path& file) { return "Dashboard log: " + util::plain(file) + "\n\n"; }

testsupport::ProcessOptions options_for(const fs::path& home) {
  testsupport::ProcessOptions opts;
  auto env = testsupport::current_env();
  env["HOME"] = home.string();
  // XDG_DATA_HOME would take precedence over HOME and lead the program out of the temporary home.
  env.erase("XDG_DATA_HOME");
  opts.env = env;
  // Bounds a run that blocks, such as a follow that does not end, so that it shows as a failure.
  opts.timeout = 20s;
  return opts;
}

testsupport::ProcessResult run_logs(const fs::path& home, const std::vector<std::string>& args) {
  std::vector<std::string> argv{testsupport::desktop_exe().string(), "logs"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::run_process(argv, options_for(home));
}

// Appends in place, so the file keeps its inode and a follow sees growth, not a rotation. It also
// creates a log that is not there yet.
void append(const fs::path& file, const std::string& bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// "line 1\n" ... "line n\n"
std::string numbered_lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(LogsTail, WindowAndLines) {
  struct Case {
    std::string name;
    std::string content;
    std::string printed;  // after the header
  };
  // A first line that makes the file exactly `size` bytes with three short lines after it.
  auto sized = [](size_t size) {
    // These three lines are 9 bytes and the first line's feed is one more, so the run of 'F' is
    // size - 10: 65526 for a file of 65536 bytes.
    std::string rest = "x1\nx2\nx3\n";
    return std::string(size - rest.size() - 1, 'F') + "\n" + rest;
  };
  const std::vector<Case> cases = {
      // Exactly 64 KiB is read whole and keeps its first line; one byte more starts inside it.
      {"65536 bytes", sized(65536), sized(65536)},
      {"65537 bytes", sized(65537), "x1\nx2\nx3\n"},
      {"fewer than 50 lines", "a\nb\nc\n", "a\nb\nc\n"},
      {"the last 50 of 120 lines", numbered_lines(1, 120), numbered_lines(71, 120)},
      {"empty", "", ""},
      // The last 64 KiB of a large log hold only the final line break: no line at all.
      {"one long last line", "head\n" + std::string(100000, 'Y') + "\n", ""},
      {"CRLF and bare CR", "a\r\nb\r\n\r\nc\rd\n", "a\nb\n\nc\rd\n"},
      {"no final line feed", "x\n\ny", "x\n\ny\n"},
      {"invalid UTF-8", "ok\n\xFF\xFEz\n", std::string("ok\n") + kReplacement + kReplacement + "z\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir home("kvl");
    fs::path file = log_dir_in(home.path()) / "dashboard.log";
    testsupport::write_file(file, c.content);
    auto r = run_logs(home.path(), {});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, header(file) + c.printed);
    EXPECT_EQ(r.err, "");
  }
}

TEST(LogsTail, MissingLogIsAnError) {
  testsupport::TempDir home("kvl");
  fs::path file = log_dir_in(home.path()) / "dashboard.log";
  auto r = run_logs(home.path(), {});
  EXPECT_EQ(r.exit_code, 1);
  // The header is already on standard output when the open fails; the reason goes to standard
  // error alone.
  EXPECT_EQ(r.out, header(file));
  EXPECT_EQ(r.err, "could not read " + file.string() + ": No such file or directory (os error 2)\n");
  // Nothing was created on the way.
  EXPECT_TRUE(fs::is_empty(home.path()));
}

// A plain open for reading on a FIFO without a writer blocks, so the command has to open without
// waiting and check the file type before it reads.
TEST(LogsTail, AFifoInPlaceOfTheLogIsRefusedAtOnce) {
  testsupport::TempDir home("kvl");
  fs::create_directories(log_dir_in(home.path()));
  fs::path file = log_dir_in(home.path()) / "dashboard.log";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto r = run_logs(home.path(), {});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, header(file));
  EXPECT_EQ(r.err, "could not read " + file.string() + ": not a regular file\n");
}

TEST(LogsTail, NoDataDirectory) {
  testsupport::TempDir tmp("kvl");
  int out = ::open((tmp / "out").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  int err = ::open((tmp / "err").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Output, errors and the poll interval are all passed in, so run() can be called here without
  // touching the test's own streams.
  logs::Io io{out, err, 10ms};
  // With no directory even the header is left out: the message goes to the error stream and the
  // status is 1, with or without the follow and open flags.
  EXPECT_EQ(logs::run(false, false, std::nullopt, io), 1);
  EXPECT_EQ(logs::run(true, true, std::nullopt, io), 1);
  ::close(out);
  ::close(err);
  EXPECT_EQ(testsupport::read_file(tmp / "out"), "");
  EXPECT_EQ(testsupport::read_file(tmp / "err"),
            "could not resolve the logs directory\ncould not resolve the logs directory\n");
}

TEST(LogsUtf8, IncompleteSuffix) {
  struct Case {
    std::string bytes;
    // How many bytes at the end could still become a character and should wait for the next read.
    // Zero means that the text can be printed as it is, even when it is invalid.
    size_t held;
  };
  // \xE2\x82 is held because a third byte can complete it. \xE0\x80 is not: after \xE0 the second
  // byte must be at least \xA0, so no later byte can repair it and holding it would only delay the
  // output.
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 0},
      {"a\xC3", 1},              // first byte of é
      {"a\xC3\xA9", 0},          // complete
      {"\xE2\x82", 2},           // two of three bytes of €
      {"\xE2", 1},
      {"\xF0\x9F\x98", 3},       // three of four bytes of an emoji
      {"\xF0\x9F\x98\x80", 0},
      {"\xE0\x80", 0},           // overlong start: already invalid, nothing to wait for
      {"\xED\xA0", 0},           // surrogate start
      {"\xF4\x90", 0},           // beyond U+10FFFF
      {"\xF5", 0},               // never a lead byte
      {"\xC0", 0},
      {"\x80\x80\x80", 0},       // continuation bytes without a lead
      {"\xC3(", 0},              // broken by the next byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logs::incomplete_utf8_suffix(c.bytes), c.held) << util::quoted(c.bytes);
  }
}

// Runs a follow on a thread, writing into a pipe that the test reads. Closing the
// reading end is how the test (like `| head`) ends it.
class Follower {
 public:
  // The thread keeps `this`, so a Follower must stay where it was built. The poll interval is 10
  // ms unless a test needs a slow follow.
  explicit Follower(std::function<int(const logs::Io&)> body, std::chrono::milliseconds poll = 10ms) {
    ::signal(SIGPIPE, SIG_IGN);  // as the client does
    // Close-on-exec keeps the pipe's ends out of child processes; an inherited reading end would
    // hide that the reader has gone.
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    null_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    logs::Io io{fds_[1], null_, poll};
    thread_ = std::thread([this, body, io] {
      // The status is stored before done_, so whoever sees done() true can rely on the status.
      status_ = body(io);
      done_ = true;
    });
  }
  // Ends the follow for tests that do not call stop() themselves; destroying a joinable
  // std::thread would end the whole process. After stop() the thread is no longer joinable, so
  // nothing is closed twice.
  ~Follower() {
    if (thread_.joinable()) stop();
  }

  // Reads until the output ends with `text` or the deadline passes.
  bool wait_for_end(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Looks at the end of everything read so far, so the text must be the last thing printed. Text
    // that has already arrived counts even if the deadline has passed.
    while (!ends_with(text)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      read_some(50ms);
    }
    return true;
  }
  // Reads whatever arrives for a while.
  void drain(std::chrono::milliseconds d) {
    // Serves to show that nothing more is printed: 100 ms covers several polls at the usual 10 ms.
    auto deadline = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < deadline) read_some(10ms);
  }
  // Only the test's own thread fills this string, so it needs no lock.
  const std::string& output() const { return out_; }
  bool done() const { return done_; }

  // Closes the reading end and waits for the follow to notice; returns its status.
  int stop() {
    ::close(fds_[0]);
    // Joined before the writing end is closed, since the follow uses that descriptor until it
    // returns.
    thread_.join();
    ::close(fds_[1]);
    ::close(null_);
    return status_;
  }

 private:
  bool ends_with(const std::string& s) const {
    return out_.size() >= s.size() && out_.compare(out_.size() - s.size(), s.size(), s) == 0;
  }
  void read_some(std::chrono::milliseconds wait) {
    pollfd p{fds_[0], POLLIN, 0};
    // A time-out adds nothing, so the callers simply loop and check their own deadline.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
    char buf[65536];
    ssize_t n = ::read(fds_[0], buf, sizeof buf);
    if (n > 0) out_.append(buf, static_cast<size_t>(n));
  }

  int fds_[2] = {-1, -1};
  int null_ = -1;
  std::thread thread_;
  // -1 until the body has returned.
  std::atomic<int> status_{-1};
  std::atomic<bool> done_{false};
  std::string out_;
};

struct LogFixture {
  // Must stay the first member: the two paths below are built from it.
  testsupport::TempDir tmp{"kvf"};
  fs::path dir = tmp.path() / "logs";
  fs::path file = dir / "dashboard.log";
  // Makes the folder but not the log, so a test can start with the log missing.
  LogFixture() { fs::create_directories(dir); }
  std::function<int(const logs::Io&)> follow() {
    // The arguments are follow on and open off. The lambda holds `this`, so the fixture has to
    // outlive the follow.
    return [this](const logs::Io& io) { return logs::run(true, false, dir, io); };
  }
  // Replaces the log in one step, as a rotation does: the old file stays as .1.
  void rotate_to(const std::string& content) {
    fs::path fresh = dir / "fresh";
    testsupport::write_file(fresh, content);
    // The link comes before the rename, which would otherwise drop the old file's last name.
    // link() fails when the .1 file exists, so a fixture can rotate once.
    ASSERT_EQ(::link(file.c_str(), (dir / "dashboard.log.1").c_str()), 0);
    // rename() swaps the new file in atomically: a poll finds the old log or the complete new one,
    // and the path is never missing.
    ASSERT_EQ(::rename(fresh.c_str(), file.c_str()), 0);
  }
};

TEST(LogsFollow, WaitsForAMissingLogThenPrintsItWhole) {
  LogFixture f;
  Follower follower(f.follow());
  std::string waiting = "(waiting for " + util::plain(f.file) + " to appear)\n";
  ASSERT_TRUE(follower.wait_for_end(waiting)) << follower.output();
  // Several polls pass without the log. The exact comparison below then shows that the notice is
  // printed once, not on each poll.
  follower.drain(50ms);
  append(f.file, "hello\nworld\n");
  ASSERT_TRUE(follower.wait_for_end("world\n")) << follower.output();
  EXPECT_EQ(follower.output(), header(f.file) + waiting + "hello\nworld\n");
  EXPECT_EQ(follower.stop(), 1);
}

TEST(LogsFollow, RotationByRenamePrintsTheMarkerAndTheNewFile) {
  LogFixture f;
  testsupport::write_file(f.file, "one\n");
  Follower follower(f.follow());
  ASSERT_TRUE(follower.wait_for_end("one\n"));
  // Growth of the same file is printed without a marker, which separates it from the rotation
  // below.
  append(f.file, "two\n");
  ASSERT_TRUE(follower.wait_for_end("one\ntwo\n"));
  f.rotate_to("fresh\n");
  ASSERT_TRUE(follower.wait_for_end("fresh\n")) << follower.output();
  EXPECT_EQ(follower.output(), header(f.file) + "one\ntwo\n--- log rotated ---\nfresh\n");
  EXPECT_EQ(follower.stop(), 1);
}

TEST(LogsFollow, RotationToAnEmptyFilePrintsOnlyTheMarker) {
  LogFixture f;
  testsupport::write_file(f.file, "old\n");
  Follower follower(f.follow());
  ASSERT_TRUE(follower.wait_for_end("old\n"));
  f.rotate_to("");
  ASSERT_TRUE(follower.wait_for_end("--- log rotated ---\n"));
  follower.drain(100ms);
  EXPECT_EQ(follower.output(), header(f.file) + "old\n--- log rotated ---\n");
  // The marker was printed when the empty file was first seen, so the text that arrives later must
  // not bring a second one.
  append(f.file, "new\n");
  ASSERT_TRUE(follower.wait_for_end("--- log rotated ---\nnew\n")) << follower.output();
}

TEST(LogsFollow, RotationOfAnEmptyLogHasNoMarker) {
  LogFixture f;
  testsupport::write_file(f.file, "");
  // follow_log() is called directly from offset 0, so there is no header and no tail in the
  // output.
  Follower follower([&](const logs::Io& io) { return logs::follow_log(f.file, 0, io); });
  // Gives the follow time to open the empty log. If it first looked after the rotation, the test
  // would prove nothing.
  follower.drain(50ms);
  f.rotate_to("new\n");
  ASSERT_TRUE(follower.wait_for_end("new\n")) << follower.output();
  EXPECT_EQ(follower.output(), "new\n");
}

TEST(LogsFollow, ALogThatDisappearsForAWhileIsReadAgainFromItsStart) {
  LogFixture f;
  testsupport::write_file(f.file, "before\n");
  Follower follower(f.follow());
  ASSERT_TRUE(follower.wait_for_end("before\n"));
  fs::remove(f.file);
  follower.drain(100ms);  // several polls without the file
  testsupport::write_file(f.file, "after the gap\n");
  ASSERT_TRUE(follower.wait_for_end("after the gap\n")) << follower.output();
  // Unlike a rename, the gap leaves no trace: neither a marker nor the notice about waiting is
  // printed.
  EXPECT_EQ(follower.output(), header(f.file) + "before\nafter the gap\n");
}

TEST(LogsFollow, TruncationBelowTheOffsetRestartsFromTheStart) {
  LogFixture f;
  testsupport::write_file(f.file, "aaaa\nbbbb\n");
  Follower follower(f.follow());
  ASSERT_TRUE(follower.wait_for_end("bbbb\n"));
  // The follow stands at offset 10 and the file now has 2 bytes. A size below the offset is read
  // as a rotation: marker, then from the start.
  testsupport::write_file(f.file, "c\n");  // truncates in place: same inode
  ASSERT_TRUE(follower.wait_for_end("c\n")) << follower.output();
  EXPECT_EQ(follower.output(), header(f.file) + "aaaa\nbbbb\n--- log rotated ---\nc\n");
}

TEST(LogsFollow, TruncatedAndRefilledPastTheOffsetBetweenPollsReadsOn) {
  LogFixture f;
  testsupport::write_file(f.file, "0123456789");
  // A long poll so the rewrite lands before the first look.
  Follower follower([&](const logs::Io& io) { return logs::follow_log(f.file, 10, io); }, 400ms);
  // The file was 10 bytes and is now 20, so from offset 10 it looks like plain growth. The follow
  // prints bytes 10 to 19, "KLMNOPQRST"; "A" to "J" are not shown and there is no marker.
  testsupport::write_file(f.file, "ABCDEFGHIJKLMNOPQRST");
  ASSERT_TRUE(follower.wait_for_end("KLMNOPQRST")) << follower.output();
  follower.drain(500ms);
  EXPECT_EQ(follower.output(), "KLMNOPQRST");
}

TEST(LogsFollow, ACharacterSplitAcrossPollsPrintsOnce) {
  LogFixture f;
  testsupport::write_file(f.file, "start\n");
  Follower follower(f.follow());
  ASSERT_TRUE(follower.wait_for_end("start\n"));
  append(f.file, "x\xC3");
  // The 'x' is printed at once while \xC3 is held back, so an unfinished character does not delay
  // the text before it.
  ASSERT_TRUE(follower.wait_for_end("start\nx"));
  follower.drain(100ms);  // several polls with the half character pending
  EXPECT_EQ(follower.output(), header(f.file) + "start\nx");
  append(f.file, "\xA9\n");
  ASSERT_TRUE(follower.wait_for_end("x\xC3\xA9\n")) << util::quoted(follower.output());

  // A sequence broken by the next byte still prints as one replacement character.
  append(f.file, "y\xE2\x82");
  follower.drain(60ms);
  append(f.file, "(\n");
  // \xE2\x82 is held until "(" shows that it cannot be completed. The two bytes then give one
  // replacement character, not two.
  ASSERT_TRUE(follower.wait_for_end(std::string("y") + kReplacement + "(\n")) << util::quoted(follower.output());
}

TEST(LogsFollow, AnIncompleteCharacterAtTheEndOfTheTailWaitsForTheRest) {
  LogFixture f;
  testsupport::write_file(f.file, "abc\xE2\x82");
  Follower follower(f.follow());
  // The tail ends its last line with a line feed although the log has none there, and keeps the
  // two bytes back.
  ASSERT_TRUE(follower.wait_for_end("abc\n"));
  follower.drain(60ms);
  append(f.file, "\xAC!\n");
  ASSERT_TRUE(follower.wait_for_end("\xE2\x82\xAC!\n")) << util::quoted(follower.output());
  // The finished € therefore starts a new line here, while in the file it stands directly after
  // "abc".
  EXPECT_EQ(follower.output(), header(f.file) + "abc\n\xE2\x82\xAC!\n");
}

TEST(LogsFollow, LargeGrowthArrivesWholeAcrossChunks) {
  LogFixture f;
  testsupport::write_file(f.file, "");
  Follower follower([&](const logs::Io& io) { return logs::follow_log(f.file, 0, io); });
  follower.drain(50ms);
  // Multi-byte characters at every offset, so some straddle the chunk boundaries.
  std::string growth;
  // Each line is 9 bytes of two-, three- and four-byte characters, then 0 to 6 'a' and a line
  // feed. The changing length shifts the characters against the chunk size, and the total needs
  // more than three chunks.
  for (int i = 0; growth.size() < 3 * logs::READ_CHUNK_BYTES + 1000; ++i)
    growth += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + std::string(static_cast<size_t>(i % 7), 'a') + "\n";
  growth += "end\n";
  append(f.file, growth);
  // "end" occurs nowhere else in the growth, so this cannot match early. Reading here also empties
  // the pipe, without which the follow would block on a full one.
  ASSERT_TRUE(follower.wait_for_end("end\n"));
  EXPECT_EQ(follower.output(), growth);
}

TEST(LogsFollow, EndsPromptlyWhenTheOutputIsGone) {
  LogFixture f;
  testsupport::write_file(f.file, "idle\n");
  // A long poll interval: the follow still notices the reader leaving at once.
  Follower follower(f.follow(), 5s);
  ASSERT_TRUE(follower.wait_for_end("idle\n"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(follower.stop(), 1);
  // The log is idle, so no write fails to reveal the closed pipe. Ending in under 2 s with a 5 s
  // poll means that the follow watches its output while it waits.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(LogsSubprocess, FollowIntoHeadEnds) {
  testsupport::TempDir home("kvl");
  fs::path file = log_dir_in(home.path()) / "dashboard.log";
  testsupport::write_file(file, "first\nsecond\n");
  fs::path status = home.path() / "status";
  // The exit status of `logs -f` itself, which the pipeline hides.
  auto r = testsupport::run_process(
      {"/bin/sh", "-c", "{ \"$0\" logs -f; echo $? > \"$1\"; } | head -n 1",
       testsupport::desktop_exe().string(), status.string()},
      options_for(home.path()));
  ASSERT_FALSE(r.timed_out);
  // This is the status of `head`, the last command of the pipeline.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Dashboard log: " + file.string() + "\n");
  // The program's own status is 1 when its reader leaves, as for the in-process follows. The shell
  // can still write it, since it goes to a file and not into the closed pipe.
  EXPECT_EQ(testsupport::read_file(status), "1\n");
}

TEST(LogsSubprocess, OpenWinsOverFollowAndDoesNotWait) {
  testsupport::TempDir home("kvl");
  fs::path stubs = home.path() / "bin";
  // The stub writes to a .tmp name and then moves it here, so once this path exists its content is
  // complete.
  fs::path record = home.path() / "opened";
  // The stub opener records its arguments and where its standard streams point.
  testsupport::write_file(stubs / "xdg-open",
                          "#!/bin/sh\n"
                          "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                          "{ echo \"$#\"; printf '%s\\n' \"$@\"; echo \"$streams\"; }"
                          " > \"" + record.string() + ".tmp\"\n"
                          "mv \"" + record.string() + ".tmp\" \"" + record.string() + "\"\n");
  // Without the execute bit the stub could not be started from PATH.
  fs::permissions(stubs / "xdg-open", fs::perms::owner_all);
  // The stub's folder goes first in PATH so that it wins over an installed xdg-open; the system
  // folders stay for readlink and mv.
  auto opts = options_for(home.path());
  (*opts.env)["PATH"] = stubs.string() + ":/usr/bin:/bin";
  fs::path dir = log_dir_in(home.path());

  auto r = testsupport::run_process({testsupport::desktop_exe().string(), "logs", "--open", "--follow"}, opts);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "opened " + dir.string() + "\n");
  EXPECT_EQ(r.err, "");

  // The client does not wait for the opener, so the record may appear after the client has ended.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // One argument, the folder, and three standard streams on /dev/null: the opener does not hold
  // the client's pipes open.
  EXPECT_EQ(testsupport::read_file(record), "1\n" + dir.string() + "\n/dev/null\n/dev/null\n/dev/null\n");
}

TEST(LogsSubprocess, OpenWithoutAnOpener) {
  testsupport::TempDir home("kvl");
  auto opts = options_for(home.path());
  (*opts.env)["PATH"] = (home.path() / "nothing").string();
  fs::path dir = log_dir_in(home.path());
  auto r = testsupport::run_process({testsupport::desktop_exe().string(), "logs", "--open"}, opts);
  EXPECT_EQ(r.exit_code, 1);
  // The "opened" line is printed only once the opener has started, so a failure leaves standard
  // output empty.
  EXPECT_EQ(r.out, "");
  // The system error concerns the opener that PATH does not provide, although the message names
  // the folder.
  EXPECT_EQ(r.err, "failed to open " + dir.string() + ": No such file or directory (os error 2)\n");
}

}  // namespace
