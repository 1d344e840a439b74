// The refresh decisions of ensure_user_python, with a stand-in interpreter: a /bin/sh
// script at bin/python3 that answers the version one-liner and the usability probe from
// files in the tree's `fake/` directory and records every call.
#include "platform/python_env/env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/app_handle.h"
#include "korvane/build_config.h"
#include "logging/log.h"
#include "manifest/manifest.h"
#include "platform/process/live_groups.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
namespace pe = platform::python_env;
using logging::Level;
using pe::RefreshReason;
using testsupport::read_file;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// The messages under test show paths in double quotes, so expected texts are built with this.
std::string q(const fs::path& p) { return "\"" + p.string() + "\""; }

// Builds the application handle from the assets embedded in the program, so no test needs a
// manifest on disk.
framework::AppHandle make_app() {
  auto ctx = manifest::build_context(manifest::embedded_assets());
  EXPECT_TRUE(ctx) << ctx.error().chain();
  return framework::AppHandle::create(std::make_shared<const manifest::Context>(std::move(*ctx)));
}

// The stand-in interpreter. State files in <tree>/fake: `korvane` and `korvane-vantor`
// hold the installed version (missing: not installed; "FAIL": the metadata read fails),
// `unusable` makes the usability probe fail and `hang` makes it hang. Every call appends
// "<tree> <what>" to the log.
std::string fake_python(const fs::path& log) {
  // The script finds its tree from its own path, not from a fixed text. After the refresh copies
  // it from the bundle to the user tree, it therefore logs as the user tree and answers from the
  // state files copied along with it. The fourth argument of an -I call is the maintenance mode,
  // and "shift 3" leaves just the requirement of a pip call. Pip is logged but changes no version.
  // The hanging probe uses exec, so the sleep takes over the shell's process. A call that fits no
  // pattern is logged as unexpected and exits with 99.
  return "#!/bin/sh\n"
         "here=$(cd \"$(dirname \"$0\")/..\" && pwd)\n"
         "log='" + log.string() + "'\n"
         "state=\"$here/fake\"\n"
         "case \"$1\" in\n"
         "  -c)\n"
         "    case \"$2\" in\n"
         "      *\"version('korvane')\"*) pkg=korvane ;;\n"
         "      *\"version('korvane-vantor')\"*) pkg=korvane-vantor ;;\n"
         "      'import importlib.metadata')\n"
         "        echo \"$here usable\" >> \"$log\"\n"
         "        [ -e \"$state/hang\" ] && exec sleep 30\n"
         "        [ -e \"$state/unusable\" ] && { echo 'ImportError: broken' >&2; exit 1; }\n"
         "        exit 0 ;;\n"
         "      *) echo \"$here unexpected -c\" >> \"$log\"; exit 99 ;;\n"
         "    esac\n"
         "    echo \"$here version $pkg\" >> \"$log\"\n"
         "    if [ -e \"$state/$pkg\" ]; then\n"
         "      v=$(cat \"$state/$pkg\")\n"
         "      [ \"$v\" = FAIL ] && { echo 'metadata is broken' >&2; exit 1; }\n"
         "      echo \"$v\"\n"
         "    fi\n"
         "    exit 0 ;;\n"
         "  -I) echo \"$here maintenance $4\" >> \"$log\"; echo 0; exit 0 ;;\n"
         "  -m) shift 3; echo \"$here pip $*\" >> \"$log\"; exit 0 ;;\n"
         "esac\n"
         "echo \"$here unexpected $*\" >> \"$log\"\n"
         "exit 99\n";
}

// Describes a tree for EnvWorld::make_tree. The defaults give a working interpreter with no
// package and no marker.
struct FakeTree {
  std::optional<std::string> korvane;  // nullopt: not installed
  std::optional<std::string> vantor;
  std::optional<std::string> marker;
  // When false, no bin/python3 is written, while the state files and the marker still are.
  bool interpreter = true;
  bool unusable = false;
  bool hang = false;

  // Like the two below, returns a changed copy, so it can be attached to fake(...) inside a table
  // row and leaves a shared value such as BUNDLED as it was.
  FakeTree without_interpreter() const {
    FakeTree t = *this;
    t.interpreter = false;
    return t;
  }
  FakeTree with_unusable() const {
    FakeTree t = *this;
    t.unusable = true;
    return t;
  }
  FakeTree with_hang() const {
    FakeTree t = *this;
    t.hang = true;
    return t;
  }
};

// Versions of korvane and korvane-vantor (none: not installed, "FAIL": unreadable), marker.
FakeTree fake(std::optional<std::string> korvane, std::optional<std::string> vantor = std::nullopt,
              std::optional<std::string> marker = std::nullopt) {
  FakeTree t;
  t.korvane = std::move(korvane);
  t.vantor = std::move(vantor);
  t.marker = std::move(marker);
  return t;
}

// A temporary HOME, resources directory and app handle.
class EnvWorld {
 public:
  // The members are initialised in the order of their declaration, so the environment already
  // points into the temporary home when the application handle is made. XDG_DATA_HOME has no value
  // here because parent() expects the data directory below HOME.
  EnvWorld()
      : home_env_("HOME", home_.path().string()),
        xdg_env_("XDG_DATA_HOME", std::nullopt),
        res_env_(framework::RESOURCE_DIR_ENV, (home_ / "res").string()),
        app_(make_app()) {}

  // Spelled out instead of asked from the code under test, so a change of the data directory's
  // location makes the tests fail.
  fs::path parent() const { return home_ / ".local/share/io.korvane.desktop"; }
  fs::path tree() const { return parent() / "python"; }
  fs::path python() const { return tree() / "bin" / "python3"; }
  fs::path bundled() const { return home_ / "res" / "python"; }
  fs::path marker() const { return tree() / ".korvane-desktop-version"; }
  // Lies inside the user tree, which is why a refresh that replaces the tree also resets the
  // count.
  fs::path defer_counter() const { return tree() / ".refresh-defer-count"; }
  const framework::AppHandle& app() const { return app_; }

  // Writes the parts the specification names and leaves out the rest; it removes nothing. For a
  // version, a missing state file means that the package is not installed.
  void make_tree(const fs::path& root, const FakeTree& spec) {
    fs::create_directories(root / "fake");
    fs::create_directories(root / "lib");
    // Tells the trees apart afterwards: "bundled" in the user tree proves that the copy took
    // place, and "user" that the tree was left alone.
    write_file(root / "lib" / "site.txt", root == bundled() ? "bundled" : "user");
    if (spec.interpreter) {
      // Both trees of a world write to the same log, so the order of calls is kept across them.
      write_file(root / "bin" / "python3", fake_python(log_));
      fs::permissions(root / "bin" / "python3", fs::perms::owner_all);
    }
    if (spec.korvane) write_file(root / "fake" / "korvane", *spec.korvane);
    if (spec.vantor) write_file(root / "fake" / "korvane-vantor", *spec.vantor);
    if (spec.unusable) write_file(root / "fake" / "unusable", "");
    if (spec.hang) write_file(root / "fake" / "hang", "");
    // Written verbatim, so a case can give the marker a line feed or a suffix.
    if (spec.marker) write_file(root / ".korvane-desktop-version", *spec.marker);
  }

  // Whether a call was recorded (the tree named as in take_calls), keeping the log.
  bool called(std::string_view what) const {
    // Reads without clearing, so another thread can poll it while calls are still being made and
    // take_calls later still sees everything.
    const std::string text = read_file(log_);
    const std::string prefix = tree().string() + " ";
    // Knows the user tree alone: "user usable" is searched as the tree's path followed by "
    // usable", and a name with any other beginning gives false.
    return what.starts_with("user ") && text.find(prefix + std::string(what.substr(5))) != std::string::npos;
  }

  // The recorded calls with the trees named "user" and "bundled"; clears the log.
  std::vector<std::string> take_calls() {
    // Clearing at the end means that a test which calls ensure_user_python several times gets the
    // calls of the latest round each time.
    std::vector<std::string> calls;
    std::string text = read_file(log_);
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl - pos);
      pos = nl == std::string::npos ? text.size() : nl + 1;
      // The space after the path keeps a longer path with the same beginning from matching. A line
      // that belongs to neither tree stays as it is and shows up in the comparison.
      for (const auto& [path, name] : {std::pair{tree().string(), "user"}, {bundled().string(), "bundled"}}) {
        if (line.rfind(path + " ", 0) == 0) line = std::string(name) + line.substr(path.size());
      }
      calls.push_back(line);
    }
    fs::remove(log_);
    return calls;
  }

  // This module's records as "LEVEL message", with the copy's duration as <t>.
  static std::vector<std::string> lines(const logging::testing::Capture& cap) {
    // The copy's duration differs from run to run, so it is replaced before the exact comparison.
    // Records of other modules are dropped, as the tests make no claim about them.
    std::vector<std::string> out;
    for (const auto& r : cap.records()) {
      if (r.target != "korvane_desktop::platform::python_env") continue;
      const char* level = r.level == Level::Error  ? "ERROR"
                          : r.level == Level::Warn ? "WARN"
                          : r.level == Level::Info ? "INFO"
                                                   : "DEBUG";
      std::string message = r.message;
      const std::string copied_in = "(copied in ";
      // The last occurrence is taken and the closing bracket must end the message, so the same
      // words earlier in a message are left alone.
      if (std::size_t at = message.rfind(copied_in); at != std::string::npos && message.back() == ')') {
        std::string_view d(message);
        // Cuts out what stands between the prefix and the closing bracket: "(copied in 12.5ms)"
        // leaves "12.5ms".
        d = d.substr(at + copied_in.size(), d.size() - at - copied_in.size() - 1);
        // Checks the unit as well, so a message with a malformed duration is not masked and fails
        // the comparison. Whole seconds must carry a decimal point: "1.2s" passes and "1s" does
        // not.
        const bool is_duration = !d.empty() && (d.ends_with("ms") || d.ends_with("µs") || d.ends_with("ns") ||
                                                 (d.ends_with("s") && d.find('.') != std::string_view::npos));
        // The view d points into message and must not be used after this assignment.
        if (is_duration) message = message.substr(0, at) + copied_in + "<t>)";
      }
      out.push_back(std::string(level) + " " + message);
    }
    return out;
  }

 private:
  // Declared first because the log path and the environment values are built from it. As the first
  // member it is also destroyed last.
  TempDir home_{"kve"};
  // Kept outside both trees, so removing the user tree does not lose the calls recorded before.
  fs::path log_ = home_ / "calls.log";
  ScopedEnv home_env_;
  ScopedEnv xdg_env_;
  ScopedEnv res_env_;
  framework::AppHandle app_;
};

// Chosen between the versions the user trees hold: 2025.3.0 is newer and must be restored,
// 2025.1.0 is older and must not be.
const FakeTree BUNDLED = fake("2025.2.0", "2025.2.0");

}  // namespace

// The other tests write the marker version as the literal 1.1.3, so they need changing together
// with the build version.
TEST(UserPythonVersion, MarkerConstantIsTheBuildVersion) {
  EXPECT_EQ(pe::APP_VERSION, build_config::VERSION);
  EXPECT_EQ(pe::reason_name(RefreshReason::Startup), "Startup");
  EXPECT_EQ(pe::reason_name(RefreshReason::ClassicMigration), "ClassicMigration");
  EXPECT_EQ(pe::reason_name(RefreshReason::Repair), "Repair");
}

// Each row runs one refresh in a world of its own and fixes the exact sequence of interpreter
// calls, the log records and the state of the tree afterwards.
TEST(UserPython, RefreshDecisions) {
  struct Case {
    std::string name;
    RefreshReason reason;
    std::optional<FakeTree> user;  // nullopt: no user tree at all
    FakeTree bundled = BUNDLED;
    // Selects the checks after the run. A row with false must have a user tree with a marker,
    // because that marker is read for the comparison.
    bool refreshed;
    // Compared in order. "user" means the old tree before the maintenance call and the fresh copy
    // after it.
    std::vector<std::string> calls;
    // Expected records; "{tree}", "{python}" and "{err}" stand for the quoted user tree,
    // the quoted user interpreter and the korvane read error.
    std::vector<std::string> logs;
  };
  // Ends at the open bracket, and each row adds its reason and whether the marker matched.
  const std::string remove = "INFO Removing user Python at {tree} before re-copying the bundle (";
  const std::string copying = "INFO Copying bundled Python to user data directory (version 1.1.3)...";
  const std::string ready = "INFO User Python ready at {tree} (copied in <t>)";
  // Holds a token itself, so the order in which the tokens are replaced below matters.
  const std::string err =
      "version probe for korvane via {python}: version probe for korvane exited non-zero: metadata is broken";

  // A refresh reads the installed versions, replaces the tree, runs dedupe-all and then reads the
  // fresh version of each preserved package. Pip runs when the preserved one is newer: with
  // 2025.3.0 and 2025.1.0 against a bundled 2025.2.0, korvane is reinstalled and korvane-vantor is
  // not. A classic migration reads korvane alone. When a read fails, a start-up asks whether the
  // interpreter is usable at all, and wipes the tree if it is not or puts the refresh off if it
  // is. Repair and migration skip that question and refresh with nothing preserved.
  const std::vector<Case> cases = {
      {"first start: nothing to remove, nothing to read",
       RefreshReason::Startup,
       std::nullopt,
       BUNDLED,
       true,
       {"user maintenance dedupe-all"},
       {copying, ready}},
      {"up to date (marker with a line feed matches)",
       RefreshReason::Startup,
       fake("2025.3.0", "2025.3.0", "1.1.3\n"),
       BUNDLED,
       false,
       {},
       {"DEBUG User Python already up-to-date (version 1.1.3)"}},
      {"version change restores the newer core tool only",
       RefreshReason::Startup,
       fake("2025.3.0", "2025.1.0", "1.1.2"),
       BUNDLED,
       true,
       {"user version korvane", "user version korvane-vantor", "user maintenance dedupe-all",
        "user version korvane", "user pip korvane==2025.3.0", "user version korvane-vantor"},
       {remove + "Startup refresh; marker match: false)", copying,
        "INFO Restoring user-preferred korvane 2025.3.0 over bundled 2025.2.0",
        "DEBUG Bundled korvane-vantor 2025.2.0 satisfies user preference 2025.1.0; not reinstalling", ready}},
      {"a pre-release suffix on the marker does not match",
       RefreshReason::Startup,
       fake("2025.2.0", std::nullopt, "1.1.3-rc1"),
       BUNDLED,
       true,
       {"user version korvane", "user version korvane-vantor", "user maintenance dedupe-all",
        "user version korvane"},
       {remove + "Startup refresh; marker match: false)", copying,
        "DEBUG Bundled korvane 2025.2.0 satisfies user preference 2025.2.0; not reinstalling", ready}},
      {"missing interpreter: no reading, nothing restored",
       RefreshReason::Startup,
       fake("2025.9.0", "2025.9.0", "1.1.3").without_interpreter(),
       BUNDLED,
       true,
       {"user maintenance dedupe-all"},
       {remove + "Startup refresh; marker match: true)", copying, ready}},
      {"repair of a current tree",
       RefreshReason::Repair,
       fake("2025.2.0", "2025.2.0", "1.1.3"),
       BUNDLED,
       true,
       {"user version korvane", "user version korvane-vantor", "user maintenance dedupe-all",
        "user version korvane", "user version korvane-vantor"},
       {remove + "Repair refresh; marker match: true)", copying,
        "DEBUG Bundled korvane 2025.2.0 satisfies user preference 2025.2.0; not reinstalling",
        "DEBUG Bundled korvane-vantor 2025.2.0 satisfies user preference 2025.2.0; not reinstalling", ready}},
      {"classic migration preserves only the core tool",
       RefreshReason::ClassicMigration,
       fake("2025.3.0", "2025.3.0", "1.1.2"),
       BUNDLED,
       true,
       {"user version korvane", "user maintenance dedupe-all", "user version korvane", "user pip korvane==2025.3.0"},
       {remove + "ClassicMigration refresh; marker match: false)", copying,
        "INFO Restoring user-preferred korvane 2025.3.0 over bundled 2025.2.0", ready}},
      {"repair with unreadable versions refreshes anyway",
       RefreshReason::Repair,
       fake("FAIL", "2025.3.0", "1.1.3"),
       BUNDLED,
       true,
       {"user version korvane", "user maintenance dedupe-all"},
       {"WARN Could not read existing Python package versions ({err}) during a Repair; refreshing to the bundled "
        "tree anyway.",
        remove + "Repair refresh; marker match: true)", copying, ready}},
      {"classic migration with an unreadable core tool",
       RefreshReason::ClassicMigration,
       fake("FAIL", std::nullopt, "1.1.2"),
       BUNDLED,
       true,
       {"user version korvane", "user maintenance dedupe-all"},
       {"WARN Could not read existing Python package versions ({err}) during a ClassicMigration; refreshing to the "
        "bundled tree anyway.",
        remove + "ClassicMigration refresh; marker match: false)", copying, ready}},
      {"start-up with an unusable interpreter wipes at once",
       RefreshReason::Startup,
       fake("FAIL", std::nullopt, "1.1.2").with_unusable(),
       BUNDLED,
       true,
       {"user version korvane", "user usable", "user maintenance dedupe-all"},
       {"WARN Existing Python interpreter at {python} is unusable ({err}); wiping and re-copying the bundled tree "
        "to recover.",
        remove + "Startup refresh; marker match: false)", copying, ready}},
      {"start-up with a failing backend read defers",
       RefreshReason::Startup,
       fake("2025.3.0", "FAIL", "1.1.2"),
       BUNDLED,
       false,
       {"user version korvane", "user version korvane-vantor", "user usable"},
       {"WARN Could not read existing Python package versions (version probe for korvane-vantor via {python}: "
        "version probe for korvane-vantor exited non-zero: metadata is broken); deferring the bundled-Python "
        "refresh to avoid downgrading a user-pinned version (defer 1/3). Will retry on next launch."}},
      {"start-up with an unwritable defer counter stops deferring",
       RefreshReason::Startup,
       fake("FAIL", std::nullopt, "1.1.2"),
       BUNDLED,
       true,
       {"user version korvane", "user usable", "user maintenance dedupe-all"},
       {"WARN Could not read existing Python package versions ({err}); the package metadata appears persistently "
        "broken (or the defer counter is unwritable). Wiping and re-copying the bundled tree to recover.",
        remove + "Startup refresh; marker match: false)", copying, ready}},
      {"restore: unreadable fresh core tool is skipped, backend not in the fresh tree is skipped silently",
       RefreshReason::Startup,
       fake("2025.3.0", "2025.3.0", "1.1.2"),
       fake("FAIL", std::nullopt, std::nullopt),
       true,
       {"user version korvane", "user version korvane-vantor", "user maintenance dedupe-all",
        "user version korvane", "user version korvane-vantor"},
       {remove + "Startup refresh; marker match: false)", copying,
        "WARN Could not read bundled korvane version ({err}); skipping korvane restore.", ready}},
      {"restore: a preserved version that does not parse is never newer",
       RefreshReason::Startup,
       fake("unknown", "2025.3.0", "1.1.2"),
       BUNDLED,
       true,
       {"user version korvane", "user version korvane-vantor", "user maintenance dedupe-all",
        "user version korvane", "user version korvane-vantor", "user pip korvane-vantor==2025.3.0"},
       {remove + "Startup refresh; marker match: false)", copying,
        "DEBUG Bundled korvane 2025.2.0 satisfies user preference unknown; not reinstalling",
        "INFO Restoring user-preferred korvane-vantor 2025.3.0 over bundled 2025.2.0", ready}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvWorld world;
    world.make_tree(world.bundled(), c.bundled);
    if (c.user) {
      world.make_tree(world.tree(), *c.user);
      // The extra setup hangs on the row's name, so renaming that row without changing this text
      // would silently turn it into a case that defers.
      if (c.name.find("unwritable defer counter") != std::string::npos)
        fs::create_directory(world.defer_counter());  // no write can replace a directory
    }
    // Started after the world is complete, so the records come from the call under test.
    logging::testing::Capture cap;
    auto ensured = pe::ensure_user_python(world.app(), c.reason);
    ASSERT_TRUE(ensured) << ensured.error().chain();

    EXPECT_EQ(world.take_calls(), c.calls);
    std::vector<std::string> expected;
    for (std::string line : c.logs) {
      // "{err}" comes first because its value contains "{python}", which the last pair then
      // replaces. In the opposite order that token would stay in the expected text.
      for (const auto& [token, value] : {std::pair<std::string, std::string>{"{err}", err},
                                         {"{tree}", q(world.tree())},
                                         {"{python}", q(world.python())}}) {
        for (std::size_t at; (at = line.find(token)) != std::string::npos;) line.replace(at, token.size(), value);
      }
      expected.push_back(line);
    }
    EXPECT_EQ(EnvWorld::lines(cap), expected);

    if (c.refreshed) {
      // Compared exactly, although a marker with a line feed is accepted when read.
      EXPECT_EQ(read_file(world.marker()), "1.1.3") << "the marker has no line feed";
      EXPECT_EQ(read_file(world.tree() / "lib" / "site.txt"), "bundled");
      // Asks about the entry itself and does not follow links, so a dangling link left at this
      // path would be noticed too.
      EXPECT_FALSE(fs::exists(fs::symlink_status(world.defer_counter())));
      EXPECT_TRUE(fs::exists(world.python()));
    } else {
      EXPECT_EQ(read_file(world.tree() / "lib" / "site.txt"), "user") << "the tree is left alone";
      // An untouched marker means that the next start meets the same decision again.
      EXPECT_EQ(read_file(world.marker()), *c.user->marker);
    }
  }
}

// Follows the defer counter across four starts, then a fifth that finds the tree current.
TEST(UserPython, StartupDefersThreeTimesThenRefreshesWithNothingPreserved) {
  EnvWorld world;
  world.make_tree(world.bundled(), BUNDLED);
  // The korvane read fails first, so the korvane-vantor version is not asked for and its newer
  // 2025.9.0 is not preserved in the end.
  world.make_tree(world.tree(), fake("FAIL", "2025.9.0", "1.1.2"));
  const std::string err = "version probe for korvane via " + q(world.python()) +
                          ": version probe for korvane exited non-zero: metadata is broken";

  // Each start gets the same failing read. The refresh is put off with 1, 2 and 3 in the counter
  // file, which is the limit shown in the message.
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    logging::testing::Capture cap;
    ASSERT_TRUE(pe::ensure_user_python(world.app(), RefreshReason::Startup));
    EXPECT_EQ(world.take_calls(), (std::vector<std::string>{"user version korvane", "user usable"}));
    EXPECT_EQ(EnvWorld::lines(cap),
              std::vector<std::string>{"WARN Could not read existing Python package versions (" + err +
                                       "); deferring the bundled-Python refresh to avoid downgrading a user-pinned "
                                       "version (defer " + std::to_string(n) + "/3). Will retry on next launch."});
    EXPECT_EQ(read_file(world.defer_counter()), std::to_string(n));
    // If a deferred start updated the marker, the next one would take the tree for current and the
    // refresh would be lost.
    EXPECT_EQ(read_file(world.marker()), "1.1.2");
    EXPECT_EQ(read_file(world.tree() / "lib" / "site.txt"), "user");
  }

  // The counter already stands at 3, so this start gives up waiting and replaces the tree.
  logging::testing::Capture cap;
  ASSERT_TRUE(pe::ensure_user_python(world.app(), RefreshReason::Startup));
  EXPECT_EQ(world.take_calls(),
            (std::vector<std::string>{"user version korvane", "user usable", "user maintenance dedupe-all"}))
      << "nothing preserved, so nothing is read or installed after the copy";
  auto lines = EnvWorld::lines(cap);
  // The warning, the removal, the copy and the ready record. The count is asserted because an
  // element is read next.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "WARN Could not read existing Python package versions (" + err +
                          "); the package metadata appears persistently broken (or the defer counter is "
                          "unwritable). Wiping and re-copying the bundled tree to recover.");
  EXPECT_EQ(read_file(world.marker()), "1.1.3");
  EXPECT_FALSE(fs::exists(world.defer_counter())) << "the counter went with the old tree";
  EXPECT_EQ(read_file(world.tree() / "lib" / "site.txt"), "bundled");

  // The next start finds the tree current.
  cap.clear();
  // The refresh wrote the current marker, so this start decides from it without running the
  // interpreter.
  ASSERT_TRUE(pe::ensure_user_python(world.app(), RefreshReason::Startup));
  EXPECT_TRUE(world.take_calls().empty());
  EXPECT_EQ(EnvWorld::lines(cap), std::vector<std::string>{"DEBUG User Python already up-to-date (version 1.1.3)"});
}

// The metadata read fails at once and the usability probe then hangs. A probe without an answer
// does not prove the interpreter broken, so the refresh is deferred instead of wiping the tree.
TEST(UserPython, UsabilityProbeErrorCountsAsUsable) {
  EnvWorld world;
  world.make_tree(world.bundled(), BUNDLED);
  world.make_tree(world.tree(), fake("FAIL", std::nullopt, "1.1.2").with_hang());
  logging::testing::Capture cap;
  pe::Limits limits;
  limits.probe = std::chrono::seconds(1);
  ASSERT_TRUE(pe::ensure_user_python(world.app(), RefreshReason::Startup, limits));
  auto lines = EnvWorld::lines(cap);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "WARN Could not check whether the interpreter at " + q(world.python()) +
                          " is usable (timed out after 1s; partial stderr: ); assuming it is rather than wiping a "
                          "tree that may be fine");
  // The second record is the ordinary deferral, which shows that the timeout led there and not to
  // a wipe.
  EXPECT_NE(lines[1].find("(defer 1/3)"), std::string::npos) << lines[1];
  EXPECT_EQ(read_file(world.defer_counter()), "1");
}

// A read that the application's exit ended says nothing about what the user installed:
// the tree is neither wiped nor re-copied, and no refresh is counted as put off.
TEST(UserPython, AReadThatTheExitEndedLeavesTheTreeAsItIs) {
  // stop_all changes state that the whole test process shares. The destructor opens it again even
  // when an assertion or an exception leaves the test early, so later tests can start processes.
  struct ReopenAtEnd {
    ~ReopenAtEnd() { platform::process::live_groups::reopen_for_tests(); }
  } reopen;
  for (const RefreshReason reason : {RefreshReason::Startup, RefreshReason::Repair}) {
    SCOPED_TRACE(pe::reason_name(reason));
    // The previous round ended with stop_all, so each round has to begin by reopening.
    platform::process::live_groups::reopen_for_tests();
    EnvWorld world;
    world.make_tree(world.bundled(), BUNDLED);
    // At start-up the unreadable metadata leads to the usability probe, which hangs
    // until the exit ends it; a repair's first read starts after the exit began.
    world.make_tree(world.tree(), fake("FAIL", std::nullopt, "1.1.2").with_hang());
    // Plays the application's exit beside the refresh. For a start-up it waits until the log shows
    // the usability probe, so that the stop hits a running process. The wait ends after ten
    // seconds, so a probe that does not start cannot block the test for good.
    std::thread exit([&] {
      if (reason == RefreshReason::Startup) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!world.called("user usable") && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      platform::process::live_groups::stop_all(std::chrono::seconds(5));
    });
    // Joining before the refresh starts makes sure that the exit is already under way when the
    // repair makes its first read.
    if (reason == RefreshReason::Repair) exit.join();
    logging::testing::Capture cap;
    auto ensured = pe::ensure_user_python(world.app(), reason);
    // The start-up round joins here, after the refresh has returned. It must happen before the end
    // of the round, because the thread refers to world and destroying a joinable thread ends the
    // program.
    if (exit.joinable()) exit.join();
    EXPECT_FALSE(ensured);
    if (!ensured) {
      // The error must be recognisable as caused by the exit, so that a caller can tell it from a
      // broken tree.
      EXPECT_TRUE(platform::process::live_groups::ended_by_exit(ensured.error())) << ensured.error().chain();
    }
    EXPECT_EQ(read_file(world.tree() / "lib" / "site.txt"), "user");
    // Counting this as a deferral would use up one of the three attempts without any evidence
    // about the metadata.
    EXPECT_FALSE(fs::exists(world.defer_counter()));
    EXPECT_EQ(EnvWorld::lines(cap), std::vector<std::string>{});
  }
}

// Four separate worlds, one for each way a refresh can stop or do without the bundle.
TEST(UserPython, Errors) {
  {
    SCOPED_TRACE("no bundled tree");
    EnvWorld world;
    world.make_tree(world.tree(), fake("2025.3.0", std::nullopt, "1.1.2"));
    auto ensured = pe::ensure_user_python(world.app(), RefreshReason::Startup);
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().chain(), "Bundled Python not found at " + q(world.bundled()));
    // The check for the bundle comes before the removal too, so a missing bundle does not cost the
    // user the existing tree.
    EXPECT_TRUE(world.take_calls().empty()) << "nothing is read before the bundle is known to exist";
    EXPECT_EQ(read_file(world.tree() / "lib" / "site.txt"), "user");
  }
  {
    SCOPED_TRACE("an up-to-date tree does not need the bundle");
    EnvWorld world;
    // No bundled tree is created here. The matching marker and the present interpreter are enough
    // to return early.
    world.make_tree(world.tree(), fake(std::nullopt, std::nullopt, "1.1.3"));
    EXPECT_TRUE(pe::ensure_user_python(world.app(), RefreshReason::Startup));
  }
  {
    SCOPED_TRACE("a failing copy leaves a partial tree without a marker, so the next start copies again");
    EnvWorld world;
    world.make_tree(world.bundled(), BUNDLED);
    // The copy refuses this entry, which makes it fail after the old user tree has been removed.
    ASSERT_EQ(::mkfifo((world.bundled() / "zz-fifo").c_str(), 0600), 0);
    // The marker is current, but the missing interpreter forces the refresh all the same.
    world.make_tree(world.tree(), fake(std::nullopt, std::nullopt, "1.1.3").without_interpreter());
    auto ensured = pe::ensure_user_python(world.app(), RefreshReason::Startup);
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().chain(), "Failed to copy " + q(world.bundled() / "zz-fifo") + " to " +
                                           q(world.tree() / "zz-fifo") +
                                           ": refusing to copy a FIFO (only regular files, directories and symbolic "
                                           "links are copied)");
    EXPECT_TRUE(fs::is_directory(world.tree()));
    // The marker is written after the copy has succeeded, so its absence marks the tree as
    // incomplete.
    EXPECT_FALSE(fs::exists(world.marker()));
  }
  {
    SCOPED_TRACE("the marker cannot be written");
    EnvWorld world;
    world.make_tree(world.bundled(), BUNDLED);
    // The copy brings this directory into the user tree at the marker's path, so writing the
    // marker as a file fails there.
    fs::create_directories(world.bundled() / ".korvane-desktop-version" / "x");
    auto ensured = pe::ensure_user_python(world.app(), RefreshReason::Startup);
    ASSERT_FALSE(ensured);
    // message() gives the outermost text, while the system's reason is found in chain().
    EXPECT_EQ(ensured.error().message(), "Failed to write Python version marker");
    EXPECT_NE(ensured.error().chain().find("(os error 21)"), std::string::npos) << ensured.error().chain();
    EXPECT_EQ(world.take_calls(), std::vector<std::string>{"user maintenance dedupe-all"})
        << "nothing is restored after a failed marker write";
  }
}

// Removing the tree must delete the link itself. Following it would delete files in a place the
// application does not own.
TEST(UserPython, UserTreeLinkIsRemovedNotFollowed) {
  EnvWorld world;
  world.make_tree(world.bundled(), BUNDLED);
  // Two levels above the bundle is the temporary home, so this directory lies outside both the
  // user tree and the resources.
  const fs::path elsewhere = world.bundled().parent_path().parent_path() / "elsewhere";
  world.make_tree(elsewhere, fake("2025.2.0", "2025.2.0", "1.1.2"));
  // make_tree is not called for the user tree here, so the directory that will hold the link has
  // to be made by hand.
  fs::create_directories(world.parent());
  fs::create_directory_symlink(elsewhere, world.tree());
  ASSERT_TRUE(pe::ensure_user_python(world.app(), RefreshReason::Startup));
  // Looks at the entry without following links, so a link to a directory would not pass.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(world.tree())));
  EXPECT_EQ(read_file(elsewhere / "lib" / "site.txt"), "user") << "the link's target is untouched";
  EXPECT_EQ(read_file(world.tree() / "lib" / "site.txt"), "bundled");
}

// Only the regular file we write is the marker: a link to a current one, or a FIFO (never
// waited on), does not match, and the tree is refreshed.
TEST(UserPython, AMarkerThatIsNotARegularFileDoesNotMatch) {
  for (const char* kind : {"link", "fifo"}) {
    SCOPED_TRACE(kind);
    EnvWorld world;
    world.make_tree(world.bundled(), BUNDLED);
    // Made without a marker, so its path is free for the link or the FIFO.
    world.make_tree(world.tree(), fake("2025.2.0", "2025.2.0"));
    if (std::string(kind) == "link") {
      // Holds the current version, so code that followed the link would find a match and skip the
      // refresh.
      write_file(world.tree() / "current", "1.1.3");
      ASSERT_EQ(::symlink("current", world.marker().c_str()), 0);
    } else {
      // Opening a FIFO to read normally waits for a writer. None exists here, so code that did so
      // would hang the test.
      ASSERT_EQ(::mkfifo(world.marker().c_str(), 0600), 0);
    }
    logging::testing::Capture cap;
    ASSERT_TRUE(pe::ensure_user_python(world.app(), RefreshReason::Startup));
    auto lines = EnvWorld::lines(cap);
    ASSERT_FALSE(lines.empty());
    // The first record shows that the marker was judged not to match, and not that the refresh had
    // another cause.
    EXPECT_EQ(lines[0], "INFO Removing user Python at " + q(world.tree()) +
                            " before re-copying the bundle (Startup refresh; marker match: false)");
    // The whole tree was replaced, so the link or FIFO is gone and the version is there to be
    // read.
    EXPECT_EQ(read_file(world.marker()), "1.1.3");
    EXPECT_EQ(read_file(world.tree() / "lib" / "site.txt"), "bundled");
  }
}
