/*
 * Checks how settings are read, saved, backed up and converted to and from JSON, against real
 * files in temporary directories. The fixture points HOME and XDG_DATA_HOME at such a directory; a
 * test then puts an entry where settings.json belongs, calls load, save or peek, and compares the
 * result, the files left behind and the captured log lines. Tables hold the many input forms, with
 * a fresh data home per file case so that backups don't mix. The last test runs the backup test
 * again in a child process under strace, with renameat2 made to fail.
 */
#include "settings/settings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/app_handle.h"
#include "json/json.h"
#include "logging/log.h"
#include "manifest/manifest.h"
#include "platform/paths.h"
#include "support/strace_inject.h"
#include "support/test_support.h"
#include "util/text.h"

namespace fs = std::filesystem;
using logging::Level;
using settings::Backend;
using settings::ReleaseChannel;
using settings::Settings;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// Moves the built context into a shared pointer to const and makes the handle from it. The fixture
// calls this for its last member, when the environment variables are already set.
framework::AppHandle make_app() {
  auto ctx = manifest::build_context(manifest::embedded_assets());
  EXPECT_TRUE(ctx) << ctx.error().chain();
  return framework::AppHandle::create(std::make_shared<const manifest::Context>(std::move(*ctx)));
}

// Compared byte for byte with what save writes, so the member order, the two-space indent and the
// lack of a final newline all count. An unset config_dir appears as null, and the installed
// version does not appear at all.
const char* const DEFAULTS_TEXT =
    "{\n"
    "  \"port\": 6052,\n"
    "  \"config_dir\": null,\n"
    "  \"open_on_start\": true,\n"
    "  \"launch_at_startup\": true,\n"
    "  \"check_updates\": true,\n"
    "  \"release_channel\": \"stable\",\n"
    "  \"backend\": \"vantor_stable\"\n"
    "}";

// Stands in for the real version lookup, so load's result does not depend on what is installed on
// the machine. The lambda holds its own copy of the value and may outlive the argument.
settings::VersionQuery fixed_version(std::optional<std::string> v) {
  return [v](const framework::AppHandle&) -> util::Result<std::optional<std::string>> { return v; };
}

// A temporary HOME whose data directory is <home>/d/io.korvane.desktop.
class SettingsTest : public ::testing::Test {
 protected:
  // Assigning a new ScopedEnv straight away would construct it before the old one is destroyed,
  // and the old one's restore would then undo the new value. The reset puts the two steps in the
  // right order.
  void use_data_home(const fs::path& p) {
    xdg_.reset();  // restore first, then set anew
    data_home_ = p;
    xdg_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", p.string());
  }
  fs::path data_dir() const { return data_home_ / "io.korvane.desktop"; }
  fs::path settings_file() const { return data_dir() / "settings.json"; }

  // The order of these members matters: each later one uses the directory or the environment set
  // up before it. Destruction runs in reverse, so the handle goes first and the directory last,
  // after both variables are restored.
  TempDir home_{"kvs"};
  ScopedEnv home_env_{"HOME", home_.path().string()};
  fs::path data_home_ = home_ / "d";
  std::unique_ptr<ScopedEnv> xdg_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", data_home_.string());
  framework::AppHandle app_ = make_app();
};

// Unreadable means that no text could be had from the entry: wrong kind of entry, too large, or
// not UTF-8. Corrupt means that the text was read but the settings reader refused it. Both end in
// a backup and defaults, but they log different lines.
enum class Branch { Missing, Loaded, Unreadable, Corrupt };

// One row of the load table. The expected settings leave out the installed version, which the loop
// adds itself because it comes from the query and not from the file.
struct ReadCase {
  std::string name;
  std::optional<std::string> contents;  // none: no file
  Branch branch;
  std::string error;  // the reader's or the I/O error text in the log line
  Settings expected;
};

// Starts from default settings and lets the callback change a few members, so a row names just
// what differs from the defaults.
Settings with(std::function<void(Settings&)> f) {
  Settings s;
  f(s);
  return s;
}

// Each row runs the whole of load in its own data home (c0, c1 and so on). A backup made by one
// row therefore can't push the next row's backup to a numbered name.
TEST_F(SettingsTest, LoadTakesTheReadingBranchOfEachFile) {
  const Settings defaults;
  const auto port = [](uint16_t p) { return with([p](Settings& s) { s.port = p; }); };
  // The reader is lenient with port and backend: a wrong type or value gives the default without a
  // warning, so port 65535 is kept and 65536 becomes 6052. A wrong type in the other known members
  // makes the whole file corrupt. Columns count from 1 and point at the last byte read: in
  // {"open_on_start":"yes"} the key ends at column 16, the colon is 17, and the closing quote of
  // "yes" is 22.
  const std::vector<ReadCase> cases = {
      {"missing", std::nullopt, Branch::Missing, "", defaults},
      {"empty object", "{}", Branch::Loaded, "", defaults},
      {"white space around", " \r\n\t{\"port\": 8080}\n\n ", Branch::Loaded, "", port(8080)},
      {"port 8080", R"({"port":8080})", Branch::Loaded, "", port(8080)},
      {"port 65535", R"({"port":65535})", Branch::Loaded, "", port(65535)},
      {"port 1", R"({"port":1})", Branch::Loaded, "", port(1)},
      {"port 0", R"({"port":0})", Branch::Loaded, "", defaults},
      {"port 65536", R"({"port":65536})", Branch::Loaded, "", defaults},
      {"port 70000", R"({"port":70000})", Branch::Loaded, "", defaults},
      {"port -1", R"({"port":-1})", Branch::Loaded, "", defaults},
      {"port 8080.0", R"({"port":8080.0})", Branch::Loaded, "", defaults},
      {"port 8080.5", R"({"port":8080.5})", Branch::Loaded, "", defaults},
      {"port 8.08e3", R"({"port":8.08e3})", Branch::Loaded, "", defaults},
      {"port string", R"({"port":"8080"})", Branch::Loaded, "", defaults},
      {"port null", R"({"port":null})", Branch::Loaded, "", defaults},
      {"port object", R"({"port":{"a":[1]}})", Branch::Loaded, "", defaults},
      {"backend classic", R"({"backend":"classic"})", Branch::Loaded, "", defaults},
      {"backend beta", R"({"backend":"vantor_beta"})", Branch::Loaded, "",
       with([](Settings& s) { s.backend = Backend::VantorBeta; })},
      {"backend upper case", R"({"backend":"VANTOR_BETA"})", Branch::Loaded, "", defaults},
      {"backend null", R"({"backend":null})", Branch::Loaded, "", defaults},
      {"backend number", R"({"backend":5})", Branch::Loaded, "", defaults},
      {"backend map form", R"({"backend":{"vantor_beta":null}})", Branch::Loaded, "", defaults},
      {"config_dir empty", R"({"config_dir":""})", Branch::Loaded, "",
       with([](Settings& s) { s.config_dir = fs::path(""); })},
      {"config_dir text", "{\"config_dir\":\"/srv/k\\u00e9 \\\"x\\\"\"}", Branch::Loaded, "",
       with([](Settings& s) { s.config_dir = fs::path("/srv/k\xC3\xA9 \"x\""); })},
      {"theme besides valid members", R"({"theme":"dark","port":7000,"open_on_start":false,"theme":[1]})",
       Branch::Loaded, "", with([](Settings& s) {
         // The unknown member may even come twice without harm, while a repeated port, in a row
         // further down, makes the file corrupt.
         s.port = 7000;
         s.open_on_start = false;
       })},
      {"every member",
       "{\n  \"port\": 9000,\n  \"config_dir\": \"/c\",\n  \"open_on_start\": false,\n  \"launch_at_startup\": false,\n"
       "  \"check_updates\": false,\n  \"release_channel\": \"dev\",\n  \"backend\": \"vantor_beta\"\n}",
       Branch::Loaded, "", with([](Settings& s) {
         // All the values here differ from the defaults, so a member that the reader dropped would
         // show up in the comparison.
         s.port = 9000;
         s.config_dir = fs::path("/c");
         s.open_on_start = false;
         s.launch_at_startup = false;
         s.check_updates = false;
         s.release_channel = ReleaseChannel::Dev;
         s.backend = Backend::VantorBeta;
       })},
      {"open_on_start yes", R"({"open_on_start":"yes"})", Branch::Corrupt,
       "invalid type: string \"yes\", expected a boolean at line 1 column 22", defaults},
      {"check_updates 1", "{\n  \"check_updates\": 1\n}", Branch::Corrupt,
       "invalid type: integer `1`, expected a boolean at line 2 column 20", defaults},
      {"release_channel Beta", R"({"release_channel":"Beta"})", Branch::Corrupt,
       "unknown variant `Beta`, expected one of `stable`, `beta`, `dev` at line 1 column 25", defaults},
      {"release_channel map form", R"({"release_channel":{"beta":null}})", Branch::Corrupt,
       "invalid type: map, expected string at line 1 column 32", defaults},
      {"config_dir 5", R"({"config_dir":5})", Branch::Corrupt,
       "invalid type: integer `5`, expected path string at line 1 column 15", defaults},
      {"duplicate port", "{\"port\":8080,\n\"port\":8080}", Branch::Corrupt,
       "duplicate field `port` at line 2 column 6", defaults},
      {"trailing garbage", "{\"port\":8080} x", Branch::Corrupt, "trailing characters at line 1 column 15",
       defaults},
      {"missing comma", "{\"port\":8080 \"backend\":\"vantor_beta\"}", Branch::Corrupt,
       "expected `,` or `}` at line 1 column 14", defaults},
      {"unterminated string", "{\"config_dir\":\"/x}", Branch::Corrupt,
       "EOF while parsing a string at line 1 column 18", defaults},
      {"empty file", "", Branch::Corrupt, "EOF while parsing a value at line 1 column 0", defaults},
      {"opening bracket", "[", Branch::Corrupt, "EOF while parsing a list at line 1 column 1", defaults},
      {"array", "[]", Branch::Corrupt, "invalid type: sequence, expected struct Settings at line 1 column 2",
       defaults},
      {"number at the top", "6052", Branch::Corrupt,
       "invalid type: integer `6052`, expected struct Settings at line 1 column 4", defaults},
      {"byte-order mark", "\xEF\xBB\xBF{}", Branch::Corrupt, "expected value at line 1 column 1", defaults},
      {"not UTF-8", "{\"config_dir\":\"/x\xFF\"}", Branch::Unreadable, "stream did not contain valid UTF-8",
       defaults},
      {"not UTF-8 outside strings", "{}\xC3", Branch::Unreadable, "stream did not contain valid UTF-8", defaults},
  };

  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_data_home(home_ / fmt::format("c{}", index++));
    const fs::path file = settings_file();
    const fs::path backup = data_dir() / "settings.json.corrupt";
    // The directory exists even in the row without a file, so the missing file alone decides that
    // branch.
    fs::create_directories(data_dir());
    if (c.contents) testsupport::write_file(file, *c.contents);

    // Made anew for each row and after the setup, so the checks below see the log lines of this
    // one load.
    logging::testing::Capture cap;
    auto loaded = Settings::load(app_, fixed_version("2024.6.1"));
    ASSERT_TRUE(loaded) << loaded.error().chain();
    Settings expected = c.expected;
    // The version is filled in on each branch, also when the file was missing or had to be moved
    // aside: a bad file doesn't stop the query.
    expected.installed_korvane_version = "2024.6.1";
    EXPECT_EQ(*loaded, expected);

    const std::string q = util::quoted(file);
    switch (c.branch) {
      case Branch::Missing:
        EXPECT_TRUE(cap.contains(Level::Info, "No settings file found, using defaults"));
        EXPECT_FALSE(fs::exists(file)) << "load must not write";
        break;
      case Branch::Loaded:
        EXPECT_TRUE(cap.contains(Level::Debug, fmt::format("Loaded settings from {}", q)));
        // Even a file whose port was replaced by the default keeps its old bytes; the corrected
        // value reaches the disk with the next save.
        EXPECT_EQ(testsupport::read_file(file), *c.contents) << "load must not rewrite";
        break;
      case Branch::Unreadable:
        EXPECT_TRUE(cap.contains(
            Level::Warn,
            fmt::format("Settings file {} is unreadable ({}); backing it up and using defaults", q, c.error)));
        break;
      case Branch::Corrupt:
        EXPECT_TRUE(cap.contains(
            Level::Warn, fmt::format("Settings file {} is corrupt ({}); backing it up and using defaults", q, c.error)))
            << (cap.records().empty() ? "" : cap.records().front().message);
        break;
    }
    // The bad file is moved, not copied: its name is free afterwards and the backup holds the same
    // bytes. On the other two branches there is neither a backup nor a warning, which also proves
    // that an ignored port or backend value is not reported as one.
    if (c.branch == Branch::Unreadable || c.branch == Branch::Corrupt) {
      EXPECT_FALSE(fs::exists(file));
      EXPECT_EQ(testsupport::read_file(backup), *c.contents);
      EXPECT_TRUE(cap.contains(Level::Warn, fmt::format("Moved corrupt settings file to {}", util::quoted(backup))));
    } else {
      EXPECT_FALSE(fs::exists(backup));
      EXPECT_EQ(cap.count(Level::Warn), 0u);
    }
  }
}

// Whatever stands in place of the file that we did not write ourselves (a directory, a
// FIFO, a socket, a link, an oversized file) is refused at once, never waited on: load
// takes the unreadable branch and moves the entry aside; peek and the legacy test see
// no file.
TEST_F(SettingsTest, SpecialEntriesInPlaceOfTheFileAreUnreadableAndMovedAside) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string error;
    mode_t type;  // of the entry moved aside
  };
  // Would be accepted if it were read: the port differs from the default and the backend is the
  // legacy one. If a link were followed, the peek and legacy checks below would notice. The
  // oversized row appends 1048576 spaces to these 33 bytes, still valid JSON, so its size alone is
  // the reason for refusing it.
  const std::string valid = R"({"port":9000,"backend":"classic"})";
  const std::vector<Case> cases = {
      {"directory", [](const fs::path& p) { fs::create_directories(p / "inner"); }, "Is a directory (os error 21)",
       S_IFDIR},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file", S_IFIFO},
      {"socket",
       [](const fs::path& p) {
         // bind creates the socket's entry in the file system, and that entry stays after the
         // descriptor is closed.
         int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // A socket address holds a short path, 108 bytes on Linux. The strict comparison leaves
         // room for the ending zero, which the value-initialised struct supplies since strncpy
         // copies at most one byte less than the array.
         ASSERT_LT(p.native().size(), sizeof addr.sun_path);
         std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       },
       "not a regular file", S_IFSOCK},
      {"link to valid settings",
       [&](const fs::path& p) {
         // The link text is relative and so resolves in the link's own directory. The target lies
         // beside it under another name, where the last check of this test finds it.
         testsupport::write_file(p.parent_path() / "elsewhere.json", valid);
         ASSERT_EQ(::symlink("elsewhere.json", p.c_str()), 0);
       },
       "Too many levels of symbolic links (os error 40)", S_IFLNK},
      {"dangling link", [](const fs::path& p) { ASSERT_EQ(::symlink("nowhere.json", p.c_str()), 0); },
       "Too many levels of symbolic links (os error 40)", S_IFLNK},
      {"larger than 1 MiB",
       [&](const fs::path& p) { testsupport::write_file(p, valid + std::string(1024 * 1024, ' ')); },
       "file is larger than 1048576 bytes", S_IFREG},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_data_home(home_ / fmt::format("s{}", index++));
    fs::create_directories(data_dir());
    c.make(settings_file());
    // An ASSERT inside a row's lambda leaves just that lambda. Without this check the test would
    // go on with an entry that was never made.
    if (HasFatalFailure()) return;

    logging::testing::Capture cap;
    // Peek and the legacy test must come before load, since load moves the entry away and they
    // would then find nothing for the wrong reason. Neither may log a warning.
    EXPECT_EQ(settings::peek_settings_file(settings_file()), std::nullopt);
    EXPECT_FALSE(settings::persisted_backend_was_classic(app_));
    EXPECT_EQ(cap.count(Level::Warn), 0u);

    auto loaded = Settings::load(app_, fixed_version(std::nullopt));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, Settings{});
    EXPECT_TRUE(cap.contains(Level::Warn, fmt::format("Settings file {} is unreadable ({}); backing it up and using "
                                                      "defaults",
                                                      util::quoted(settings_file()), c.error)))
        << (cap.records().empty() ? "" : cap.records().front().message);
    // lstat looks at the entry itself. A check that follows links would call a dangling link
    // absent, and so would report it gone while it still stood there.
    struct stat st {};
    EXPECT_NE(::lstat(settings_file().c_str(), &st), 0) << "still in place";
    const fs::path backup = data_dir() / "settings.json.corrupt";
    ASSERT_EQ(::lstat(backup.c_str(), &st), 0);
    // The type shows that the entry itself was renamed: a FIFO is still a FIFO and a link still a
    // link, not a copy of what it leads to.
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    EXPECT_TRUE(cap.contains(Level::Warn, fmt::format("Moved corrupt settings file to {}", util::quoted(backup))));
  }
  // A link's target is never touched.
  EXPECT_EQ(testsupport::read_file(home_ / "s3" / "io.korvane.desktop" / "elsewhere.json"), valid);
}

// A missing version and a failed query look the same in the loaded settings: both leave the member
// empty, and load still succeeds. The log alone tells them apart.
TEST_F(SettingsTest, VersionQueryFillsTheInstalledVersionOrLogsItsOutermostMessage) {
  auto loaded = Settings::load(app_, fixed_version(std::nullopt));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->installed_korvane_version, std::nullopt);

  logging::testing::Capture cap;
  settings::VersionQuery failing = [](const framework::AppHandle&) -> util::Result<std::optional<std::string>> {
    // Builds an error of two layers: the timeout is the cause and the context is the outer
    // message. The debug line must carry the outer one, without the cause that chain() would
    // append after it.
    return util::fail(util::Error("timed out after 60s").context("Failed to run korvane version"));
  };
  loaded = Settings::load(app_, failing);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->installed_korvane_version, std::nullopt);
  EXPECT_TRUE(cap.contains(Level::Debug, "Could not detect installed Korvane version: Failed to run korvane version"));
  EXPECT_FALSE(cap.contains(Level::Debug, "timed out"));
}

// A regular file named d blocks the creation of d/io.korvane.desktop. This fails for root too,
// which a directory without write permission would not. The error must come through with the same
// chain that get_data_dir gives, with no context added by load.
TEST_F(SettingsTest, LoadFailsOnlyWhenTheDataDirectoryCannotBeMade) {
  testsupport::write_file(home_ / "d", "a file where the data home should be");
  auto loaded = Settings::load(app_, fixed_version(std::nullopt));
  ASSERT_FALSE(loaded);
  auto direct = platform::get_data_dir(app_);
  ASSERT_FALSE(direct);
  EXPECT_EQ(loaded.error().chain(), direct.error().chain());
}

TEST_F(SettingsTest, BackupsCountUpAndNeverOverwrite) {
  fs::create_directories(data_dir());
  const fs::path file = settings_file();
  const fs::path corrupt = data_dir() / "settings.json.corrupt";
  // Each round puts a new bad file in place, and load moves it to the first free name: "corrupt 0"
  // goes to settings.json.corrupt, "corrupt 1" to the name ending in .1, and "corrupt 2" to .2.
  for (int i = 0; i < 3; ++i) {
    testsupport::write_file(file, fmt::format("corrupt {}", i));
    auto loaded = Settings::load(app_, fixed_version(std::nullopt));
    ASSERT_TRUE(loaded);
  }
  EXPECT_EQ(testsupport::read_file(corrupt), "corrupt 0");
  EXPECT_EQ(testsupport::read_file(data_dir() / "settings.json.corrupt.1"), "corrupt 1");
  EXPECT_EQ(testsupport::read_file(data_dir() / "settings.json.corrupt.2"), "corrupt 2");
  EXPECT_FALSE(fs::exists(file));

  // A dangling link holds its name too: it is neither followed nor replaced.
  fs::create_symlink(data_dir() / "nowhere", data_dir() / "settings.json.corrupt.3");
  // With .3 held by the link, the next free number is 4, hence this text. A search for a free name
  // that follows links would take .3 for free, because the link's target does not exist.
  testsupport::write_file(file, "corrupt 4");
  logging::testing::Capture cap;
  settings::back_up_corrupt_settings(file);
  EXPECT_TRUE(fs::is_symlink(data_dir() / "settings.json.corrupt.3"));
  EXPECT_EQ(testsupport::read_file(data_dir() / "settings.json.corrupt.4"), "corrupt 4");
  EXPECT_TRUE(cap.contains(Level::Warn, fmt::format("Moved corrupt settings file to {}",
                                                    util::quoted(data_dir() / "settings.json.corrupt.4"))));

  // A failed move is only logged; the file (here: none) stays where it is.
  cap.clear();
  // The call before has moved the file away, so this move fails with ENOENT. The function returns
  // nothing, which leaves the log line as the sole sign of the failure.
  settings::back_up_corrupt_settings(file);
  EXPECT_TRUE(cap.contains(Level::Warn, fmt::format("Failed to back up corrupt settings file {}: No such file or "
                                                    "directory (os error 2)",
                                                    util::quoted(file))));
  EXPECT_FALSE(fs::exists(data_dir() / "settings.json.corrupt.5"));
}

// Nothing here creates the data directory beforehand, so the first save also shows that a save
// works without it.
TEST_F(SettingsTest, SaveWritesTheExactPrettyText) {
  logging::testing::Capture cap;
  ASSERT_TRUE(Settings{}.save(app_));
  EXPECT_EQ(testsupport::read_file(settings_file()), DEFAULTS_TEXT);
  EXPECT_TRUE(cap.contains(Level::Info, fmt::format("Settings saved to {}", util::quoted(settings_file()))));

  Settings s;
  s.port = 8080;
  // Covers both ways of writing a character: the two bytes of the o with diaeresis go out as they
  // are, while the quotes, the backslash and the newline are escaped.
  s.config_dir = fs::path("/home/j\xC3\xB6rg/\"k\"\\conf\n");
  s.open_on_start = false;
  s.release_channel = ReleaseChannel::Beta;
  s.backend = Backend::VantorBeta;
  s.installed_korvane_version = "2024.6.1";  // never written
  ASSERT_TRUE(s.save(app_));
  EXPECT_EQ(testsupport::read_file(settings_file()),
            "{\n"
            "  \"port\": 8080,\n"
            "  \"config_dir\": \"/home/j\xC3\xB6rg/\\\"k\\\"\\\\conf\\n\",\n"
            "  \"open_on_start\": false,\n"
            "  \"launch_at_startup\": true,\n"
            "  \"check_updates\": true,\n"
            "  \"release_channel\": \"beta\",\n"
            "  \"backend\": \"vantor_beta\"\n"
            "}");
  auto back = settings::peek_settings_file(settings_file());
  ASSERT_TRUE(back);
  // The comparison includes the installed version, which a peek can't restore because the file
  // doesn't hold it. It has to be cleared before the round trip can compare equal.
  s.installed_korvane_version.reset();
  EXPECT_EQ(*back, s);
}

// Settings keep no unknown members, so a load followed by a save drops them. The port, which
// differs from the default, shows that the file was really loaded and not replaced by defaults.
TEST_F(SettingsTest, UnknownMembersVanishAtTheNextSave) {
  fs::create_directories(data_dir());
  testsupport::write_file(settings_file(), R"({"theme":"dark","port":7000})");
  auto loaded = Settings::load(app_, fixed_version(std::nullopt));
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->save(app_));
  const std::string text = testsupport::read_file(settings_file());
  EXPECT_EQ(text.find("theme"), std::string::npos);
  EXPECT_NE(text.find("\"port\": 7000,"), std::string::npos);
}

// Load turns the legacy value into the stable backend and says nothing of it in the result.
// Whoever needs to know must ask the file before the next save, which writes the new name over the
// old one.
TEST_F(SettingsTest, ClassicBackendIsSeenBeforeLoadAndGoneAfterSave) {
  fs::create_directories(data_dir());
  EXPECT_FALSE(settings::persisted_backend_was_classic(app_));  // no file
  testsupport::write_file(settings_file(), R"({"port":6052,"backend":"classic"})");
  EXPECT_TRUE(settings::persisted_backend_was_classic(app_));
  auto loaded = Settings::load(app_, fixed_version(std::nullopt));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->backend, Backend::VantorStable);
  EXPECT_TRUE(settings::persisted_backend_was_classic(app_)) << "load must not rewrite the file";
  ASSERT_TRUE(loaded->save(app_));
  EXPECT_FALSE(settings::persisted_backend_was_classic(app_));
  EXPECT_NE(testsupport::read_file(settings_file()).find("\"backend\": \"vantor_stable\""), std::string::npos);

  // Near misses that must not count: other letter case, an array, an object without its closing
  // brace, the map form, and a bare string.
  for (const char* text : {R"({"backend":"Classic"})", R"(["classic"])", R"({"backend":"classic")",
                           R"({"backend":{"classic":null}})", "\"classic\""}) {
    testsupport::write_file(settings_file(), text);
    EXPECT_FALSE(settings::persisted_backend_was_classic(app_)) << text;
  }
  // The test reads any JSON object, even one the settings reader refuses.
  testsupport::write_file(settings_file(), R"({"port":1,"port":2,"backend":"classic"})");
  // Load would refuse this text for its repeated port, yet the legacy value is still found. The
  // two readers must not be merged without keeping this difference.
  EXPECT_TRUE(settings::persisted_backend_was_classic(app_));
}

TEST_F(SettingsTest, SaveFailuresCarryTheirContextAndLeaveTheFile) {
  fs::create_directories(data_dir());
  testsupport::write_file(settings_file(), DEFAULTS_TEXT);

  Settings bad;
  // The byte FF never occurs in UTF-8, so the path has no JSON text. Serialising fails before the
  // file is opened for writing, and the old contents stay whole.
  bad.config_dir = fs::path("/tmp/not-utf8-\xFF");
  logging::testing::Capture cap;
  auto st = bad.save(app_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Failed to serialize settings");
  EXPECT_EQ(st.error().chain(), "Failed to serialize settings: path contains invalid UTF-8 characters");
  EXPECT_EQ(testsupport::read_file(settings_file()), DEFAULTS_TEXT);
  EXPECT_FALSE(cap.contains(Level::Info, "Settings saved"));

  testsupport::write_file(home_ / "blocker", "x");
  // The parent of the target is a regular file, so the directory can't be made and the error names
  // that step.
  st = settings::write_settings_file(Settings{}, home_ / "blocker" / "settings.json");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Failed to create settings directory");

  fs::create_directories(home_ / "dir" / "settings.json");
  // Here the directory exists but the target itself is a directory, which a file can't replace.
  // The failure carries the context of the write, and the directory stays.
  st = settings::write_settings_file(Settings{}, home_ / "dir" / "settings.json");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Failed to write settings file");
  EXPECT_TRUE(fs::is_directory(home_ / "dir" / "settings.json"));
}

// Runs the same kinds of bad file that make load warn and move the file, and expects nothing but
// an empty result: no log record at any level, no backup, and the file still in place.
TEST_F(SettingsTest, PeekHasNoSideEffects) {
  fs::create_directories(data_dir());
  EXPECT_EQ(settings::peek_settings_file(settings_file()), std::nullopt);

  testsupport::write_file(settings_file(), "{\"port\":");
  logging::testing::Capture cap;
  EXPECT_EQ(settings::peek_settings_file(settings_file()), std::nullopt);
  EXPECT_TRUE(cap.records().empty());
  EXPECT_TRUE(fs::exists(settings_file()));
  EXPECT_FALSE(fs::exists(data_dir() / "settings.json.corrupt"));

  testsupport::write_file(settings_file(), "{\"port\":9000,\"release_channel\":\"dev\"}");
  auto peeked = settings::peek_settings_file(settings_file());
  ASSERT_TRUE(peeked);
  EXPECT_EQ(peeked->port, 9000);
  EXPECT_EQ(peeked->release_channel, ReleaseChannel::Dev);
  // Peek takes no version query, so this member stays empty even for a good file.
  EXPECT_EQ(peeked->installed_korvane_version, std::nullopt);
  EXPECT_TRUE(cap.records().empty());

  testsupport::write_file(settings_file(), "{\"config_dir\":\"\xFF\"}");
  EXPECT_EQ(settings::peek_settings_file(settings_file()), std::nullopt);
}

TEST(SettingsConfigDir, HomeJoinedWithKorvaneOrRelativeWithoutHome) {
  EXPECT_EQ(settings::default_config_dir(fs::path("/home/u")), fs::path("/home/u/korvane"));
  EXPECT_EQ(settings::default_config_dir(std::nullopt), fs::path("korvane"));

  // HOME empty and no account record: no home at all.
  auto no_home = platform::home_dir("", [] { return std::optional<fs::path>(); });
  EXPECT_EQ(no_home, std::nullopt);
  EXPECT_EQ(settings::default_config_dir(no_home), fs::path("korvane"));

  TempDir home("kvc");
  ScopedEnv env("HOME", home.path().string());
  // Without an argument the function looks up the home itself, here from HOME. It just builds the
  // path: the directory is not created, as the next line checks.
  EXPECT_EQ(settings::default_config_dir(), home.path() / "korvane");
  EXPECT_FALSE(fs::exists(home.path() / "korvane"));
}

TEST(SettingsEnums, NamesAndDisplayTexts) {
  EXPECT_EQ(settings::json_name(ReleaseChannel::Stable), "stable");
  EXPECT_EQ(settings::json_name(ReleaseChannel::Beta), "beta");
  EXPECT_EQ(settings::json_name(ReleaseChannel::Dev), "dev");
  EXPECT_EQ(fmt::format("{}/{}/{}", ReleaseChannel::Stable, ReleaseChannel::Beta, ReleaseChannel::Dev),
            "Stable/Beta/Dev");
  EXPECT_EQ(settings::json_name(Backend::VantorStable), "vantor_stable");
  EXPECT_EQ(settings::json_name(Backend::VantorBeta), "vantor_beta");
  EXPECT_EQ(fmt::format("{}", Backend::VantorStable), "Korvane Vantor (stable)");
  EXPECT_EQ(settings::to_string(Backend::VantorBeta), "Korvane Vantor (beta)");

  // The object keeps its members in the order of insertion, so the compact text can be compared as
  // a whole.
  json::Object line;
  line.push_back("cmd", json::Value("set_channel"));
  line.push_back("channel", settings::to_json(ReleaseChannel::Dev));
  EXPECT_EQ(json::to_compact(json::Value(line)), R"({"cmd":"set_channel","channel":"dev"})");
  EXPECT_EQ(json::to_compact(settings::to_json(Backend::VantorBeta)), R"("vantor_beta")");
}

// These converters take an already parsed value, so their messages carry no line or column. They
// also accept a map with one key and an empty payload: {"beta":null} gives the beta channel here,
// while the same form under release_channel in the settings file is corrupt.
TEST(SettingsEnums, StrictJsonForms) {
  struct Case {
    std::string json;
    std::string channel;  // the value's JSON name, or the error
    // Same convention as the channel. The name is checked before the payload: {"beta":5} fails as
    // a channel because 5 is not empty, but as a backend because beta is unknown. The number of
    // keys comes before both, so {"beta":null,"dev":null} gets the single-key message although
    // each name is a valid channel.
    std::string backend;
  } cases[] = {
      {R"("stable")", "stable", "unknown variant `stable`, expected `vantor_stable` or `vantor_beta`"},
      {R"("beta")", "beta", "unknown variant `beta`, expected `vantor_stable` or `vantor_beta`"},
      {R"("vantor_beta")", "unknown variant `vantor_beta`, expected one of `stable`, `beta`, `dev`", "vantor_beta"},
      {R"("Stable")", "unknown variant `Stable`, expected one of `stable`, `beta`, `dev`",
       "unknown variant `Stable`, expected `vantor_stable` or `vantor_beta`"},
      {R"("classic")", "unknown variant `classic`, expected one of `stable`, `beta`, `dev`",
       "unknown variant `classic`, expected `vantor_stable` or `vantor_beta`"},
      {R"({"beta":null})", "beta", "unknown variant `beta`, expected `vantor_stable` or `vantor_beta`"},
      {R"({"dev":{}})", "dev", "unknown variant `dev`, expected `vantor_stable` or `vantor_beta`"},
      {R"({"vantor_stable":null})", "unknown variant `vantor_stable`, expected one of `stable`, `beta`, `dev`",
       "vantor_stable"},
      {R"({"beta":5})", "invalid type: integer `5`, expected unit",
       "unknown variant `beta`, expected `vantor_stable` or `vantor_beta`"},
      {R"({"vantor_beta":"x"})", "unknown variant `vantor_beta`, expected one of `stable`, `beta`, `dev`",
       "invalid type: string \"x\", expected unit"},
      {R"({"dev":[]})", "invalid type: sequence, expected unit",
       "unknown variant `dev`, expected `vantor_stable` or `vantor_beta`"},
      {R"({"dev":{"a":null}})", "invalid type: map, expected unit",
       "unknown variant `dev`, expected `vantor_stable` or `vantor_beta`"},
      {R"({})", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {R"({"beta":null,"dev":null})", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map", "invalid type: integer `5`, expected string or map"},
      {"null", "invalid type: null, expected string or map", "invalid type: null, expected string or map"},
      {"1.5", "invalid type: floating point `1.5`, expected string or map",
       "invalid type: floating point `1.5`, expected string or map"},
      {"[\"beta\"]", "invalid type: sequence, expected string or map",
       "invalid type: sequence, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map",
       "invalid type: boolean `true`, expected string or map"},
  };
  for (const auto& c : cases) {
    // All rows are valid JSON, so an error compared below comes from the converters and not from
    // the parser.
    auto v = json::parse(c.json);
    ASSERT_TRUE(v) << c.json;
    auto channel = settings::release_channel_from_json(*v);
    EXPECT_EQ(channel ? std::string(settings::json_name(*channel)) : channel.error().message(), c.channel) << c.json;
    auto backend = settings::backend_from_json(*v);
    EXPECT_EQ(backend ? std::string(settings::json_name(*backend)) : backend.error().message(), c.backend) << c.json;
  }
  // Goes through the library's own lists, so a value added to them is tested here without a new
  // row.
  for (ReleaseChannel c : settings::ALL_RELEASE_CHANNELS)
    EXPECT_EQ(settings::release_channel_from_json(settings::to_json(c)).value(), c);
  for (Backend b : settings::ALL_BACKENDS) EXPECT_EQ(settings::backend_from_json(settings::to_json(b)).value(), b);
}

// The backups above where the file system cannot rename without replacing (renameat2
// with RENAME_NOREPLACE answers EINVAL, injected by strace): none overwrites another.
TEST(SettingsOnOtherFileSystems, BackupsNeverOverwriteWhereRenameCannotRefuseToReplace) {
  if (auto why = testsupport::strace_unusable()) GTEST_SKIP() << *why;
  // Starts this test binary again under strace with a filter for one test. The filter is plain
  // text: whoever renames that test must change it here too, or the child finds nothing to run.
  auto run = testsupport::run_injected({"-e", "trace=renameat2", "-e", "inject=renameat2:error=EINVAL"},
                                       testsupport::this_test_binary("SettingsTest.BackupsCountUpAndNeverOverwrite"));
  EXPECT_TRUE(testsupport::all_passed(run.result, 1)) << run.result.out << run.result.err;
  // Without at least one injected failure, the child would have passed on the ordinary rename and
  // proved nothing about the other way.
  EXPECT_GE(testsupport::injected_calls(run.trace, "renameat2"), 1u) << run.trace;
}

}  // namespace
