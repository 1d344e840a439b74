// A start that ends without running the application, end to end with the real binary: it
// says why on standard error, in the day's log wherever the data directory may be
// written, and as a notification (with the headless backend forced: its journal's
// record), and a notification service that never answers does not hold it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "logging/subscriber.h"
#include "support/app_process.h"
#include "support/test_support.h"

using namespace std::chrono_literals;
using testsupport::AppOptions;
using testsupport::AppProcess;

namespace {

namespace fs = std::filesystem;

// The "notify" records of a journal.
std::vector<json::Value> notifications(const std::string& journal) {
  std::vector<json::Value> found;
  size_t start = 0;
  while (start < journal.size()) {
    size_t end = journal.find('\n', start);
    if (end == std::string::npos) end = journal.size();
    auto record = json::parse(journal.substr(start, end - start));
    if (record && record->is_object()) {
      const json::Value* type = record->as_object().find("type");
      if (type && type->is_string() && type->as_string() == "notify") found.push_back(std::move(*record));
    }
    start = end + 1;
  }
  return found;
}

std::string text_of(const json::Value& record, std::string_view field) {
  const json::Value* value = record.as_object().find(field);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Everything the day's logs hold (today's and, across midnight, tomorrow's).
std::string day_log(const AppProcess& app) {
  const auto now = std::chrono::system_clock::now();
  std::string all;
  for (const auto& when : {now, now + 24h}) {
    const fs::path file = app.data_dir() / "logs" / logging::log_file_name(when);
    if (fs::exists(file)) all += testsupport::read_file(file);
  }
  return all;
}

// Holds the single-instance lock as a running instance does, without ever saying where it
// listens.
struct HeldLock {
  int fd = -1;
  explicit HeldLock(const fs::path& data_dir) {
    const fs::path dir = data_dir / "instance";
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    fd = ::open((dir / "io_korvane_desktop_si.sock.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldLock() { ::close(fd); }
};

const std::string kBodyStart = "It stopped before starting, for this reason:\n";

}  // namespace

TEST(RefusedStartE2E, EachRefusalIsSaidOnStandardErrorInTheDaysLogAndAsANotification) {
  struct Case {
    std::string name;
    // Prepares the world; returns what the reason must name.
    std::function<std::string(AppProcess&)> prepare;
    bool logged;  // whether the day's log may be written (the data directory is ours)
  };
  std::unique_ptr<HeldLock> lock;
  const std::vector<Case> cases = {
      {"the data directory is not ours",
       [](AppProcess& app) {
         const fs::path logs = app.data_dir() / "logs";
         fs::create_directories(logs);
         ::chmod(logs.c_str(), 0757);
         return "Refusing to use the data directory: \"" + logs.string() +
                "\" is writable by other users (mode 0757)";
       },
       false},
      {"the setup hook fails",
       [](AppProcess& app) {
         testsupport::write_file(app.config_dir(), "a file\n");
         return "error while running the setup hook: Failed to create config directory \"" +
                app.config_dir().string() + "\"";
       },
       true},
      {"a running instance that never says where it listens",
       [&lock](AppProcess& app) {
         lock = std::make_unique<HeldLock>(app.data_dir());
         return std::string("Single instance: the running instance has not said where it listens: \"") +
                (app.data_dir() / "instance" / "io_korvane_desktop_si.sock.addr").string() + "\"";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppProcess app;
    const std::string reason = c.prepare(app);
    app.start();
    ASSERT_EQ(app.wait_exit(30s).value_or(-1), 1) << app.output();
    lock.reset();

    // One notification, carrying the line standard error got.
    const auto notices = notifications(app.journal());
    ASSERT_EQ(notices.size(), 1u) << app.journal();
    EXPECT_EQ(text_of(notices[0], "title"), "Korvane Vantor did not start");
    const std::string body = text_of(notices[0], "body");
    ASSERT_EQ(body.rfind(kBodyStart, 0), 0u) << body;
    const std::string line = body.substr(kBodyStart.size());
    EXPECT_EQ(line.rfind(reason, 0), 0u) << line;
    const std::string out = app.output();
    EXPECT_NE(out.find("\n" + line + "\n"), std::string::npos) << out;
    const std::string log = day_log(app);
    if (c.logged)
      EXPECT_NE(log.find(line + "\n"), std::string::npos) << log;
    else
      EXPECT_EQ(log, "") << "a data directory that is not ours was written to";
    EXPECT_TRUE(app.backend_processes().empty());
  }
}

// A session bus whose other end takes the connection and never answers: the refused start
// gives up on its notification and ends all the same.
TEST(RefusedStartE2E, ASessionBusThatNeverAnswersDoesNotHoldTheStart) {
  if (!fs::exists(testsupport::desktop_exe().parent_path() / "libkorvane_gtk.so"))
    GTEST_SKIP() << "the GTK module was not built";
  testsupport::TempDir dir;
  const fs::path bus = dir / "bus";
  const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, bus.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 4), 0);  // never accepted: connections wait in the backlog
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_silent{silent};

  AppOptions options;
  options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus.string();
  options.env_remove = {"KORVANE_DESKTOP_UI"};  // the desktop's notification server
  AppProcess app(options);
  const fs::path logs = app.data_dir() / "logs";
  fs::create_directories(logs);
  ::chmod(logs.c_str(), 0757);
  app.start();
  // GDBus waits for the bus's greeting without a limit of its own.
  ASSERT_EQ(app.wait_exit(20s).value_or(-1), 1) << app.output();
  EXPECT_NE(app.output().find("No desktop notification for this start: it was not shown within 2 s"),
            std::string::npos)
      << app.output();
}
