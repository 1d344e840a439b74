// The output of `status`: the human lines and the sorted JSON line while the app runs,
// and the offline forms (golden texts), in process and through the built client.
#include "control/client/status_output.h"
#include "platform/proc/ports.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "control/client/fake_control_server.h"
#include "support/test_support.h"

namespace {

namespace client = control::client;
using control::protocol::StatusReply;
using namespace std::chrono_literals;

// The baseline record for the running form. The golden texts of HumanLines and of the JSON test
// spell out its values, so a value changed here has to change there too. It is returned by value,
// so a test can alter its own copy without touching another's.
StatusReply sample() {
  StatusReply s;
  s.app_version = "1.1.3";
  s.backend_running = true;
  s.backend_healthy = true;
  s.port = 6052;
  // The two versions differ in their last digit, and the two channels below differ as well (dev
  // and stable), so a formatter that swapped the Korvane and Vantor fields would not match the
  // golden text.
  s.korvane_version = "2025.2.0";
  s.vantor_version = "2025.2.1";
  s.release_channel = settings::ReleaseChannel::Dev;
  s.backend = settings::Backend::VantorStable;
  s.launch_at_startup = true;
  s.config_dir = "/home/u/korvane";
  s.logs_dir = "/home/u/.local/share/io.korvane.desktop/logs";
  return s;
}

TEST(StatusOutput, HumanLines) {
  EXPECT_EQ(client::status_text(sample()),
            "App:             running (1.1.3)\n"
            "Backend:         running, healthy\n"
            "Dashboard:       http://localhost:6052\n"
            "Korvane:         2025.2.0 (dev channel)\n"
            "Vantor:          2025.2.1 (stable channel)\n"
            "Launch at login: on\n"
            "Config dir:      /home/u/korvane\n"
            "Logs dir:        /home/u/.local/share/io.korvane.desktop/logs\n");

  // The backend's state from the two flags.
  struct State {
    bool running, healthy;
    std::string text;
  };
  // The four combinations of the two flags. Healthy without running is a state of its own:
  // something answers on the port, but it is not a backend the app runs.
  for (const State& st : {State{true, true, "running, healthy"}, State{true, false, "running, not responding"},
                          State{false, true, "stopped, but something is answering on the port"},
                          State{false, false, "stopped"}}) {
    StatusReply s = sample();
    s.backend_running = st.running;
    s.backend_healthy = st.healthy;
    // The search text takes in the newline before the label and the one after the state, so the
    // whole line must match. Without the last newline, "stopped" would also be found in "stopped,
    // but something is answering on the port".
    EXPECT_NE(client::status_text(s).find("\nBackend:         " + st.text + "\n"), std::string::npos) << st.text;
  }

  // Absent versions, the other names, and a directory that is not UTF-8.
  StatusReply s = sample();
  s.korvane_version.reset();
  s.vantor_version.reset();
  s.release_channel = settings::ReleaseChannel::Stable;
  s.backend = settings::Backend::VantorBeta;
  s.launch_at_startup = false;
  // The byte FF never occurs in UTF-8, so the text shows U+FFFD in its place, the bytes EF BF BD.
  // In these literals the slash also ends the hex escape; a following letter from a to f would be
  // read as part of it.
  s.config_dir = "/home/\xFF/korvane";
  const std::string text = client::status_text(s);
  // An absent version reads differently on the two lines: "unknown" for Korvane, "not installed"
  // for Vantor. The channel in brackets comes from a separate field and is still shown.
  EXPECT_NE(text.find("Korvane:         unknown (stable channel)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Vantor:          not installed (beta channel)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Launch at login: off\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Config dir:      /home/\xEF\xBF\xBD/korvane\n"), std::string::npos) << text;
}

TEST(StatusOutput, JsonLineIsSortedWithAppRunningFirst) {
  // The keys are in plain alphabetical order, and app_running comes first by that same order,
  // before app_version. The function adds no newline at the end.
  EXPECT_EQ(client::status_json_line(sample()),
            "{\"app_running\":true,\"app_version\":\"1.1.3\",\"backend\":\"vantor_stable\",\"backend_healthy\":true,"
            "\"backend_running\":true,\"config_dir\":\"/home/u/korvane\",\"korvane_version\":\"2025.2.0\","
            "\"launch_at_startup\":true,\"logs_dir\":\"/home/u/.local/share/io.korvane.desktop/logs\",\"port\":6052,"
            "\"release_channel\":\"dev\",\"vantor_version\":\"2025.2.1\"}");
  StatusReply s = sample();
  s.korvane_version.reset();
  s.vantor_version.reset();
  const std::string line = client::status_json_line(s);
  // An absent version keeps its key with the value null, so a reader of the JSON finds the same
  // keys either way. vantor_version sorts last, which is why the next check can include the
  // closing brace.
  EXPECT_NE(line.find("\"korvane_version\":null,"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(",\"vantor_version\":null}")) << line;
  // A record that cannot be written as JSON.
  s.logs_dir = "/home/\xFF";
  // One directory that is not UTF-8 turns the whole line into null. The human text above, and both
  // offline forms below, put in replacement characters instead.
  EXPECT_EQ(client::status_json_line(s), "null");
}

TEST(StatusOutput, OfflineForms) {
  const std::filesystem::path def = "/home/u/korvane";
  const std::filesystem::path data = "/home/u/.local/share/io.korvane.desktop";

  // Without settings (or without a data directory) only the first line.
  for (const client::OfflineView& view : {client::OfflineView{data, std::nullopt},
                                          client::OfflineView{std::nullopt, settings::Settings{}}}) {
    // Each of the two views lacks one half, the settings or the data directory, and either gap is
    // enough to drop every line but the first. The default config directory is passed in but not
    // shown.
    EXPECT_EQ(client::offline_status_text(view, def), "App:             not running\n");
    EXPECT_EQ(client::offline_status_json(view, def), "{\"app_running\":false}");
  }

  settings::Settings s;
  s.port = 6100;
  s.release_channel = settings::ReleaseChannel::Beta;
  s.backend = settings::Backend::VantorBeta;
  // No config_dir is set in s, so the default passed as def is shown, and the logs directory is
  // the data directory with "/logs" added. Offline there are no versions to carry the channels, so
  // each channel has its own line.
  EXPECT_EQ(client::offline_status_text({data, s}, def),
            "App:             not running\n"
            "Dashboard:       http://localhost:6100\n"
            "Release channel: beta\n"
            "Backend:         beta channel\n"
            "Config dir:      /home/u/korvane\n"
            "Logs dir:        /home/u/.local/share/io.korvane.desktop/logs\n");
  EXPECT_EQ(client::offline_status_json({data, s}, def),
            "{\"app_running\":false,\"backend\":\"vantor_beta\",\"config_dir\":\"/home/u/korvane\","
            "\"logs_dir\":\"/home/u/.local/share/io.korvane.desktop/logs\",\"port\":6100,\"release_channel\":\"beta\"}");

  // The directory shown: a configured one wins over the default, an empty one counts as
  // absent (as in the running app); directories that are not UTF-8 are written with
  // replacement characters in both forms.
  struct ConfigCase {
    const char* what;
    std::optional<std::filesystem::path> stored;
    std::string shown;
  };
  const ConfigCase config_cases[] = {
      {"absent", std::nullopt, "/home/u/korvane"},
      {"empty", std::filesystem::path(""), "/home/u/korvane"},
      {"configured", std::filesystem::path("/srv/cfg"), "/srv/cfg"},
      {"not UTF-8", std::filesystem::path("/srv/\xFF/cfg"), "/srv/\xEF\xBF\xBD/cfg"},
  };
  // Beta was checked above; dev here covers another channel name while the loop varies only the
  // config directory.
  s.release_channel = settings::ReleaseChannel::Dev;
  for (const ConfigCase& c : config_cases) {
    SCOPED_TRACE(c.what);
    s.config_dir = c.stored;
    const std::string text = client::offline_status_text({data, s}, def);
    EXPECT_NE(text.find("\nConfig dir:      " + c.shown + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Release channel: dev\n"), std::string::npos) << text;
    const std::string json = client::offline_status_json({data, s}, def);
    EXPECT_NE(json.find("\"config_dir\":\"" + c.shown + "\""), std::string::npos) << json;
  }

  // The note carries its own newline, so it can follow the status lines directly, as the process
  // test below expects.
  EXPECT_EQ(client::listening_note(6052),
            "Note: something is listening on port 6052; if the app was killed, its backend may still be running.\n");
}

// A TCP listener on an ephemeral port of 127.0.0.1.
struct Listener {
  // -1 means closed. It lets close() be called by hand and again by the destructor without closing
  // a descriptor number that may by then belong to something else.
  int fd = -1;
  uint16_t port = 0;
  // The address is zeroed, so bind gets port 0 and the kernel picks a free port; getsockname then
  // reads back which one. The checks are EXPECT because gtest's ASSERT macros return from the
  // function and cannot be used in a constructor.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing here calls accept. The kernel completes connections up to the backlog by itself, so
    // a connect to the port succeeds without a thread serving it.
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

TEST(StatusOutput, PortProbe) {
  Listener l;
  EXPECT_TRUE(platform::proc::port_in_use(l.port, 1000ms));
  // The same port is probed before and after the close, so the listener is the only difference
  // between the two answers.
  const uint16_t port = l.port;
  l.close();
  EXPECT_FALSE(platform::proc::port_in_use(port, 1000ms));
}

// --- Through the built client ---------------------------------------------------------

void write_settings(const std::filesystem::path& home, const std::string& text) {
  // The text is written as given, not checked as JSON, so a test can also store a broken file.
  testsupport::write_file(clienttest::data_dir_in(home) / "settings.json", text);
}

TEST(StatusOutputProcess, RunningForms) {
  for (bool json : {false, true}) {
    testsupport::TempDir home("kvs");
    // Each form gets a fresh home and its own server, whose one step sends the reply line with its
    // ending newline. The server is made before the client runs and lives until the end of the
    // loop body, so it is there for the whole run.
    clienttest::FakeControlServer server(clienttest::socket_in(home.path()),
                                         {clienttest::Step::send(std::string(clienttest::kStatusReplyLine) + "\n")});
    std::vector<std::string> args{"status"};
    if (json) args.push_back("--json");
    auto r = clienttest::run_client(home.path(), args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, json ? clienttest::kStatusJson : clienttest::kStatusHuman);
    EXPECT_EQ(r.err, "");
  }
}

// Both offline forms as they are without settings: status 3, nothing on standard error.
void expect_offline_without_settings(const std::filesystem::path& home) {
  auto human = clienttest::run_client(home, {"status"});
  EXPECT_EQ(human.exit_code, 3);
  EXPECT_EQ(human.out, "App:             not running\n");
  EXPECT_EQ(human.err, "");
  auto json = clienttest::run_client(home, {"status", "--json"});
  EXPECT_EQ(json.exit_code, 3);
  // The newline is added by the client: offline_status_json itself returns the object without one.
  EXPECT_EQ(json.out, "{\"app_running\":false}\n");
  EXPECT_EQ(json.err, "");
}

TEST(StatusOutputProcess, OfflineWithoutSettings) {
  testsupport::TempDir home("kvs");
  expect_offline_without_settings(home.path());
  // Nothing was created.
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

TEST(StatusOutputProcess, OfflineWithSettingsAndTheDefaultConfigDir) {
  testsupport::TempDir home("kvs");
  // A port nothing listens on: a listener's port, closed again.
  Listener l;
  // The listener is closed before the client runs, so the exact text below can end at the logs
  // line, without the note about a listening port.
  const uint16_t port = l.port;
  l.close();
  write_settings(home.path(), "{\"port\": " + std::to_string(port) +
                                  ", \"release_channel\": \"dev\", \"backend\": \"vantor_beta\"}");
  const std::string data = clienttest::data_dir_in(home.path()).string();
  // The settings leave out config_dir, so the client falls back to its default, the directory
  // "korvane" in the home it was given.
  const std::string cfg = (home.path() / "korvane").string();

  auto human = clienttest::run_client(home.path(), {"status"});
  EXPECT_EQ(human.exit_code, 3);
  EXPECT_EQ(human.out, "App:             not running\n"
                       "Dashboard:       http://localhost:" + std::to_string(port) + "\n"
                       "Release channel: dev\n"
                       "Backend:         beta channel\n"
                       "Config dir:      " + cfg + "\n"
                       "Logs dir:        " + data + "/logs\n");
  EXPECT_EQ(human.err, "");

  auto json = clienttest::run_client(home.path(), {"status", "--json"});
  EXPECT_EQ(json.exit_code, 3);
  EXPECT_EQ(json.out, "{\"app_running\":false,\"backend\":\"vantor_beta\",\"config_dir\":\"" + cfg +
                          "\",\"logs_dir\":\"" + data + "/logs\",\"port\":" + std::to_string(port) +
                          ",\"release_channel\":\"dev\"}\n");
}

TEST(StatusOutputProcess, OfflineNotesAListenerOnThePortInTheHumanFormOnly) {
  testsupport::TempDir home("kvs");
  // Stays open until the end of the test, so the port is in use during both runs and the missing
  // note in the JSON is due to the form, not to the port.
  Listener l;
  // Release channel and backend are left out, and the text below shows their defaults, stable for
  // both.
  write_settings(home.path(), "{\"port\": " + std::to_string(l.port) + ", \"config_dir\": \"/srv/cfg\"}");
  const std::string data = clienttest::data_dir_in(home.path()).string();

  auto human = clienttest::run_client(home.path(), {"status"});
  EXPECT_EQ(human.exit_code, 3);
  EXPECT_EQ(human.out, "App:             not running\n"
                       "Dashboard:       http://localhost:" + std::to_string(l.port) + "\n"
                       "Release channel: stable\n"
                       "Backend:         stable channel\n"
                       "Config dir:      /srv/cfg\n"
                       "Logs dir:        " + data + "/logs\n"
                       "Note: something is listening on port " + std::to_string(l.port) +
                       "; if the app was killed, its backend may still be running.\n");

  auto json = clienttest::run_client(home.path(), {"status", "--json"});
  EXPECT_EQ(json.exit_code, 3);
  EXPECT_EQ(json.out.find("Note"), std::string::npos);
  EXPECT_NE(json.out.find("\"config_dir\":\"/srv/cfg\""), std::string::npos) << json.out;
}

TEST(StatusOutputProcess, ACorruptSettingsFileIsLeftAsItIs) {
  testsupport::TempDir home("kvs");
  // An object cut off after its first member. The port in it could be read by a lenient parser,
  // but the expected output has no Dashboard line: a file that does not parse counts as no
  // settings at all.
  const std::string corrupt = "{\"port\": 6052,";
  write_settings(home.path(), corrupt);
  expect_offline_without_settings(home.path());
  // Not moved aside, not rewritten, nothing added.
  const auto dir = clienttest::data_dir_in(home.path());
  EXPECT_EQ(testsupport::read_file(dir / "settings.json"), corrupt);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  // Only settings.json itself. A backup, lock or temporary file left by either run would make it
  // two.
  EXPECT_EQ(entries, 1u);
}

// A FIFO or a link in place of settings.json is no settings file: `status` answers at
// once (the FIFO is never waited on) and leaves the entry as it is.
TEST(StatusOutputProcess, ASpecialEntryInPlaceOfTheSettingsIsNoSettingsAndNeverWaitedOn) {
  for (const char* kind : {"fifo", "link"}) {
    SCOPED_TRACE(kind);
    testsupport::TempDir home("kvs");
    const auto dir = clienttest::data_dir_in(home.path());
    // mkfifo and symlink do not create parent directories, so the data directory has to exist
    // first.
    std::filesystem::create_directories(dir);
    const auto file = dir / "settings.json";
    if (std::string(kind) == "fifo") {
      // Opening a FIFO for reading normally blocks until a writer opens it, and none ever does
      // here, so a client that opened it that way would hang.
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      // The link's target is a valid settings file. If the client followed the link, port 6100
      // would appear in a Dashboard line and the exact text below would not match.
      testsupport::write_file(dir / "elsewhere.json", "{\"port\": 6100}");
      // A relative target is resolved from the directory of the link, so this points to the file
      // just written beside it.
      ASSERT_EQ(::symlink("elsewhere.json", file.c_str()), 0);
    }
    auto human = clienttest::run_client(home.path(), {"status"});
    EXPECT_EQ(human.exit_code, 3);
    EXPECT_EQ(human.out, "App:             not running\n");
    struct stat st {};
    // lstat looks at the entry itself; stat would follow the link and report a regular file.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(std::string(kind) == "fifo" ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode));
  }
}

// Settings another user made or can change are not shown as ours: the offline status
// treats them as no settings, as the app refuses to start with them.
TEST(StatusOutputProcess, SettingsOthersCouldHaveWrittenAreNoSettings) {
  struct Case {
    std::string name;
    // Giving a file to another user takes root's rights, so those cases run only with effective
    // user id 0.
    bool needs_root;
    std::function<void(const std::filesystem::path& dir)> change;
  };
  const std::vector<Case> cases = {
      {"writable by others", false,
       [](const std::filesystem::path& dir) {
         std::filesystem::permissions(dir / "settings.json", std::filesystem::perms(0666));
       }},
      {"a data directory of another user", true,
       [](const std::filesystem::path& dir) { ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0); }},
      {"a settings file of another user", true,
       [](const std::filesystem::path& dir) {
         ASSERT_EQ(::chown((dir / "settings.json").c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passes over this one case and goes on. GTEST_SKIP would return from the test and mark all of
    // it skipped, though the case that needs no root has run.
    if (c.needs_root && ::geteuid() != 0) continue;
    testsupport::TempDir home("kvs");
    const auto dir = clienttest::data_dir_in(home.path());
    // Valid settings, so the owner or the mode changed below is the only reason left for the
    // client to ignore them.
    testsupport::write_file(dir / "settings.json", "{\"port\": 6100, \"release_channel\": \"dev\"}");
    // Both modes are set outright so that the umask does not decide them: with 002, new files
    // would typically be group-writable. This must come before the change, since setting 0644
    // afterwards would undo the 0666 of the first case.
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
    std::filesystem::permissions(dir / "settings.json", std::filesystem::perms(0644));
    c.change(dir);
    expect_offline_without_settings(home.path());
  }
}

}  // namespace
