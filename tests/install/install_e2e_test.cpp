// The install and the self-update end to end, with the real program: `cmake --install`
// into a temporary application directory, the program linked with the test build's update
// key (as this version and as a higher one), the release tool making the signed archive,
// a local feed, and `korvane-desktop update` driving the running application.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app_update/support.h"
#include "framework/updater/feed.h"
#include "support/app_process.h"
#include "support/test_support.h"
#include "support/test_world.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::AppProcess;
using testsupport::start_ready;

const std::string kVersionA = "1.1.3";

// Runs a program with the test world's scrubbed environment plus `extra`.
testsupport::ProcessResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra = {}) {
  testsupport::ProcessOptions o;
  o.env = testworld::scrubbed_env(extra);
  o.cwd = "/";
  return testsupport::run_process(argv, o);
}

// `cmake --install` of this build into `appdir`.
void cmake_install(const fs::path& appdir) {
  auto r = run({KORVANE_CMAKE_COMMAND, "--install", KORVANE_BINARY_DIR, "--prefix", appdir.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
}

// Entries beside the application directory that an update left.
std::vector<std::string> update_leftovers(const fs::path& appdir) {
  std::vector<std::string> out;
  const std::string name = appdir.filename().string();
  for (const auto& e : fs::directory_iterator(appdir.parent_path())) {
    const std::string n = e.path().filename().string();
    if (n.rfind("." + name + ".update-", 0) == 0 || n.rfind("." + name + ".old-", 0) == 0) out.push_back(n);
  }
  return out;
}

template <class F>
bool eventually(F&& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The installed launcher entry passes desktop-file-validate, names the installed
// executable (quoted: the path holds a space) and an icon that the icon theme finds by
// name, from the application directory and, after the XDG step, from the user's data
// directory. A prefix shared with another program is refused.
TEST(InstallE2E, TheLauncherEntryAndTheIconsAreFoundByName) {
  testsupport::TempDir base("kvie");
  const fs::path appdir = base / "my apps" / "korvane-desktop";
  cmake_install(appdir);
  ASSERT_TRUE(fs::is_regular_file(appdir / "bin/korvane-desktop"));
  ASSERT_TRUE(fs::is_regular_file(appdir / ".korvane-desktop-install"));
  const fs::path entry = appdir / "share/applications/io.korvane.desktop.desktop";
  const std::string text = testsupport::read_file(entry);
  EXPECT_THAT(text, HasSubstr("\nExec=\"" + appdir.string() + "/bin/korvane-desktop\"\n"));
  EXPECT_THAT(text, HasSubstr("\nIcon=io.korvane.desktop\n"));
  auto valid = run({"desktop-file-validate", entry.string()});
  EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
  // Installing again over the application's own directory is fine.
  cmake_install(appdir);

  const fs::path lookup = testsupport::helper_dir() / "icon_lookup";
  const bool have_gtk = fs::exists(lookup);
  if (have_gtk) {
    auto found = run({lookup.string(), "io.korvane.desktop", "48", (appdir / "share/icons").string()});
    EXPECT_EQ(found.exit_code, 0) << found.err;
    EXPECT_EQ(found.out, (appdir / "share/icons/hicolor/48x48/apps/io.korvane.desktop.png").string() + "\n");
    found = run({lookup.string(), "io.korvane.desktop-symbolic", "16", (appdir / "share/icons").string()});
    EXPECT_EQ(found.out, (appdir / "share/icons/hicolor/symbolic/apps/io.korvane.desktop-symbolic.svg").string() + "\n");
  }

  // The XDG step links the executable, the entry and the icons into the user's directories.
  const fs::path home = base / "home";
  const std::map<std::string, std::string> user = {{"HOME", home.string()}, {"XDG_DATA_HOME", (home / "data").string()}};
  auto linked = run({KORVANE_PYTHON3, "-I", KORVANE_SOURCE_DIR "/scripts/appdir.py", "link", appdir.string()}, user);
  ASSERT_EQ(linked.exit_code, 0) << linked.out << linked.err;
  EXPECT_EQ(fs::read_symlink(home / ".local/bin/korvane-desktop"), appdir / "bin/korvane-desktop");
  EXPECT_EQ(fs::read_symlink(home / "data/applications/io.korvane.desktop.desktop"), entry);
  valid = run({"desktop-file-validate", (home / "data/applications/io.korvane.desktop.desktop").string()});
  EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
  if (have_gtk) {
    auto found = run({lookup.string(), "io.korvane.desktop", "48"}, user);
    EXPECT_EQ(found.exit_code, 0) << found.err;
    EXPECT_EQ(found.out, (home / "data/icons/hicolor/48x48/apps/io.korvane.desktop.png").string() + "\n");
  }
  // Linking again replaces its own links; a foreign file is left alone.
  EXPECT_EQ(run({KORVANE_PYTHON3, "-I", KORVANE_SOURCE_DIR "/scripts/appdir.py", "link", appdir.string()}, user).exit_code, 0);
  fs::remove(home / ".local/bin/korvane-desktop");
  testsupport::write_file(home / ".local/bin/korvane-desktop", "another program");
  linked = run({KORVANE_PYTHON3, "-I", KORVANE_SOURCE_DIR "/scripts/appdir.py", "link", appdir.string()}, user);
  EXPECT_NE(linked.exit_code, 0);
  EXPECT_EQ(testsupport::read_file(home / ".local/bin/korvane-desktop"), "another program");

  // A prefix shared with another program.
  const fs::path prefix = base / "prefix";
  testsupport::write_file(prefix / "bin/other-tool", "other program");
  auto refused = run({KORVANE_CMAKE_COMMAND, "--install", KORVANE_BINARY_DIR, "--prefix", prefix.string()});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_THAT(refused.err, HasSubstr("is not a directory of this application alone"));
  EXPECT_FALSE(fs::exists(prefix / "bin/korvane-desktop"));
  EXPECT_EQ(testsupport::read_file(prefix / "bin/other-tool"), "other program");
}

// A refused update feed override leaves the application running; the checks report it.
TEST(InstallE2E, ARefusedFeedOverrideIsReportedByTheChecks) {
  testsupport::AppOptions o;
  o.env = {{"KORVANE_DESKTOP_UPDATE_FEED_URL", "http://example.org/latest.json"}};
  AppProcess app(o);
  ASSERT_NO_FATAL_FAILURE(start_ready(app));
  const std::string why =
      "KORVANE_DESKTOP_UPDATE_FEED_URL must be an https URL, or an http URL on 127.0.0.1: "
      "\\\"http://example.org/latest.json\\\"";
  EXPECT_THAT(app.output(), HasSubstr("The desktop updater has no usable update feed: " +
                                      std::string("KORVANE_DESKTOP_UPDATE_FEED_URL must be")));
  auto check = app.run_client({"api", "check-update"});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_THAT(check.out, HasSubstr("\"error\":\"" + why + "\"")) << check.out;
  auto update = app.run_client({"update"}, 120s);
  EXPECT_THAT(update.out + update.err, HasSubstr("desktop updater not available: KORVANE_DESKTOP_UPDATE_FEED_URL must be"));
  EXPECT_TRUE(app.wait_for_backend(60s)) << app.output();
  EXPECT_EQ(app.run_client({"quit"}).exit_code, 0);
  EXPECT_EQ(app.wait_exit(40s).value_or(-1), 0) << app.output();
}

#ifdef KORVANE_E2E_DIR

const fs::path kProgramA = fs::path(KORVANE_E2E_DIR) / "a/korvane-desktop";
const fs::path kProgramB = fs::path(KORVANE_E2E_DIR) / "b/korvane-desktop";
const std::string kVersionB = KORVANE_E2E_VERSION_B;

// cmake --install into `appdir`, with `program` (a test-key variant) as the executable
// and a small bundled Python tree: a bare venv of Debian's python3 with the test world's
// two packages (its bin/python3 a link to /usr/bin/python3, as venvs have it).
void install_appdir(const fs::path& appdir, const fs::path& program) {
  cmake_install(appdir);
  fs::copy_file(program, appdir / "bin/korvane-desktop", fs::copy_options::overwrite_existing);
  const fs::path tree = appdir / "share/korvane-desktop/python";
  testworld::make_bare_venv(tree);
  const fs::path from = testworld::site_packages(testworld::resources_tree());
  const fs::path to = testworld::site_packages(tree);
  for (const std::string& name :
       {std::string("korvane"), std::string("korvane_vantor"),
        "korvane-" + std::string(testworld::BUNDLED_KORVANE_VERSION) + ".dist-info",
        "korvane_vantor-" + std::string(testworld::BUNDLED_VANTOR_VERSION) + ".dist-info"})
    testworld::copy_tree(from / name, to / name);
}

// Version B of the application made from version A's directory and released with the
// release tool: the archive and latest.json, published on the local server.
struct Release {
  fs::path archive;
  std::string path;  // the archive's path on the server
};

Release release_b(const fs::path& appdir_a, const fs::path& work, updtest::Server& server) {
  const fs::path appdir_b = work / "b" / "korvane-desktop";
  fs::create_directories(appdir_b.parent_path());
  testworld::copy_tree(appdir_a, appdir_b);
  fs::copy_file(kProgramB, appdir_b / "bin/korvane-desktop", fs::copy_options::overwrite_existing);
  const std::string platform = framework::updater::current_platform().keys().back();
  const std::string name = "korvane-desktop-" + kVersionB + "-" + platform + ".tar.gz";
  auto made = run({KORVANE_PYTHON3, "-I", KORVANE_SOURCE_DIR "/scripts/make-update-archive", "--appdir", appdir_b.string(),
                   "--version", kVersionB, "--url", server.url("/" + name), "--secret-key",
                   KORVANE_TEST_KEY_DIR "/update-key.sec", "--platform", platform, "--notes", "Version B.", "--out",
                   (work / "release").string()});
  EXPECT_EQ(made.exit_code, 0) << made.out << made.err;
  Release r{work / "release" / name, "/" + name};
  server.reply(r.path, updtest::http_reply("200 OK", testsupport::read_file(r.archive)));
  server.reply("/latest.json", updtest::http_reply("200 OK", testsupport::read_file(work / "release/latest.json")));
  return r;
}

// The application of `appdir` in a world of its own, reading the local feed. A foreign
// $APPIMAGE (as a terminal started from another AppImage passes on) must be ignored.
testsupport::AppOptions options_for(const fs::path& appdir, const updtest::Server& server,
                                    const std::map<std::string, std::string>& extra = {}) {
  testsupport::AppOptions o;
  o.executable = appdir / "bin/korvane-desktop";
  o.env_remove = {"KORVANE_DESKTOP_RESOURCE_DIR"};  // the installed tree
  o.env = extra;
  o.env["KORVANE_DESKTOP_UPDATE_FEED_URL"] = server.url("/latest.json");
  return o;
}

// The running application's version, once `status` says it runs.
bool runs_version(AppProcess& app, const std::string& version) {
  auto s = app.run_client({"status", "--json"});
  return s.exit_code == 0 && s.out.find("\"app_running\":true") != std::string::npos &&
         s.out.find("\"app_version\":\"" + version + "\"") != std::string::npos;
}

// KORVANE_DESKTOP_BIN in the backend's environment.
std::vector<std::string> backend_bins(const AppProcess& app) {
  std::vector<std::string> out;
  for (pid_t pid : app.backend_processes()) {
    const std::string env = testsupport::read_file("/proc/" + std::to_string(pid) + "/environ");
    const std::string key = std::string("KORVANE_DESKTOP_BIN=");
    for (std::size_t at = 0; at < env.size();) {
      const std::size_t end = env.find('\0', at);
      const std::string var = env.substr(at, end - at);
      if (var.rfind(key, 0) == 0) out.push_back(var.substr(key.size()));
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return out;
}

// Version A installed in a temporary APPDIR, version B released on the local feed.
class SelfUpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef KORVANE_SANITIZED
    // The sanitizer build's program is some 150 MB: its archive, unpacking and starts
    // would take this pair of tests to minutes. The install and update code runs under
    // the sanitizers in the unit tests (install_test, apply_test).
    GTEST_SKIP() << "the release build runs the self-update end to end";
#endif
    ASSERT_NO_FATAL_FAILURE(install_appdir(appdir, kProgramA));
    release = release_b(appdir, base / "work", server);
  }

  testsupport::TempDir base{"kvup"};
  const fs::path appdir = base / "opt" / "korvane-desktop";
  updtest::Server server;
  Release release;
};

TEST_F(SelfUpdateE2E, AnInstalledApplicationUpdatesItselfFromTheFeed) {
  // Another AppImage's variables, inherited from a terminal: never the install target.
  const fs::path foreign = base / "Terminal.AppImage";
  testsupport::write_file(foreign, "another program's image");
  fs::create_directories(base / ".mount_Terminal/usr/bin");
  AppProcess app(options_for(appdir, server,
                             {{"APPIMAGE", foreign.string()}, {"APPDIR", (base / ".mount_Terminal").string()}}));
  ASSERT_NO_FATAL_FAILURE(start_ready(app));
  ASSERT_TRUE(runs_version(app, kVersionA));
  const std::string exe = (appdir / "bin/korvane-desktop").string();
  EXPECT_EQ(backend_bins(app), std::vector<std::string>{exe});

  auto update = app.run_client({"update"}, 180s);
  EXPECT_EQ(update.exit_code, 0) << update.out << update.err;
  EXPECT_EQ(update.out, "  checking for a desktop app update\n"
                        "  downloading desktop update " + kVersionB + "\n"
                        "  stopping the dashboard\n"
                        "  installing desktop update " + kVersionB + "\n"
                        "  restarting to finish the desktop update\n"
                        "desktop app updated to " + kVersionB + "\n");

  // The new version relaunched in place (the same process), with its backend.
  ASSERT_TRUE(eventually([&] { return runs_version(app, kVersionB); }, 60s)) << app.output();
  EXPECT_TRUE(app.running());
  ASSERT_TRUE(app.wait_for_backend(60s));
  EXPECT_EQ(backend_bins(app), std::vector<std::string>{exe});
  EXPECT_EQ(testsupport::read_file(appdir / "bin/korvane-desktop"), testsupport::read_file(kProgramB));
  EXPECT_TRUE(fs::exists(appdir / ".korvane-desktop-install"));
  EXPECT_TRUE(eventually([&] { return update_leftovers(appdir).empty(); }, 20s))
      << ::testing::PrintToString(update_leftovers(appdir));
  EXPECT_EQ(testsupport::read_file(foreign), "another program's image");
  int downloads = 0;
  for (const auto& head : server.heads()) downloads += head.find("GET " + release.path + " ") == 0;
  EXPECT_EQ(downloads, 1);

  EXPECT_EQ(app.run_client({"quit"}).exit_code, 0);
  EXPECT_EQ(app.wait_exit(40s).value_or(-1), 0);
}

// An update killed while unpacking, or right after the swap, leaves a staging directory
// beside the installation; the next start removes it, and the application runs.
TEST_F(SelfUpdateE2E, AnUpdateKilledMidwayLeavesNothingAfterTheNextStart) {
  server.reply("/latest.json", updtest::http_reply("204 No Content", ""));

  struct Case {
    const char* point;
    std::string version_after;
  };
  for (const Case& c : {Case{"unpack", kVersionA}, Case{"swap", kVersionB}}) {
    SCOPED_TRACE(c.point);
    auto killed = run({(testsupport::helper_dir() / "update_killer").string(), release.archive.string(), appdir.string(),
                       c.point});
    ASSERT_EQ(killed.term_signal, SIGKILL) << killed.err;
    ASSERT_EQ(update_leftovers(appdir).size(), 1u);

    AppProcess app(options_for(appdir, server));
    // Ready, backend included: until the backend has started, quit is answered busy.
    ASSERT_NO_FATAL_FAILURE(start_ready(app));
    EXPECT_TRUE(runs_version(app, c.version_after));
    EXPECT_TRUE(eventually([&] { return update_leftovers(appdir).empty(); }, 20s))
        << ::testing::PrintToString(update_leftovers(appdir));
    EXPECT_EQ(app.run_client({"quit"}).exit_code, 0);
    EXPECT_EQ(app.wait_exit(40s).value_or(-1), 0);
  }
  // Only the application directory is left beside it.
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(appdir.parent_path())) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"korvane-desktop"});
}

#else

TEST(SelfUpdateE2E, AnInstalledApplicationUpdatesItselfFromTheFeed) {
  GTEST_SKIP() << "no test update key (minisign was missing when the build was configured)";
}

#endif

}  // namespace
