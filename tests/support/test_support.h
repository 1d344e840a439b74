// Helpers shared by the tests: temporary directories, scoped environment changes and
// running a program as a subprocess with captured output.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under /tmp (short path), removed with its contents on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kv");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable for the guard's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Changes the working directory for the guard's lifetime.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

struct ProcessResult {
  int exit_code = -1;   // exit status, or -1 when killed by a signal
  int term_signal = 0;  // the signal that ended it, or 0
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct ProcessOptions {
  // Environment of the child; when absent, this process's environment.
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::filesystem::path> cwd;
  std::string stdin_data;  // written to the child's standard input, then closed
  std::chrono::milliseconds timeout{60000};
};

// Runs argv[0] (searched on PATH when it has no slash) and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// This process's environment as a map.
std::map<std::string, std::string> current_env();

// Reads a whole file (empty when missing).
std::string read_file(const std::filesystem::path& p);
// Writes a whole file, creating parent directories.
void write_file(const std::filesystem::path& p, const std::string& contents);

// How many times `needle` occurs in `text` (overlapping occurrences count).
std::size_t count_of(const std::string& text, const std::string& needle);

// Whether the process has ended: gone, or a zombie waiting for its parent.
bool process_ended(int pid);
// Whether some process of the group is alive (zombies do not count).
bool group_alive(int pgid);

// The path of the built korvane-desktop executable.
std::filesystem::path desktop_exe();
// The directory of test helper executables (tests/helpers/*.cpp).
std::filesystem::path helper_dir();

// Polls `done` every `tick` until it holds (true) or `limit` has passed (false).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds tick = std::chrono::milliseconds(10));

}  // namespace testsupport
