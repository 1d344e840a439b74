// A process killed with SIGKILL in the middle of saving never leaves a partial or empty
// settings.json: the file is always one of the complete documents.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "helpers/settings_saver.h"
#include "settings/settings.h"
#include "support/test_support.h"

// POSIX leaves this declaration to the program. posix_spawn gets it below, so the saver runs with
// the test's own environment.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Starts the saver and waits for its first complete save. Returns its pid.
pid_t start_saver(const fs::path& file) {
  int out[2];
  // Both ends close at the saver's exec; its copy on descriptor 1, made by dup2, stays open. Once
  // the parent closes its write end, a saver that dies early therefore ends the pipe, and the read
  // below returns 0 instead of blocking.
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const std::string exe = (testsupport::helper_dir() / "settings_saver").string();
  const std::string arg = file.string();
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(arg.c_str()), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return -1;
  }
  pollfd p{out[0], POLLIN, 0};
  char buf[16] = {};
  // Gives the saver 20 s to write something. On a timeout or an early end it is killed and also
  // reaped, so a failed start leaves no zombie.
  if (::poll(&p, 1, 20000) != 1 || ::read(out[0], buf, sizeof buf) <= 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ::close(out[0]);
  return pid;
}

TEST(SettingsAtomicSave, KilledSaverNeverLeavesAPartialOrEmptyFile) {
  testsupport::TempDir dir("kvk");
  const fs::path file = dir / "settings.json";
  const std::string docs[2] = {settings::serialize_settings(settings_saver::document(0)).value(),
                               settings::serialize_settings(settings_saver::document(1)).value()};
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    pid_t pid = start_saver(file);
    ASSERT_GT(pid, 0) << "the saver did not start";
    // The fixed seed repeats the same delays in each run, from 0 to 19999 microseconds, to spread
    // the kills over different moments of a save.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended by itself: status " << status;

    const std::string text = testsupport::read_file(file);
    ASSERT_TRUE(text == docs[0] || text == docs[1]) << "round " << round << ": " << text.size() << " bytes";
    ASSERT_TRUE(settings::parse_settings(text));
  }
}

}  // namespace
