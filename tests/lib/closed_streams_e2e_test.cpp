// A start with its standard streams closed, as a launcher or a script may run it
// (`<&- >&- 2>&-`), end to end with the real binary: the app runs and serves its backend
// with /dev/null at 0-2 (none of its own files or sockets there), and a client started
// the same way quits it cleanly.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/app_process.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::AppOptions;
using testsupport::AppProcess;

namespace {

// The program, run by a shell that closes its standard streams first; its arguments
// follow.
std::vector<std::string> without_standard_streams() {
  return {"/bin/sh", "-c", "exec 0<&- 1>&- 2>&- \"$0\" \"$@\"", testsupport::desktop_exe().string()};
}

// The app's logs so far (what it prints goes nowhere here).
std::string logs(const AppProcess& app) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(app.data_dir() / "logs", ec))
    if (entry.path().filename().string().starts_with("app.")) all += testsupport::read_file(entry.path());
  return all;
}

std::string fd_target(pid_t pid, int fd) {
  std::error_code ec;
  const fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  return ec ? "(" + ec.message() + ")" : target.string();
}

}  // namespace

TEST(ClosedStreamsE2E, AStartWithoutStandardStreamsRunsServesAndQuitsCleanly) {
  AppOptions options;
  options.command = without_standard_streams();
  AppProcess app(options);
  app.start();
  // Ready as testsupport::start_ready has it, read from the log.
  const auto logged = [&](const std::string& line) {
    return testsupport::wait_until([&] { return logs(app).find(line) != std::string::npos; }, 60s);
  };
  ASSERT_TRUE(logged("Korvane vantor started")) << logs(app);
  ASSERT_TRUE(app.wait_for_backend(30s)) << logs(app);
  ASSERT_TRUE(logged("Control server listening on")) << logs(app);

  for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(fd_target(app.pid(), fd), "/dev/null") << "fd " << fd;

  testsupport::ProcessOptions client;
  client.env = app.env();
  client.cwd = app.home();
  client.timeout = 30s;
  std::vector<std::string> quit = without_standard_streams();
  quit.push_back("quit");
  // The start-up holds off a quit ("busy", status 4) until just after its last line.
  testsupport::ProcessResult quitting;
  testsupport::wait_until([&] { return (quitting = testsupport::run_process(quit, client)).exit_code != 4; }, 20s,
                          50ms);
  EXPECT_EQ(quitting.exit_code, 0) << logs(app);
  const auto status = app.wait_exit(40s);
  ASSERT_TRUE(status.has_value()) << logs(app);
  EXPECT_EQ(*status, 0) << logs(app);
}
