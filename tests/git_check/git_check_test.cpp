// The two Git checks: a usable Git on PATH, and a configuration directory inside a
// repository.
#include "git_check/git_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "framework/fixture.h"
#include "i18n/i18n.h"
#include "logging/log.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using logging::Level;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

constexpr const char* kMissingWarn =
    "git executable not found on PATH; github:// packages and external components will fail until git is "
    "installed (see issue #113)";

// Mode 0755 is what makes the file count as a program. Callers count on write_file to create the
// directories above it.
void make_exec(const fs::path& p, const std::string& body = "exit 0\n") {
  testsupport::write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

struct Note {
  std::string title;
  std::string body;
};

// Reads back the notifications a headless backend has journalled, in journal order. The journal
// keeps growing for the life of the backend, so tests that loop compare the total at the end. An
// entry without a title or body would be a null dereference.
std::vector<Note> notifications(const framework::HeadlessBackend& backend) {
  std::vector<Note> out;
  for (const auto& e : backend.journal_of("notify"))
    out.push_back({e.as_object().find("title")->as_string(), e.as_object().find("body")->as_string()});
  return out;
}

}  // namespace

TEST(GitMissing, LinuxWarnsAndNotifiesWithoutAnInstaller) {
  TempDir tmp{"kvgm"};
  fs::create_directories(tmp / "empty");
  make_exec(tmp / "other" / "git-lfs");
  fs::create_directories(tmp / "dir" / "git");  // a directory named git is no Git
  auto backend = fwtest::headless();
  auto app = fwtest::handle_with(backend);
  // The platform is passed in, so the Linux and macOS rules can both be tested on whichever system
  // runs the tests.
  const git_check::Host linux_host{.macos = false, .tools = {}};

  // First a PATH whose three directories hold nothing, only git-lfs, and a directory called git;
  // then no PATH at all. Both must end in the same warning.
  for (std::optional<std::string> path :
       {std::optional<std::string>((tmp / "empty").string() + ":" + (tmp / "other").string() + ":" +
                                   (tmp / "dir").string()),
        std::optional<std::string>(std::nullopt)}) {
    ScopedEnv env("PATH", path);
    logging::testing::Capture cap;
    git_check::notify_if_git_missing(app, linux_host);
    EXPECT_EQ(cap.count(Level::Warn, kMissingWarn), 1u) << path.value_or("<unset>");
    EXPECT_FALSE(cap.contains(Level::Info, "xcode-select"));
  }
  auto notes = notifications(*backend);
  // One notification for each of the two PATH values.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].title, i18n::t("git_check.missing_title"));
  EXPECT_EQ(notes[0].body, i18n::t("git_check.missing_body_linux"));
  EXPECT_EQ(notes[0].body.find("Command Line Tools"), std::string::npos);
}

TEST(GitMissing, LinuxGitOnPathIsUsable) {
  TempDir tmp{"kvgl"};
  make_exec(tmp / "bin" / "git");
  ScopedEnv env("PATH", (tmp / "bin").string());
  auto backend = fwtest::headless();
  auto app = fwtest::handle_with(backend);
  logging::testing::Capture cap;
  git_check::notify_if_git_missing(app, {.macos = false, .tools = {}});
  EXPECT_EQ(cap.count(Level::Info, "git executable found on PATH"), 1u);
  EXPECT_EQ(cap.count(Level::Warn), 0u);
  EXPECT_TRUE(notifications(*backend).empty());
  // Not run: Git is only looked for.
  EXPECT_TRUE(git_check::git_is_usable("/usr/bin/git", {.macos = false, .tools = {}}));
}

TEST(GitMissing, AFailedNotificationIsLogged) {
  TempDir tmp{"kvgn"};
  ScopedEnv env("PATH", tmp.path().string());
  auto backend = fwtest::headless();
  // Makes the backend refuse the notification. The missing-Git warning must still be logged,
  // followed by a second warning about the refusal.
  backend->inject({framework::InjectedFailure::Op::Notify, std::nullopt, false});
  auto app = fwtest::handle_with(backend);
  logging::testing::Capture cap;
  git_check::notify_if_git_missing(app, {.macos = false, .tools = {}});
  EXPECT_EQ(cap.count(Level::Warn, kMissingWarn), 1u);
  EXPECT_EQ(cap.count(Level::Warn, "Failed to show git-missing notification: "), 1u);
}

// The macOS rules, against a fake system Git stub and a fake xcode-select that records
// its arguments and answers "-p" and "--install" with scripted statuses.
TEST(GitMissing, MacStubNeedsTheCommandLineTools) {
  TempDir tmp{"kvgx"};
  const fs::path bin = tmp / "usr" / "bin";
  const fs::path record = tmp / "record";
  make_exec(bin / "git");
  const fs::path xcode = tmp / "xcode-select";
  // Each call appends its arguments to the record, so the record shows which calls were made and
  // in what order. The exit statuses are read from files at every call, which lets a case change
  // them without rewriting the script. Those files have no final newline: `read` then reports
  // failure but still sets `s`. The spaces around the message check that the logged line is
  // trimmed.
  make_exec(xcode,
            "echo \"$@\" >> '" + record.string() + "'\n"
            "case \"$1\" in\n"
            "  -p) read s < '" + (tmp / "p-status").string() + "'; exit $s ;;\n"
            "  --install) echo '  xcode-select: note: install requested  ' >&2; read s < '" +
                (tmp / "install-status").string() + "'; exit $s ;;\n"
            "esac\n");
  // Only the Git at the git_stub path is subject to xcode-select; one found elsewhere is accepted
  // as it is.
  const git_check::Host mac{.macos = true, .tools = {.git_stub = bin / "git", .xcode_select = xcode}};
  ScopedEnv env("PATH", bin.string());
  auto backend = fwtest::headless();
  auto app = fwtest::handle_with(backend);

  struct Case {
    std::string p_status;
    std::string install_status;
    bool found;
    std::string record;
    std::string install_line;  // INFO line of the installer step
  };
  // In the second case "-p" exits with 1, so the stub does not count as Git; "--install" is run,
  // also exits with 1, and its trimmed error output ends the logged line. The third case shows
  // that a status of 2 from "-p" means the same as 1, and that a successful install request is
  // logged differently.
  const std::vector<Case> cases = {
      {"0", "0", true, "-p\n", ""},
      {"1", "1", false, "-p\n--install\n", "xcode-select --install exited exit status: 1: xcode-select: note: "
                                           "install requested"},
      {"2", "0", false, "-p\n--install\n", "Opened the Command Line Tools installer (xcode-select --install)"},
  };
  std::size_t expected_notes = 0;
  for (const auto& c : cases) {
    testsupport::write_file(tmp / "p-status", c.p_status);
    testsupport::write_file(tmp / "install-status", c.install_status);
    // Each case must see its own calls only. Removing a file that is not there, as in the first
    // round, is no error.
    fs::remove(record);
    logging::testing::Capture cap;
    git_check::notify_if_git_missing(app, mac);
    EXPECT_EQ(testsupport::read_file(record), c.record) << c.p_status;
    if (c.found) {
      EXPECT_EQ(cap.count(Level::Info, "git executable found on PATH"), 1u);
      EXPECT_EQ(cap.count(Level::Warn), 0u);
    } else {
      ++expected_notes;
      EXPECT_EQ(cap.count(Level::Warn, kMissingWarn), 1u);
      EXPECT_EQ(cap.count(Level::Info, c.install_line), 1u) << c.p_status;
    }
  }
  auto notes = notifications(*backend);
  ASSERT_EQ(notes.size(), expected_notes);
  EXPECT_EQ(notes.back().body, i18n::t("git_check.missing_body_macos"));

  // Another Git before the stub is usable without asking xcode-select; the search stops.
  make_exec(tmp / "brew" / "git");
  // The last case left its calls in the record. Once it is gone, its absence below proves that
  // xcode-select was not run, since any call would create it again.
  fs::remove(record);
  {
    ScopedEnv brew_first("PATH", (tmp / "brew").string() + ":" + bin.string());
    EXPECT_TRUE(git_check::is_git_available(mac));
    EXPECT_FALSE(fs::exists(record));
  }

  // xcode-select missing: the stub is unusable and the installer cannot be started.
  const git_check::Host broken{.macos = true, .tools = {.git_stub = bin / "git", .xcode_select = tmp / "nope"}};
  EXPECT_FALSE(git_check::git_is_usable(bin / "git", broken));
  EXPECT_TRUE(git_check::git_is_usable(tmp / "brew" / "git", broken));
  logging::testing::Capture cap;
  // PATH is back to the stub's directory here, as brew_first has gone out of scope; with the other
  // Git still first, nothing would be missing.
  git_check::notify_if_git_missing(app, broken);
  EXPECT_EQ(cap.count(Level::Warn, "Failed to run xcode-select --install: No such file or directory"), 1u);
  // The notification goes out even though the installer could not be started.
  EXPECT_EQ(notifications(*backend).size(), expected_notes + 1);
}

TEST(GitParentRepo, WarnsOnlyForARepositoryAboveTheDirectory) {
  TempDir tmp{"kvgr"};
  auto backend = fwtest::headless();
  auto app = fwtest::handle_with(backend);
  // Builds the whole expected line. The directory appears as the caller wrote it, so a trailing
  // slash or "/." shows up in the message.
  const auto warn = [](const std::string& dir, const std::string& root) {
    return "config directory " + dir + " sits inside a Git repository rooted at " + root +
           "; ESP-IDF builds may fail with an opaque CMake head-ref error (see issue #170)";
  };

  // .git directory in the parent.
  fs::create_directories(tmp / "a" / ".git");
  fs::create_directories(tmp / "a" / "cfg");
  // .git file two levels up.
  testsupport::write_file(tmp / "b" / ".git", "gitdir: elsewhere\n");
  fs::create_directories(tmp / "b" / "x" / "cfg");
  // .git only inside the directory itself.
  fs::create_directories(tmp / "c" / "cfg" / ".git");
  // A dangling .git link is not an entry whose metadata can be read.
  fs::create_directories(tmp / "d" / "cfg");
  // The target is never created, so the link exists but following it fails.
  fs::create_symlink(tmp / "missing", tmp / "d" / ".git");

  struct Case {
    fs::path dir;
    std::optional<fs::path> root;
  };
  // The cases without a root also rely on there being no .git in the temporary directory or above
  // it, since the search climbs on from there. The directory "sub" does not exist, so resolving
  // "sub/.." must not depend on it.
  const std::vector<Case> cases = {
      {tmp / "a" / "cfg", tmp / "a"},
      {tmp / "b" / "x" / "cfg", tmp / "b"},
      {tmp / "a" / "cfg/", tmp / "a"},
      {tmp / "c" / "cfg", std::nullopt},
      {tmp.path().string() + "/c/cfg/", std::nullopt},  // a trailing slash still skips the directory itself
      {tmp / "d" / "cfg", std::nullopt},
      // "." and ".." name the directory they lead to; it is never examined itself.
      {tmp / "c" / "cfg" / ".", std::nullopt},
      {tmp / "c" / "cfg" / "sub" / "..", std::nullopt},
      {tmp.path().string() + "/c/./cfg/.//", std::nullopt},
      {tmp / "a" / "cfg" / ".", tmp / "a"},
  };
  std::size_t expected_notes = 0;
  for (const auto& c : cases) {
    logging::testing::Capture cap;
    git_check::notify_if_config_dir_in_git_repo(app, c.dir);
    if (c.root) {
      ++expected_notes;
      EXPECT_EQ(cap.count(Level::Warn, warn(c.dir.string(), c.root->string())), 1u) << c.dir;
    } else {
      EXPECT_EQ(cap.count(Level::Warn), 0u) << c.dir;
    }
  }
  auto notes = notifications(*backend);
  // Four of the cases have a root, so four notifications are expected; the first belongs to a/cfg,
  // whose two paths are checked in the body below.
  ASSERT_EQ(notes.size(), expected_notes);
  EXPECT_EQ(notes[0].title, i18n::t("git_check.parent_repo_title"));
  EXPECT_EQ(notes[0].body, i18n::t_with("git_check.parent_repo_body", {{"config_dir", (tmp / "a" / "cfg").string()},
                                                                       {"repo_root", (tmp / "a").string()}}));
}

TEST(GitParentRepo, ARelativeDirectoryIsShownAsGiven) {
  TempDir tmp{"kvgc"};
  fs::create_directories(tmp / "repo" / ".git");
  fs::create_directories(tmp / "repo" / "cfg");
  testsupport::ScopedCwd cwd(tmp / "repo");
  auto backend = fwtest::headless();
  // The refused notification lets one call check both the wording of the warning and the line
  // logged for the failure.
  backend->inject({framework::InjectedFailure::Op::Notify, std::nullopt, false});
  auto app = fwtest::handle_with(backend);
  logging::testing::Capture cap;
  git_check::notify_if_config_dir_in_git_repo(app, "cfg");
  // The directory stays relative but the root is absolute. It is compared with current_path and
  // not with the temporary path, because the two differ when the temporary directory is reached
  // through a symbolic link.
  EXPECT_EQ(cap.count(Level::Warn, "config directory cfg sits inside a Git repository rooted at " +
                                       fs::current_path().string() + ";"),
            1u);
  EXPECT_EQ(cap.count(Level::Warn, "Failed to show parent-git-repo notification: "), 1u);
}
