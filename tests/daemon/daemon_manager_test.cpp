// The backend process manager against the test world's backend: a real `python -m
// korvane_vantor` child serving HTTP, with a temporary HOME and a headless desktop
// backend whose journal shows the notifications.
#include "daemon/daemon_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/backend_record.h"
#include "framework/fixture.h"
#include "i18n/i18n.h"
#include "json/json.h"
#include "logging/log.h"
#include "platform/proc/facts.h"
#include "platform/process/process.h"
#include "support/planted_entry.h"
#include "support/test_support.h"
#include "support/test_world.h"
#include "tray/items.h"
#include "util/temp_name.h"

namespace fs = std::filesystem;
using korvane::daemon::DaemonManager;
using korvane::daemon::Timings;
using logging::Level;
using std::chrono::milliseconds;
using testsupport::Planted;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// The tray's status line, as the menu build would fill it.
class RecordingItem : public framework::MenuItem {
 public:
  const std::string& id() const override { return id_; }
  util::Status set_text(std::string text) override {
    std::lock_guard lock(mu_);
    texts_.push_back(std::move(text));
    return {};
  }
  util::Status set_enabled(bool) override { return {}; }
  std::string last() const {
    std::lock_guard lock(mu_);
    return texts_.empty() ? "" : texts_.back();
  }

 private:
  std::string id_ = "status";
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

// The status item of this process, or null when another test filled the slot with its own.
std::shared_ptr<RecordingItem> status_item() {
  static const std::shared_ptr<RecordingItem> item = [] {
    auto made = std::make_shared<RecordingItem>();
    tray::fill_slot(tray::STATUS_ITEM, made);
    return made;
  }();
  return tray::slot_item(tray::STATUS_ITEM) == item ? item : nullptr;
}

#define EXPECT_STATUS(key)                                 \
  do {                                                     \
    if (auto item__ = status_item()) {                     \
      EXPECT_EQ(item__->last(), i18n::t(key)) << key;      \
    }                                                      \
  } while (0)

using testsupport::wait_until;

// What the backend reports it was started with, once it answers.
std::string fixture_info_text(std::uint16_t port) {
  std::optional<testworld::HttpResponse> answer;
  wait_until([&] {
    answer = testworld::http_get(port, "/_fixture/info", milliseconds(1000));
    return answer && answer->status == 200;
  });
  if (!answer || answer->status != 200) throw std::runtime_error("the backend never answered");
  return answer->body;
}

json::Value fixture_info(std::uint16_t port) {
  auto value = json::parse(fixture_info_text(port));
  if (!value) throw std::runtime_error(value.error().chain());
  return *value;
}

const json::Value& member(const json::Value& v, std::string_view key) {
  const json::Value* found = v.as_object().find(key);
  if (!found) throw std::runtime_error("no member " + std::string(key));
  return *found;
}

bool dead(pid_t pid) { return testsupport::process_ended(pid); }
bool group_alive(pid_t pgid) { return testsupport::group_alive(pgid); }

std::string readlink_of(const fs::path& p) {
  std::error_code ec;
  auto target = fs::read_symlink(p, ec);
  return ec ? "" : target.string();
}

std::vector<std::string> notifications(const framework::HeadlessBackend& backend, const char* field) {
  std::vector<std::string> out;
  for (const auto& e : backend.journal_of("notify")) out.push_back(member(e, field).as_string());
  return out;
}


const std::string kName = "Korvane vantor";

// Kills whatever backend a failed test left running. Declared right after its manager,
// so it goes first.
class KillOnExit {
 public:
  explicit KillOnExit(const DaemonManager& m) : m_(m) {}
  ~KillOnExit() {
    if (m_.is_running() && m_.pid() != 0) ::killpg(static_cast<pid_t>(m_.pid()), SIGKILL);
  }
  KillOnExit(const KillOnExit&) = delete;
  KillOnExit& operator=(const KillOnExit&) = delete;

 private:
  const DaemonManager& m_;
};

}  // namespace

class DaemonManagerTest : public ::testing::Test {
 protected:
  TempDir home_{"kvdm"};
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv xdg_env_{"XDG_DATA_HOME", std::nullopt};
  ScopedEnv resources_env_{framework::RESOURCE_DIR_ENV, testworld::resources_dir().string()};
  testworld::ScrubbedProcessEnv scrubbed_;
  // Set in the application's environment: the backend must not see them.
  ScopedEnv pythonpath_{"PYTHONPATH", (home_ / "elsewhere").string()};
  ScopedEnv pythonhome_{"PYTHONHOME", (home_ / "nohome").string()};
  ScopedEnv pythonstartup_{"PYTHONSTARTUP", (home_ / "startup.py").string()};
  std::shared_ptr<framework::HeadlessBackend> backend_ = fwtest::headless();
  framework::AppHandle app_ = fwtest::handle_with(backend_);
  const fs::path data_ = home_ / ".local/share/io.korvane.desktop";
  const fs::path cfg_ = home_ / "cfg";
  const std::uint16_t port_ = testworld::free_port();

  void SetUp() override { (void)status_item(); }

  static Timings fast() {
    Timings t;
    t.health_timeout = milliseconds(1000);
    t.exit_poll = milliseconds(100);
    t.stop_wait = milliseconds(10000);
    t.restart_pause = milliseconds(50);
    return t;
  }

  settings::Settings settings_for(std::optional<fs::path> cfg) const {
    settings::Settings s;
    s.port = port_;
    s.config_dir = std::move(cfg);
    return s;
  }

  DaemonManager make(Timings timings = fast()) { return make_with(settings_for(cfg_), timings); }

  DaemonManager make_with(const settings::Settings& s, Timings timings = fast()) {
    auto m = DaemonManager::create(app_, s, timings);
    if (!m) throw std::runtime_error(m.error().chain());
    return std::move(*m);
  }

  fs::path log_file() const { return data_ / "logs" / "dashboard.log"; }
};

TEST_F(DaemonManagerTest, StartRunsTheBackendWithItsCommandAndLog) {
  // Three old copies are kept.
  for (const char* n : {"", ".1", ".2", ".3"})
    testsupport::write_file(log_file().string() + n, std::string("old") + n);
  auto m = make();
  KillOnExit m_guard(m);
  const fs::path python = testworld::tree_python(testworld::resources_tree());
  EXPECT_EQ(m.python_path(), python);
  EXPECT_EQ(m.config_dir(), cfg_);
  EXPECT_EQ(m.logs_dir(), data_ / "logs");
  EXPECT_EQ(m.port(), port_);
  EXPECT_FALSE(m.is_running());

  // A descriptor this process leaves inheritable must not reach the backend.
  const fs::path marker = home_ / "marker";
  testsupport::write_file(marker, "x");
  const int leak = ::open(marker.c_str(), O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leak, 0);

  logging::testing::Capture cap;
  auto started = m.start();
  ::close(leak);
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_TRUE(cap.contains(Level::Info, "Starting Korvane vantor on port " + std::to_string(port_)));
  EXPECT_TRUE(cap.contains(Level::Debug, "Python path: \"" + python.string() + "\""));
  EXPECT_TRUE(cap.contains(Level::Debug, "Python bin: \"" + python.parent_path().string() + "\""));
  EXPECT_TRUE(cap.contains(Level::Debug, "Config dir: \"" + cfg_.string() + "\""));
  EXPECT_TRUE(cap.contains(Level::Debug, "Logs dir: \"" + (data_ / "logs").string() + "\""));
  EXPECT_TRUE(cap.contains(Level::Info, "Korvane vantor logs: \"" + log_file().string() + "\""));
  EXPECT_EQ(cap.count(Level::Info, "Korvane vantor started"), 1u);
  EXPECT_EQ(cap.count(Level::Warn), 0u);
  EXPECT_TRUE(m.is_running());
  const auto pid = static_cast<pid_t>(m.pid());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::getpgid(pid), pid) << "the backend leads a process group of its own";
  EXPECT_STATUS("tray.status_running");

  // The rotation happened before the new log was opened.
  EXPECT_EQ(testsupport::read_file(log_file().string() + ".1"), "old");
  EXPECT_EQ(testsupport::read_file(log_file().string() + ".2"), "old.1");
  EXPECT_EQ(testsupport::read_file(log_file().string() + ".3"), "old.2");
  EXPECT_FALSE(fs::exists(log_file().string() + ".4"));

  // Command line, working directory and environment, as the backend saw them.
  const json::Value info = fixture_info(port_);
  std::vector<std::string> argv;
  for (const auto& a : member(info, "argv").as_array()) argv.push_back(a.as_string());
  EXPECT_EQ(argv, (std::vector<std::string>{python.string(), "-m", "korvane_vantor", cfg_.string(), "--host",
                                            "127.0.0.1", "--port", std::to_string(port_)}));
  EXPECT_EQ(member(info, "cwd").as_string(), fs::canonical(cfg_).string());
  EXPECT_EQ(member(info, "pgid").as_number().as_u64(), static_cast<std::uint64_t>(pid));
  const json::Value& env = member(info, "env");
  EXPECT_EQ(member(env, "KORVANE_DASHBOARD").as_string(), "1");
  EXPECT_EQ(member(env, "KORVANE_DESKTOP_VERSION").as_string(), "1.1.3");
  EXPECT_EQ(member(env, "KORVANE_DESKTOP_BIN").as_string(), app_.process().executable.string());
  EXPECT_EQ(member(env, "PYTHONNOUSERSITE").as_string(), "1");
  EXPECT_TRUE(member(env, "PYTHONPATH").is_null());
  EXPECT_TRUE(member(env, "PYTHONHOME").is_null());
  EXPECT_TRUE(member(env, "PYTHONSTARTUP").is_null());

  // Standard input is the null device; output and error share one open file (the same
  // offset), and nothing of ours was inherited.
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  EXPECT_EQ(readlink_of(fds / "0"), "/dev/null");
  EXPECT_EQ(readlink_of(fds / "1"), log_file().string());
  EXPECT_EQ(readlink_of(fds / "2"), log_file().string());
  auto pos = [&](const char* fd) {
    std::string text = testsupport::read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
    return text.substr(0, text.find('\n'));
  };
  EXPECT_NE(pos("1"), "pos:\t0");
  EXPECT_EQ(pos("1"), pos("2"));
  for (const auto& e : fs::directory_iterator(fds)) {
    const std::string target = readlink_of(e.path());
    EXPECT_NE(target, marker.string()) << "fd " << e.path().filename();
  }

  // A second start changes nothing.
  {
    logging::testing::Capture again;
    ASSERT_TRUE(m.start());
    EXPECT_EQ(again.count(Level::Info, "Daemon already running"), 1u);
    EXPECT_FALSE(again.contains(Level::Info, "Starting"));
    EXPECT_EQ(static_cast<pid_t>(m.pid()), pid);
    EXPECT_STATUS("tray.status_running");
  }

  // Stop: SIGTERM to the group, the backend ends, nothing is reported as a crash.
  {
    logging::testing::Capture stop_cap;
    auto stopped = m.stop();
    ASSERT_TRUE(stopped) << stopped.error().chain();
    EXPECT_TRUE(stop_cap.contains(Level::Info, "Stopping Korvane vantor"));
    EXPECT_EQ(stop_cap.count(Level::Info, "Korvane vantor exited with status: exit status: 0"), 1u);
    EXPECT_EQ(stop_cap.count(Level::Info, "Korvane vantor stopped"), 1u);
    EXPECT_FALSE(m.is_running());
    EXPECT_EQ(m.pid(), 0u);
    EXPECT_FALSE(group_alive(pid));
    EXPECT_STATUS("tray.status_stopped");

    std::this_thread::sleep_for(milliseconds(350));  // several exit-watcher periods
    EXPECT_EQ(stop_cap.count(Level::Error), 0u);
    EXPECT_TRUE(backend_->journal_of("notify").empty());
  }

  const std::string log = testsupport::read_file(log_file());
  EXPECT_NE(log.find("Korvane Vantor 2025.2.0 starting"), std::string::npos) << log;
  EXPECT_NE(log.find("Dashboard listening on http://127.0.0.1:" + std::to_string(port_)), std::string::npos) << log;
  EXPECT_EQ(testsupport::count_of(log, "Received signal 15"), 1u) << log;

  logging::testing::Capture idle;
  ASSERT_TRUE(m.stop());
  EXPECT_EQ(idle.count(Level::Info, "Daemon not running"), 1u);
  EXPECT_STATUS("tray.status_stopped");
}

TEST_F(DaemonManagerTest, ACrashIsReportedOnceWithinASecond) {
  Timings timings = fast();
  timings.exit_poll = Timings{}.exit_poll;  // the real 500 ms
  auto m = make(timings);
  KillOnExit m_guard(m);
  ASSERT_TRUE(m.start());
  (void)fixture_info(port_);
  const auto pid = static_cast<pid_t>(m.pid());

  logging::testing::Capture cap;
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::killpg(pid, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !backend_->journal_of("notify").empty(); }, milliseconds(3000)));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, milliseconds(1000));

  const std::string status = "signal: 9 (SIGKILL)";
  EXPECT_EQ(cap.count(Level::Error, "Korvane vantor exited unexpectedly with status: " + status + ". See log at \"" +
                                        log_file().string() + "\"."),
            1u);
  EXPECT_FALSE(m.is_running());
  EXPECT_EQ(m.pid(), 0u);
  EXPECT_STATUS("tray.status_stopped");
  EXPECT_EQ(notifications(*backend_, "title"),
            std::vector<std::string>{i18n::t_with("daemon.stopped_title", {{"backend", kName}})});
  EXPECT_EQ(notifications(*backend_, "body"),
            std::vector<std::string>{
                i18n::t_with("daemon.stopped_body", {{"backend", kName}, {"status", status}})});

  // Reported once.
  std::this_thread::sleep_for(milliseconds(1100));
  EXPECT_EQ(cap.count(Level::Error), 1u);
  EXPECT_EQ(backend_->journal_of("notify").size(), 1u);

  // A later start works; a notification that cannot be shown is logged.
  ASSERT_TRUE(m.start());
  EXPECT_TRUE(m.is_running());
  EXPECT_STATUS("tray.status_running");
  (void)fixture_info(port_);
  backend_->inject({framework::InjectedFailure::Op::Notify, std::nullopt, false});
  ASSERT_EQ(::killpg(static_cast<pid_t>(m.pid()), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return cap.contains(Level::Warn, "Failed to show daemon-crash notification: "); },
                         milliseconds(3000)));
  EXPECT_FALSE(m.is_running());
  EXPECT_EQ(cap.count(Level::Error, "exited unexpectedly"), 2u);
}

TEST_F(DaemonManagerTest, TerminateBlockingSignalsTheGroupOnce) {
  auto m = make();
  KillOnExit m_guard(m);
  ASSERT_TRUE(m.start());
  (void)fixture_info(port_);
  const auto pid = static_cast<pid_t>(m.pid());

  logging::testing::Capture cap;
  m.terminate_blocking();
  EXPECT_EQ(m.pid(), 0u);
  EXPECT_TRUE(m.is_running()) << "the flag is left alone";
  m.terminate_blocking();  // finds pid 0: nothing
  ASSERT_TRUE(wait_until([&] { return dead(pid); }));
  std::this_thread::sleep_for(milliseconds(300));
  // The exit watcher ended at its next check: no crash report.
  EXPECT_EQ(cap.count(Level::Error), 0u);
  EXPECT_EQ(cap.count(Level::Warn), 0u);
  EXPECT_TRUE(backend_->journal_of("notify").empty());

  // The exit path's stop then finds the child and reaps it.
  ASSERT_TRUE(m.stop());
  EXPECT_EQ(cap.count(Level::Info, "Korvane vantor exited with status: exit status: 0"), 1u);
  EXPECT_FALSE(m.is_running());
  EXPECT_EQ(testsupport::count_of(testsupport::read_file(log_file()), "Received signal 15"), 1u);
}

TEST_F(DaemonManagerTest, AMissingInterpreterLeavesTheLogAlone) {
  // A user tree whose interpreter goes away after the manager was made.
  const fs::path python = data_ / "python" / "bin" / "python3";
  testsupport::write_file(python, "");
  ::chmod(python.c_str(), 0755);
  auto m = make();
  ASSERT_EQ(m.python_path(), python);
  fs::remove(python);
  testsupport::write_file(log_file(), "previous run");

  logging::testing::Capture cap;
  auto started = m.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().chain(), "Python not found at \"" + python.string() + "\"");
  EXPECT_FALSE(m.is_running());
  EXPECT_EQ(m.pid(), 0u);
  EXPECT_EQ(testsupport::read_file(log_file()), "previous run");
  EXPECT_FALSE(fs::exists(log_file().string() + ".1"));
  EXPECT_FALSE(cap.contains(Level::Info, "Korvane vantor logs"));
  EXPECT_FALSE(cap.contains(Level::Info, "Korvane vantor started"));
  EXPECT_STATUS("tray.status_stopped");

  // An interpreter that cannot be executed: the spawn fails after the log was rotated.
  testsupport::write_file(python, "");
  ::chmod(python.c_str(), 0644);
  auto refused = m.start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to spawn Korvane process");
  EXPECT_EQ(refused.error().chain(), "Failed to spawn Korvane process: Permission denied (os error 13)");
  EXPECT_FALSE(m.is_running());
  EXPECT_EQ(testsupport::read_file(log_file().string() + ".1"), "previous run");
  EXPECT_EQ(testsupport::read_file(log_file()), "");
}

TEST_F(DaemonManagerTest, ARotationFailureOnlyWarns) {
  // Old copies that are non-empty directories cannot be shifted or replaced.
  testsupport::write_file(log_file(), "previous run");
  for (const char* n : {".1", ".2", ".3"}) testsupport::write_file(log_file().string() + n + "/x", "");
  auto m = make();
  KillOnExit m_guard(m);
  logging::testing::Capture cap;
  ASSERT_TRUE(m.start());
  EXPECT_EQ(cap.count(Level::Warn, "Failed to rotate \"" + log_file().string() + "\": failed rotating log \"" +
                                       log_file().string() + "\" -> \"" + log_file().string() + ".1\""),
            1u);
  (void)fixture_info(port_);
  ASSERT_TRUE(m.stop());
  const std::string log = testsupport::read_file(log_file());
  EXPECT_EQ(log.find("previous run"), std::string::npos) << "truncated";
  EXPECT_NE(log.find("Korvane Vantor 2025.2.0 starting"), std::string::npos) << log;
}

// Whatever stands at dashboard.log goes aside as it is and the backend gets a new file of
// ours; a link there (symbolic or a second name of a file outside) is never followed or
// emptied, even when the rotation cannot move it. The spawn
// fails here on purpose (an interpreter without execute permission): it comes after the
// log is opened, so no backend needs to start.
TEST_F(DaemonManagerTest, WhatStandsAtTheLogsPlaceGoesAsideUnfollowed) {
  const fs::path python = data_ / "python" / "bin" / "python3";
  testsupport::write_file(python, "");
  ::chmod(python.c_str(), 0644);
  auto m = make();
  const fs::path logs = log_file().parent_path();
  const fs::path outside = home_ / "outside";
  for (const auto& c : testsupport::planted_entries()) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs);
    fs::remove_all(outside);
    testsupport::plant(c.kind, log_file(), outside);
    auto started = m.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "Failed to spawn Korvane process");
    EXPECT_TRUE(testsupport::is_planted(c.kind, log_file().string() + ".1", outside));
    struct stat st {};
    ASSERT_EQ(::lstat(log_file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_size, 0);
    testsupport::expect_untouched(c.kind, log_file().string() + ".1", outside);
  }

  // The old copies cannot be shifted, so the link stays in place: the start fails rather
  // than follow it.
  fs::remove_all(logs);
  fs::remove_all(outside);
  for (const char* n : {".1", ".2", ".3"}) testsupport::write_file(log_file().string() + n + "/x", "");
  struct Stuck {
    std::string name;
    Planted kind;
    std::string error;
  };
  const Stuck stuck[] = {
      {"link to a file outside", Planted::LinkOutside, "Too many levels of symbolic links (os error 40)"},
      {"dangling link", Planted::DanglingLink, "Too many levels of symbolic links (os error 40)"},
      {"second name of a file outside", Planted::HardLink, "file has a second name (a hard link)"},
  };
  for (const auto& [name, kind, error] : stuck) {
    SCOPED_TRACE(name);
    fs::remove(log_file());
    fs::remove(outside);
    testsupport::plant(kind, log_file(), outside);
    auto started = m.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().chain(), "Failed to create log file: " + error);
    EXPECT_TRUE(testsupport::is_planted(kind, log_file(), outside));
    testsupport::expect_untouched(kind, log_file(), outside);
  }
}

TEST_F(DaemonManagerTest, ConfigurationDirectoryForms) {
  // Absent or empty: the default, HOME/korvane, created.
  for (std::optional<fs::path> cfg : {std::optional<fs::path>(), std::optional<fs::path>(fs::path())}) {
    auto m = make_with(settings_for(cfg));
    EXPECT_EQ(m.config_dir(), home_ / "korvane");
    EXPECT_TRUE(fs::is_directory(home_ / "korvane"));
  }
  // Relative: made absolute against the working directory, once.
  {
    fs::create_directories(home_ / "work");
    testsupport::ScopedCwd cwd(home_ / "work");
    auto m = make_with(settings_for(fs::path("rel/cfg")));
    EXPECT_EQ(m.config_dir(), fs::current_path() / "rel/cfg");
    EXPECT_TRUE(fs::is_directory(home_ / "work" / "rel" / "cfg"));
  }
  // A directory that cannot be created.
  {
    testsupport::write_file(home_ / "file", "");
    auto m = DaemonManager::create(app_, settings_for(home_ / "file" / "cfg"), fast());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "Failed to create config directory \"" + (home_ / "file" / "cfg").string() + "\"");
  }
  // Not valid UTF-8: the backend gets "." and runs inside the real directory.
  {
    const fs::path odd = home_ / "cfg\xff";
    auto m = make_with(settings_for(odd));
    KillOnExit m_guard(m);
    ASSERT_TRUE(m.start());
    // The path in the fixture's report is not valid UTF-8 either; look at the text.
    const std::string info = fixture_info_text(port_);
    EXPECT_NE(info.find(R"("config_dir": ".")"), std::string::npos) << info;
    EXPECT_NE(info.find(R"("korvane_vantor", ".", "--host")"), std::string::npos) << info;
    EXPECT_EQ(readlink_of("/proc/" + std::to_string(m.pid()) + "/cwd"), odd.string());
    ASSERT_TRUE(m.stop());
  }
}

TEST_F(DaemonManagerTest, AGrandchildInTheGroupEndsWithTheStop) {
  // A user "interpreter" that leaves a child of its own in the group, then becomes the
  // real backend.
  const fs::path python = data_ / "python" / "bin" / "python3";
  const fs::path grandchild = home_ / "grandchild.pid";
  testsupport::write_file(python, "#!/bin/sh\nsleep 300 &\necho $! > '" + grandchild.string() + "'\nexec '" +
                                      testworld::tree_python(testworld::resources_tree()).string() + "' \"$@\"\n");
  ::chmod(python.c_str(), 0755);
  auto m = make();
  KillOnExit m_guard(m);
  ASSERT_TRUE(m.start());
  (void)fixture_info(port_);
  const pid_t leader = static_cast<pid_t>(m.pid());
  const pid_t sleeper = std::stoi(testsupport::read_file(grandchild));
  EXPECT_EQ(::getpgid(sleeper), leader);

  ASSERT_TRUE(m.stop());
  EXPECT_TRUE(wait_until([&] { return dead(sleeper); }, milliseconds(3000)));
  EXPECT_FALSE(group_alive(leader));
}

// Backends that misbehave: a copied tree with the fixture's faults file.
class FaultyDaemonTest : public DaemonManagerTest {
 protected:
  fs::path tree_ = data_ / "python";

  void SetUp() override {
    DaemonManagerTest::SetUp();
    fs::create_directories(data_);
    testworld::copy_tree(testworld::resources_tree(), tree_);
  }
  void faults(const std::string& json) { testworld::set_faults(tree_, "korvane_vantor", json); }
};

TEST_F(FaultyDaemonTest, AnExitCodeIsReported) {
  faults(R"({"exit_after": 0.3, "exit_code": 3})");
  auto m = make();
  KillOnExit m_guard(m);
  ASSERT_EQ(m.python_path(), testworld::tree_python(tree_));
  logging::testing::Capture cap;
  ASSERT_TRUE(m.start());
  ASSERT_TRUE(wait_until([&] { return !m.is_running(); }));
  EXPECT_EQ(cap.count(Level::Error, "Korvane vantor exited unexpectedly with status: exit status: 3. See log at"),
            1u);
  ASSERT_TRUE(wait_until([&] { return !backend_->journal_of("notify").empty(); }));
  EXPECT_EQ(notifications(*backend_, "body").at(0),
            i18n::t_with("daemon.stopped_body", {{"backend", kName}, {"status", "exit status: 3"}}));
  EXPECT_NE(testsupport::read_file(log_file()).find("Exiting on purpose with status 3"), std::string::npos);
}

TEST_F(FaultyDaemonTest, ABackendIgnoringSigtermIsNeverKilled) {
  faults(R"({"ignore_sigterm": true})");
  Timings timings = fast();
  timings.stop_wait = milliseconds(300);
  auto m = make(timings);
  KillOnExit m_guard(m);
  logging::testing::Capture cap;
  ASSERT_TRUE(m.start());
  (void)fixture_info(port_);
  const auto pid = static_cast<pid_t>(m.pid());

  auto stopped = m.stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().chain(), "timed out waiting for Korvane vantor to stop");
  EXPECT_EQ(cap.count(Level::Warn,
                      "Timeout waiting for Korvane vantor to honor SIGTERM after 300 ms; not force-killing (would "
                      "corrupt dashboard state) \u2014 reporting stop failure so callers can abort."),
            1u);
  EXPECT_TRUE(m.is_running());
  EXPECT_EQ(static_cast<pid_t>(m.pid()), pid);
  EXPECT_STATUS("tray.status_running");

  // restart stops first, fails the same way and starts nothing.
  auto restarted = m.restart();
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().chain(), "timed out waiting for Korvane vantor to stop");
  EXPECT_EQ(cap.count(Level::Info, "Starting Korvane vantor"), 1u);
  EXPECT_EQ(static_cast<pid_t>(m.pid()), pid);
  EXPECT_STATUS("tray.status_running");

  // Nothing killed it, and it still serves.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(dead(pid));
  auto answer = testworld::http_get(port_, "/", milliseconds(2000));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(testsupport::count_of(testsupport::read_file(log_file()), "Received signal"), 0u);
  EXPECT_EQ(cap.count(Level::Error), 0u);

  // The child went back into the slot: when it does end, the watcher reports it.
  ASSERT_EQ(::killpg(pid, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !m.is_running(); }, milliseconds(3000)));
  EXPECT_EQ(cap.count(Level::Error, "Korvane vantor exited unexpectedly with status: signal: 9 (SIGKILL)"), 1u);
  EXPECT_TRUE(wait_until([&] { return backend_->journal_of("notify").size() == 1; }));
  EXPECT_STATUS("tray.status_stopped");
}

TEST_F(FaultyDaemonTest, TheHealthTaskOnlyLogs) {
  Timings timings = fast();
  timings.health_interval = milliseconds(150);
  auto m = make(timings);
  KillOnExit m_guard(m);
  logging::testing::Capture cap;

  // Healthy.
  ASSERT_TRUE(m.start());
  ASSERT_TRUE(wait_until([&] { return cap.contains(Level::Debug, "Health check passed"); }));
  ASSERT_TRUE(m.stop());
  const auto probes = [&] { return cap.count(Level::Debug, "Health check") + cap.count(Level::Warn, "Health check"); };
  const std::size_t after_stop = probes();
  std::this_thread::sleep_for(milliseconds(450));
  EXPECT_EQ(probes(), after_stop) << "no probe of a stopped backend";

  // Answering 503: a warning, nothing else changes.
  faults(R"({"root_status": 503})");
  ASSERT_TRUE(m.start());
  ASSERT_TRUE(
      wait_until([&] { return cap.count(Level::Warn, "Health check failed - backend may be starting") >= 2; }));
  EXPECT_TRUE(m.is_running());
  EXPECT_TRUE(backend_->journal_of("notify").empty());
  ASSERT_TRUE(m.stop());

  // The first probe waits a whole interval.
  Timings slow = fast();
  slow.health_interval = milliseconds(3000);
  auto late = make(slow);
  KillOnExit late_guard(late);
  faults("");
  logging::testing::Capture late_cap;
  const auto before_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(late.start());
  std::this_thread::sleep_for(milliseconds(500));
  const bool probed_early = late_cap.contains(Level::Debug, "Health check");
  // Only meaningful while less than one interval has passed (a loaded machine may be slow).
  if (std::chrono::steady_clock::now() - before_start < slow.health_interval) {
    EXPECT_FALSE(probed_early);
  }
  EXPECT_TRUE(wait_until([&] { return late_cap.contains(Level::Debug, "Health check passed"); }));
  ASSERT_TRUE(late.stop());
}

// --- A backend left behind, and a port that is not ours ---------------------------------

namespace {

// Kills a process group at the end of a test that may fail before it is stopped.
struct KillGroupOnExit {
  pid_t pgid = 0;
  ~KillGroupOnExit() {
    if (pgid > 0) ::killpg(pgid, SIGKILL);
  }
};

std::optional<korvane::daemon::BackendRecord> recorded(const fs::path& path) {
  auto read = korvane::daemon::read_record(path);
  return read ? *read : std::nullopt;
}

std::uint64_t start_time_of(pid_t pid) { return platform::proc::process_facts(pid)->stat.start_time; }

// A process that has ended, as the application of a record: a run that was killed.
korvane::daemon::RecordedProcess gone_app() {
  auto gone = platform::process::spawn(platform::process::Command("/bin/true"));
  if (!gone || !gone->wait()) throw std::runtime_error("cannot run /bin/true");
  return {static_cast<std::uint32_t>(gone->id()), 1};
}

// Rewrites the record as if the application that wrote it had been killed.
void record_app_gone(const fs::path& record) {
  auto rec = recorded(record);
  if (!rec) throw std::runtime_error("no record");
  rec->app = gone_app();
  testsupport::write_file(record, korvane::daemon::record_text(*rec));
}

}  // namespace

TEST_F(DaemonManagerTest, ABackendLeftBehindIsStoppedBeforeTheNextStart) {
  const fs::path record = data_ / korvane::daemon::BACKEND_RECORD_FILE;
  KillGroupOnExit orphan_guard;
  pid_t orphan = 0;
  {
    // A run that ends without stopping its backend (the application was killed).
    auto earlier = make();
    ASSERT_TRUE(earlier.start());
    (void)fixture_info(port_);
    orphan = static_cast<pid_t>(earlier.pid());
    orphan_guard.pgid = orphan;
    auto rec = recorded(record);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->pid, static_cast<std::uint32_t>(orphan));
    EXPECT_EQ(rec->port, port_);
    EXPECT_EQ(rec->start_time, start_time_of(orphan));
    // The application that started it (this process) and its command line.
    EXPECT_EQ(rec->app, (korvane::daemon::RecordedProcess{static_cast<std::uint32_t>(::getpid()),
                                                          start_time_of(::getpid())}));
    EXPECT_EQ(rec->argv, platform::proc::process_facts(orphan)->argv);
    EXPECT_EQ(rec->argv.at(0), earlier.python_path().string());
  }
  ASSERT_FALSE(dead(orphan));
  record_app_gone(record);

  auto m = make();
  KillOnExit m_guard(m);
  logging::testing::Capture cap;
  ASSERT_TRUE(m.start());
  EXPECT_EQ(cap.count(Level::Info, "Stopping Korvane vantor left running by an earlier run (pid " +
                                       std::to_string(orphan) + ")"),
            1u);
  EXPECT_TRUE(dead(orphan)) << "stopped before the new backend was spawned";
  EXPECT_FALSE(group_alive(orphan));
  // The new backend is the one that serves, and it keeps running.
  EXPECT_EQ(member(fixture_info(port_), "pid").as_number().as_u64(), m.pid());
  std::this_thread::sleep_for(milliseconds(350));  // several exit-watcher periods
  EXPECT_TRUE(m.is_running());
  EXPECT_EQ(cap.count(Level::Error), 0u);
  EXPECT_TRUE(backend_->journal_of("notify").empty());
  ASSERT_TRUE(recorded(record));
  EXPECT_EQ(recorded(record)->pid, m.pid());

  // A stop removes the record, and so does a crash.
  ASSERT_TRUE(m.stop());
  EXPECT_FALSE(fs::exists(record));
  ASSERT_TRUE(m.start());
  ASSERT_TRUE(fs::exists(record));
  ASSERT_EQ(::killpg(static_cast<pid_t>(m.pid()), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !m.is_running(); }));
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(DaemonManagerTest, ARecordThatIsNotOurBackendIsLeftAlone) {
  namespace proc = platform::process;
  const fs::path record = data_ / korvane::daemon::BACKEND_RECORD_FILE;
  // Another program of this user, leading its own group, that SIGTERM would end.
  proc::Command sleeper("/bin/sleep");
  sleeper.arg("300").group(proc::Group::Own);
  auto stranger = proc::spawn(sleeper);
  ASSERT_TRUE(stranger);
  KillGroupOnExit stranger_guard{stranger->id()};
  const pid_t pid = stranger->id();
  const std::uint64_t started_at = start_time_of(pid);
  // A pid nobody uses any more.
  auto gone = proc::spawn(proc::Command("/bin/true"));
  ASSERT_TRUE(gone);
  const pid_t gone_pid = gone->id();
  ASSERT_TRUE(gone->wait());
  // A file the record's name may point to; it must stay as it is.
  const fs::path elsewhere = home_ / "elsewhere.json";
  testsupport::write_file(elsewhere, "keep me");

  using korvane::daemon::BackendRecord;
  using korvane::daemon::record_text;
  const std::string dropped = "Dropping the record of an earlier Korvane vantor (pid ";
  const std::string ignored = "Ignoring the backend record \"" + record.string() + "\": ";
  struct Case {
    const char* name;
    std::function<void()> write;
    Level level;
    std::string line;
  };
  const auto app_gone = gone_app();
  const auto write = [&](pid_t p, std::uint64_t start) {
    testsupport::write_file(record, record_text({std::uint32_t(p), start, port_, app_gone, {}}));
  };
  const std::vector<Case> cases = {
      {"the pid now belongs to another program", [&] { write(pid, started_at + 1); }, Level::Info,
       dropped + std::to_string(pid) + ")"},
      {"the same process, but not our backend's command line", [&] { write(pid, started_at); }, Level::Info,
       dropped + std::to_string(pid) + ")"},
      {"a process that is gone", [&] { write(gone_pid, started_at); }, Level::Info,
       dropped + std::to_string(gone_pid) + ")"},
      {"not a record", [&] { testsupport::write_file(record, "pid " + std::to_string(pid)); }, Level::Warn,
       ignored},
      {"a link",
       [&] {
         testsupport::write_file(elsewhere, record_text({std::uint32_t(pid), started_at, port_, app_gone, {}}));
         fs::create_symlink(elsewhere, record);
       },
       Level::Warn, ignored + "Too many levels of symbolic links"},
  };
  auto m = make();
  KillOnExit m_guard(m);
  // The port is taken, so each start ends right after it has looked at the record.
  std::optional<testworld::Listener> other(port_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(record, ec);
    c.write();
    const std::string elsewhere_before = testsupport::read_file(elsewhere);
    const bool link = fs::is_symlink(record);

    logging::testing::Capture cap;
    ASSERT_FALSE(m.start());
    EXPECT_EQ(cap.count(c.level, c.line), 1u) << (cap.records().empty() ? "" : cap.records().front().message);
    EXPECT_FALSE(cap.contains(Level::Info, "left running by an earlier run"));
    // A record that names a process is dropped; one that cannot be read is left to the
    // next write, and nothing is written through a link.
    EXPECT_EQ(fs::exists(record) || fs::is_symlink(record), c.level == Level::Warn);
    EXPECT_EQ(testsupport::read_file(elsewhere), elsewhere_before);
    EXPECT_FALSE(dead(pid)) << "never signalled";
    if (!link) continue;

    // The backend that does start is recorded in place of the link.
    other.reset();
    ASSERT_TRUE(m.start());
    EXPECT_FALSE(fs::is_symlink(record));
    ASSERT_TRUE(recorded(record));
    EXPECT_EQ(recorded(record)->pid, m.pid());
    EXPECT_EQ(testsupport::read_file(elsewhere), elsewhere_before);
    (void)fixture_info(port_);
    ASSERT_TRUE(m.stop());
    EXPECT_FALSE(fs::exists(record));
    other.emplace(port_);
  }
  EXPECT_FALSE(dead(pid));
}

TEST_F(DaemonManagerTest, APortTakenByAnotherProgramFailsTheStart) {
  // Another program listens on the port (it need not even answer).
  testworld::Listener other(port_);
  testsupport::write_file(log_file(), "previous run");

  auto m = make();
  KillOnExit m_guard(m);
  logging::testing::Capture cap;
  auto started = m.start();
  ASSERT_FALSE(started);
  const std::string port = std::to_string(port_);
  EXPECT_EQ(started.error().chain(), "port " + port + " is in use by another program");
  EXPECT_EQ(cap.count(Level::Error, "Port " + port + " is in use by another program; not starting Korvane vantor"),
            1u);
  EXPECT_FALSE(m.is_running());
  EXPECT_EQ(m.pid(), 0u);
  EXPECT_TRUE(m.port_taken());
  EXPECT_STATUS("tray.status_stopped");
  EXPECT_EQ(notifications(*backend_, "title"),
            std::vector<std::string>{i18n::t_with("daemon.port_in_use_title", {{"port", port}})});
  EXPECT_EQ(notifications(*backend_, "body"),
            std::vector<std::string>{i18n::t_with("daemon.port_in_use_body", {{"backend", kName}, {"port", port}})});
  // Nothing was spawned: the log is as it was, nothing is recorded.
  EXPECT_EQ(testsupport::read_file(log_file()), "previous run");
  EXPECT_FALSE(fs::exists(log_file().string() + ".1"));
  EXPECT_FALSE(fs::exists(m.record_path()));

  // Once the port is free again the start goes ahead.
  other.close();
  ASSERT_TRUE(m.start());
  EXPECT_FALSE(m.port_taken());
  (void)fixture_info(port_);
  ASSERT_TRUE(m.stop());
}

TEST_F(DaemonManagerTest, ALiveApplicationsBackendIsNeverTouched) {
  const fs::path record = data_ / korvane::daemon::BACKEND_RECORD_FILE;
  // The first instance: its application (this process) runs on with its backend.
  auto first = make();
  KillOnExit first_guard(first);
  ASSERT_TRUE(first.start());
  const auto pid = static_cast<pid_t>(first.pid());
  (void)fixture_info(port_);
  const auto written = recorded(record);
  ASSERT_TRUE(written);

  platform::process::Command sleeper("/bin/sleep");
  sleeper.arg("300").group(platform::process::Group::Own);
  auto live = platform::process::spawn(sleeper);
  ASSERT_TRUE(live);
  const pid_t live_pid = live->id();
  KillGroupOnExit live_guard{live_pid};
  auto as_earlier_version = *written;
  as_earlier_version.app.reset();
  as_earlier_version.argv.clear();
  auto naming_another_app = *written;
  naming_another_app.app =
      korvane::daemon::RecordedProcess{static_cast<std::uint32_t>(live_pid), start_time_of(live_pid)};
  struct Case {
    const char* what;
    korvane::daemon::BackendRecord record;
    pid_t app;
  };
  const std::vector<Case> cases = {
      {"the record as the first instance wrote it", *written, ::getpid()},
      {"a record of an earlier version: its parent runs", as_earlier_version, ::getpid()},
      {"a record naming another live application", naming_another_app, live_pid},
  };
  // A second start, as a second instance with the same data directory would make it.
  auto second = make();
  KillOnExit second_guard(second);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::write_file(record, korvane::daemon::record_text(c.record));
    logging::testing::Capture cap;
    ASSERT_FALSE(second.start());
    EXPECT_EQ(cap.count(Level::Info, "Leaving Korvane vantor (pid " + std::to_string(pid) +
                                         ") alone: the application that started it (pid " + std::to_string(c.app) +
                                         ") is still running"),
              1u);
    EXPECT_FALSE(cap.contains(Level::Info, "Stopping Korvane vantor left running"));
    EXPECT_FALSE(dead(pid));
    EXPECT_EQ(recorded(record), c.record) << "the record stays theirs";
  }
  // The first instance's backend served on throughout, and still does.
  EXPECT_EQ(member(fixture_info(port_), "pid").as_number().as_u64(), static_cast<std::uint64_t>(pid));
  EXPECT_TRUE(first.is_running());
  ASSERT_EQ(::kill(live_pid, SIGKILL), 0);
  (void)live->wait();
  live_guard.pgid = 0;
  ASSERT_TRUE(first.stop());
}

TEST_F(FaultyDaemonTest, ABackendLeftBehindThatWillNotStopIsNamedNotBlamedOnAnotherProgram) {
  faults(R"({"ignore_sigterm": true})");
  Timings timings = fast();
  timings.stop_wait = milliseconds(300);
  KillGroupOnExit orphan_guard;
  pid_t orphan = 0;
  {
    // An earlier run whose application was killed; its backend ignores SIGTERM.
    auto earlier = make(timings);
    ASSERT_TRUE(earlier.start());
    (void)fixture_info(port_);
    orphan = static_cast<pid_t>(earlier.pid());
    orphan_guard.pgid = orphan;
  }
  record_app_gone(data_ / korvane::daemon::BACKEND_RECORD_FILE);

  auto m = make(timings);
  KillOnExit m_guard(m);
  logging::testing::Capture cap;
  auto started = m.start();
  ASSERT_FALSE(started);
  const std::string port = std::to_string(port_), pid = std::to_string(orphan);
  const std::string held =
      "held by Korvane vantor left running by an earlier run (pid " + pid + "), which did not stop";
  EXPECT_EQ(started.error().chain(), "port " + port + " is " + held);
  EXPECT_EQ(m.port_taken_text(), "port " + port + " is " + held);
  EXPECT_TRUE(m.port_taken());
  EXPECT_EQ(cap.count(Level::Info, "Stopping Korvane vantor left running by an earlier run (pid " + pid + ")"), 1u);
  EXPECT_EQ(cap.count(Level::Warn, "Korvane vantor left running by an earlier run (pid " + pid +
                                       ") did not stop within 300 ms; not force-killing it"),
            1u);
  EXPECT_EQ(cap.count(Level::Error, "Port " + port + " is " + held + "; not starting Korvane vantor"), 1u);
  for (const auto& r : cap.records()) EXPECT_EQ(r.message.find("another program"), std::string::npos) << r.message;
  EXPECT_EQ(notifications(*backend_, "title"),
            std::vector<std::string>{i18n::t_with("daemon.left_running_title", {{"backend", kName}})});
  EXPECT_EQ(notifications(*backend_, "body"),
            std::vector<std::string>{i18n::t_with("daemon.left_running_body",
                                                  {{"backend", kName}, {"port", port}, {"pid", pid}})});
  EXPECT_NE(notifications(*backend_, "body").at(0).find(pid), std::string::npos);
  // Never force-killed, and still recorded for the next start.
  EXPECT_FALSE(dead(orphan));
  ASSERT_TRUE(recorded(m.record_path()));
  EXPECT_EQ(recorded(m.record_path())->pid, static_cast<std::uint32_t>(orphan));
  EXPECT_FALSE(m.is_running());
}

TEST_F(DaemonManagerTest, BackendsLeftBehindAreFoundWhateverTheyWereGivenAndWithoutARecord) {
  auto m = make();
  KillOnExit m_guard(m);
  const fs::path python = m.python_path();
  // Orphans of killed runs: started by a parent that is gone, in sessions of their own.
  auto orphan = [&](const fs::path& cfg, std::uint16_t port) {
    fs::create_directories(cfg);
    platform::process::Command command("/usr/bin/setsid");
    command.args({"-f", python.string(), "-m", "korvane_vantor", cfg.string(), "--host", "127.0.0.1", "--port",
                  std::to_string(port)})
        .current_dir(cfg)
        .env_remove("PYTHONHOME")
        .env_remove("PYTHONPATH")
        .set_stdout(platform::process::Stdio::null())
        .set_stderr(platform::process::Stdio::null());
    auto setsid = platform::process::spawn(command);
    if (!setsid || !setsid->wait()) throw std::runtime_error("setsid failed");
    return static_cast<pid_t>(member(fixture_info(port), "pid").as_number().as_u64());
  };
  // One on our port without a record: killed before the record was written; another
  // one's config_dir and port, recorded by a run that was killed since.
  const pid_t unrecorded = orphan(home_ / "other cfg", port_);
  KillGroupOnExit unrecorded_guard{unrecorded};
  const std::uint16_t old_port = testworld::free_port();
  const pid_t elsewhere = orphan(home_ / "old cfg", old_port);
  KillGroupOnExit elsewhere_guard{elsewhere};
  const auto facts = platform::proc::process_facts(elsewhere);
  ASSERT_TRUE(facts);
  testsupport::write_file(m.record_path(),
                          korvane::daemon::record_text({static_cast<std::uint32_t>(elsewhere), facts->stat.start_time,
                                                        old_port, gone_app(), facts->argv}));
  // And the temporary file of the record write that the kill cut short.
  const fs::path temp = data_ / util::temp_name_for("backend.json", static_cast<pid_t>(gone_app().pid), 0);
  testsupport::write_file(temp, "{\"pid\":");

  logging::testing::Capture cap;
  auto started = m.start();
  ASSERT_TRUE(started) << started.error().chain();
  for (pid_t pid : {elsewhere, unrecorded}) {
    EXPECT_EQ(cap.count(Level::Info, "Stopping Korvane vantor left running by an earlier run (pid " +
                                         std::to_string(pid) + ")"),
              1u);
    EXPECT_TRUE(dead(pid));
    EXPECT_FALSE(group_alive(pid));
  }
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(cap.count(Level::Info,
                      "Removed \"" + temp.string() + "\", left by a run that ended while it recorded its backend"),
            1u);
  EXPECT_EQ(cap.count(Level::Error), 0u);
  EXPECT_TRUE(backend_->journal_of("notify").empty());
  // Ours serves now, and is the one recorded.
  EXPECT_EQ(member(fixture_info(port_), "pid").as_number().as_u64(), m.pid());
  ASSERT_TRUE(recorded(m.record_path()));
  EXPECT_EQ(recorded(m.record_path())->pid, m.pid());
  ASSERT_TRUE(m.stop());
}
