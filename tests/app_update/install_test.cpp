#include "framework/updater/install.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_update/support.h"
#include "logging/log.h"
#include "support/strace_inject.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using framework::updater::InstallTarget;
using updtest::dir;
using updtest::fifo;
using updtest::file;
using updtest::hardlink;
using updtest::symlink;
using ::testing::HasSubstr;

// `text` as a POSIX extended regular expression that matches it alone.
std::string regex_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

class AppUpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::write_file(app_ / "bin/korvane-desktop", "old executable");
    testsupport::write_file(app_ / "share/korvane-desktop/python/old.py", "old");
    testsupport::write_file(app_ / updtest::INSTALL_MARKER, updtest::marker_text());
    fs::permissions(app_ / "bin/korvane-desktop", fs::perms(0755));
    target_.path = app_;
    target_.required_file = "bin/korvane-desktop";
  }

  // Everything under the temporary directory: the installation and whatever lies
  // beside it (staging leftovers, files that escaped).
  std::map<std::string, std::string> world() const { return updtest::snapshot(base_.path()); }
  // The same without the staging directories of this process.
  std::map<std::string, std::string> world_but_staging() const {
    auto w = world();
    std::erase_if(w, [](const auto& e) { return e.first.rfind(".app.update-", 0) == 0; });
    return w;
  }

  // The names beside the installation, sorted.
  std::vector<std::string> beside() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(base_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // An update whose executable runs from the staging directory only.
  static std::vector<updtest::Entry> fails_from_its_place() {
    auto entries = updtest::installation_entries("1.2.0");
    entries[0] = file(
        "bin/korvane-desktop", "#!/bin/sh\ncase \"$0\" in */.app.update-*) exit 0 ;; esac\necho 'no display' >&2\nexit 1\n",
        0755);
    return entries;
  }

  // Runs tests/helpers/update_swap with `update` into the installation in `mode`, under
  // strace with these arguments, tracing the renames.
  testsupport::InjectedRun run_swap_helper(const std::vector<std::string>& strace_args,
                                           const std::vector<updtest::Entry>& update, const std::string& mode) {
    const fs::path archive = base_.path().parent_path() / (base_.path().filename().string() + "-update.tar.gz");
    struct RemoveArchive {
      fs::path p;
      ~RemoveArchive() { fs::remove(p); }
    } remove_archive{archive};
    testsupport::write_file(archive, updtest::make_archive(update));
    std::vector<std::string> args = {"-e", "signal=none", "-e", "trace=renameat,renameat2"};
    args.insert(args.end(), strace_args.begin(), strace_args.end());
    return testsupport::run_injected(
        args, {(testsupport::helper_dir() / "update_swap").string(), archive.string(), app_.string(), mode});
  }
  // Why the renames of a run cannot be told apart by their count: renameat goes through
  // renameat2 here.
  static std::optional<std::string> renames_not_counted(const testsupport::InjectedRun& run) {
    if (run.trace.find(" renameat(") == std::string::npos && run.trace.find(" renameat2(") != std::string::npos)
      return "renameat goes through renameat2 here:\n" + run.trace;
    return std::nullopt;
  }

  testsupport::TempDir base_{"kvin"};
  fs::path app_ = base_ / "app";
  InstallTarget target_;
};

TEST_F(AppUpdateInstall, AGoodArchiveReplacesTheWholeInstallation) {
  for (auto format : {updtest::Format::TarGz, updtest::Format::Zip}) {
    SCOPED_TRACE(format == updtest::Format::Zip ? "zip" : "tar.gz");
    std::vector<updtest::Entry> entries = {
        dir("./bin/"),
        file("./bin/korvane-desktop", "new executable", 04755),
        file("share/korvane-desktop/python/lib/mod.py", "print('new')\n", 0444),
        file("share/korvane-desktop/python/bin/python3.11", "interpreter", 0775),
        symlink("share/korvane-desktop/python/bin/python3", "python3.11"),
        symlink("share/korvane-desktop/python/lib64", "lib"),
        symlink("share/korvane-desktop/link-to-dir", "python/lib/../bin"),
        file("share/korvane-desktop/empty", ""),
        file(updtest::INSTALL_MARKER, updtest::marker_text()),
    };
    if (format == updtest::Format::TarGz) entries.push_back(hardlink("bin/same", "bin/korvane-desktop"));
    auto archive = updtest::make_archive(entries, format);
    auto st = framework::updater::install_archive(archive, target_);
    ASSERT_TRUE(st) << st.error().chain();

    EXPECT_EQ(testsupport::read_file(app_ / "bin/korvane-desktop"), "new executable");
    EXPECT_FALSE(fs::exists(app_ / "share/korvane-desktop/python/old.py"));
    EXPECT_EQ(testsupport::read_file(app_ / "share/korvane-desktop/python/lib64/mod.py"), "print('new')\n");
    EXPECT_EQ(fs::read_symlink(app_ / "share/korvane-desktop/python/bin/python3"), "python3.11");
    auto mode = [&](const char* rel) {
      struct stat s {};
      ::lstat((app_ / rel).c_str(), &s);
      return s.st_mode & 07777;
    };
    EXPECT_EQ(mode("bin/korvane-desktop"), 0755u);  // no set-id bit
    EXPECT_EQ(mode("share/korvane-desktop/python/lib/mod.py"), 0644u);  // the owner may write
    EXPECT_EQ(mode("share/korvane-desktop/python/bin/python3.11"), 0755u);  // no group write
    struct stat s {};
    ::stat((app_ / "bin/korvane-desktop").c_str(), &s);
    EXPECT_EQ(s.st_mtime, 1700000000);
    if (format == updtest::Format::TarGz) {
      struct stat a {}, b {};
      ::stat((app_ / "bin/same").c_str(), &a);
      ::stat((app_ / "bin/korvane-desktop").c_str(), &b);
      EXPECT_EQ(a.st_ino, b.st_ino);
    }
    // Nothing is left beside the installation.
    EXPECT_THAT(beside(), ::testing::ElementsAre("app"));
    testsupport::write_file(app_ / "share/korvane-desktop/python/old.py", "old");
  }
}

TEST_F(AppUpdateInstall, RefusedArchivesChangeNothing) {
  const auto exe = file("bin/korvane-desktop", "new executable", 0755);
  struct Case {
    std::string what;
    std::vector<updtest::Entry> entries;
    std::string error;
  };
  std::vector<Case> cases = {
      {"dot-dot", {exe, file("../x", "escaped")}, "refusing archive entry \"../x\": \"..\" in the path"},
      {"dot-dot deeper", {exe, file("a/../../x", "escaped")}, "refusing archive entry \"a/../../x\": \"..\" in the path"},
      {"absolute", {exe, file("/tmp/kv-abs-escape", "escaped")},
       "refusing archive entry \"/tmp/kv-abs-escape\": absolute path"},
      {"absolute link", {exe, symlink("lnk", "/etc/passwd")},
       "refusing archive entry \"lnk\": symbolic link to \"/etc/passwd\" leads out of the archive"},
      {"link up", {exe, symlink("sub/lnk", "../../x")},
       "refusing archive entry \"sub/lnk\": symbolic link to \"../../x\" leads out of the archive"},
      {"link chain", {exe, symlink("c", "."), symlink("d", "c/..")},
       "refusing archive entry \"d\": symbolic link to \"c/..\" leads out of the archive"},
      {"link through a link", {exe, dir("sub"), symlink("sub/up", ".."), symlink("e", "sub/up/sub/up/..")},
       "refusing archive entry \"e\": symbolic link to \"sub/up/sub/up/..\" leads out of the archive"},
      {"dangling link", {exe, symlink("lnk", "nothing")},
       "refusing archive entry \"lnk\": symbolic link to \"nothing\" points at nothing in the archive"},
      {"link below a file", {exe, symlink("lnk", "bin/korvane-desktop/x")},
       "refusing archive entry \"lnk\": symbolic link to \"bin/korvane-desktop/x\" points at nothing in the archive"},
      {"link loop", {exe, symlink("a", "b"), symlink("b", "a")},
       "refusing archive entry \"a\": symbolic link to \"b\" loops"},
      {"hard link up", {exe, hardlink("h", "../app/bin/korvane-desktop")},
       "refusing archive entry \"h\": hard link to \"../app/bin/korvane-desktop\": \"..\" in the path"},
      {"hard link absolute", {exe, hardlink("h", "/etc/passwd")},
       "refusing archive entry \"h\": hard link to \"/etc/passwd\": absolute path"},
      {"hard link to nothing", {exe, hardlink("h", "missing")},
       "refusing archive entry \"h\": hard link to \"missing\", which is not a file unpacked before"},
      {"hard link to a link", {exe, symlink("l", "bin/korvane-desktop"), hardlink("h", "l")},
       "refusing archive entry \"h\": hard link to \"l\", which is not a file unpacked before"},
      {"write through a link", {exe, dir("share"), symlink("s", "share"), file("s/evil", "x")},
       "refusing archive entry \"s/evil\": \"s\" is not a directory"},
      {"fifo", {exe, fifo("pipe")},
       "refusing archive entry \"pipe\": unsupported entry type (only files, directories and links)"},
      {"duplicate", {exe, exe}, "refusing archive entry \"bin/korvane-desktop\": a second entry of the same name"},
      {"no executable", {file("bin/other", "x")}, "the update archive holds no file \"bin/korvane-desktop\""},
  };
  auto before = world();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = framework::updater::install_archive(updtest::make_archive(c.entries), target_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(world(), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status("/tmp/kv-abs-escape")));
  }

  auto zip = updtest::make_archive({exe, file("../x", "escaped")}, updtest::Format::Zip);
  auto st = framework::updater::install_archive(zip, target_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "refusing archive entry \"../x\": \"..\" in the path");

  st = framework::updater::install_archive("this is not an archive", target_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("the update archive cannot be read: "));

  framework::updater::ExtractLimits limits;
  limits.max_entries = 2;
  st = framework::updater::install_archive(updtest::make_archive({exe, file("a", "1"), file("b", "2")}), target_, limits);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the update archive holds more than 2 entries");
  limits = {};
  limits.max_bytes = 100;
  st = framework::updater::install_archive(updtest::make_archive({exe, file("big", std::string(100, 'b'))}), target_, limits);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the update archive unpacks to more than 100 bytes");
  EXPECT_EQ(world(), before);
}

TEST_F(AppUpdateInstall, AFileTargetIsReplacedByTheArchivesOneFile) {
  fs::path image = base_ / "Korvane.AppImage";
  testsupport::write_file(image, "old image");
  InstallTarget t{InstallTarget::Kind::File, image, {}};

  auto before = world();
  auto st = framework::updater::install_archive(
      updtest::make_archive({file("Korvane.AppImage", "one"), file("second", "two")}), t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the update archive must hold exactly one file, not 2 entries");
  st = framework::updater::install_archive(updtest::make_archive({symlink("Korvane.AppImage", ".")}), t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the update archive must hold exactly one file; \"Korvane.AppImage\" is not one");
  EXPECT_EQ(world(), before);

  st = framework::updater::install_archive(updtest::make_archive({file("Korvane-1.2.0.AppImage", "new image", 0644)}), t);
  ASSERT_TRUE(st) << st.error().chain();
  EXPECT_EQ(testsupport::read_file(image), "new image");
  EXPECT_EQ(fs::status(image).permissions() & fs::perms::all, fs::perms(0755));
  auto after = world();
  after.erase("Korvane.AppImage");
  before.erase("Korvane.AppImage");
  EXPECT_EQ(after, before);
}

TEST_F(AppUpdateInstall, AMissingOrWrongTargetIsAnError) {
  InstallTarget missing{InstallTarget::Kind::Directory, base_ / "nope", {}};
  auto st = framework::updater::install_archive(updtest::make_archive({file("a", "1")}), missing);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("cannot find the installation"));
  InstallTarget file_as_dir{InstallTarget::Kind::Directory, app_ / "bin/korvane-desktop", {}};
  st = framework::updater::install_archive(updtest::make_archive({file("a", "1")}), file_as_dir);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("is not a directory"));
}

TEST_F(AppUpdateInstall, ALinkedInstallationIsReplacedWhereItReallyIs) {
  fs::create_directory_symlink("app", base_ / "current");
  InstallTarget t{InstallTarget::Kind::Directory, base_ / "current", "bin/korvane-desktop"};
  auto st = framework::updater::install_archive(
      updtest::make_archive({file("bin/korvane-desktop", "new", 0755), file(updtest::INSTALL_MARKER, updtest::marker_text())}), t);
  ASSERT_TRUE(st) << st.error().chain();
  EXPECT_TRUE(fs::is_symlink(base_ / "current"));
  EXPECT_EQ(testsupport::read_file(app_ / "bin/korvane-desktop"), "new");
}

// The installation is replaced only when it is provably the application's own: every
// refusal leaves the directory, and whatever else lives beside it, as it was.
TEST_F(AppUpdateInstall, OnlyTheApplicationsOwnDirectoryIsReplaced) {
  const auto archive = updtest::make_archive(updtest::installation_entries("1.2.0"));
  const std::string precise = "korvane-desktop-install 1\nbin/korvane-desktop\nshare/korvane-desktop\n";
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> arrange;
    std::string reason;  // after "\"{app}\" is not a directory of this application alone: "
    // Rows about the directory around the installation: the whole message, or none to
    // skip the row (this account cannot make that case).
    std::function<std::optional<std::string>(const fs::path&)> message = nullptr;
  };
  // Another account can rename entries beside the installation, so it could put a tree of
  // its own where the update is staged.
  auto renamable = [](std::string why) {
    return [why](const fs::path& a) -> std::optional<std::string> {
      return "cannot replace \"" + a.string() + "\": other users can rename what \"" + a.parent_path().string() +
             "\" holds (" + why + ")";
    };
  };
  const std::optional<gid_t> other_group = updtest::foreign_group();
  const bool root = ::geteuid() == 0;
  std::vector<Case> cases = {
      {"a shared prefix without a marker",
       [](const fs::path& a) {
         fs::remove(a / updtest::INSTALL_MARKER);
         testsupport::write_file(a / "bin/other-tool", "other program");
         testsupport::write_file(a / "share/other-tool/data.txt", "other data");
         testsupport::write_file(a / "lib/other/libfoo.so", "other library");
       },
       "it holds no \".korvane-desktop-install\" marker"},
      {"a marker that is a link",
       [](const fs::path& a) {
         testsupport::write_file(a.parent_path() / "planted", updtest::marker_text());
         fs::remove(a / updtest::INSTALL_MARKER);
         fs::create_symlink(a.parent_path() / "planted", a / updtest::INSTALL_MARKER);
       },
       "it holds no \".korvane-desktop-install\" marker"},
      {"a marker that is a directory",
       [](const fs::path& a) {
         fs::remove(a / updtest::INSTALL_MARKER);
         fs::create_directory(a / updtest::INSTALL_MARKER);
       },
       "it holds no \".korvane-desktop-install\" marker"},
      {"another program's marker",
       [](const fs::path& a) { testsupport::write_file(a / updtest::INSTALL_MARKER, "other-install 1\nbin\n"); },
       "its .korvane-desktop-install is not valid: the first line is not \"korvane-desktop-install 1\""},
      {"a marker naming a path outside",
       [](const fs::path& a) {
         testsupport::write_file(a / updtest::INSTALL_MARKER, "korvane-desktop-install 1\nbin\n../neighbour\n");
       },
       "its .korvane-desktop-install is not valid: \"../neighbour\" is not an entry inside the directory"},
      {"a marker without the executable",
       [](const fs::path& a) { testsupport::write_file(a / updtest::INSTALL_MARKER, updtest::marker_text({"share"})); },
       "its .korvane-desktop-install does not name \"bin/korvane-desktop\""},
      {"another program's file in bin",
       [&](const fs::path& a) {
         testsupport::write_file(a / updtest::INSTALL_MARKER, precise);
         testsupport::write_file(a / "bin/other-tool", "other program");
       },
       "\"bin/other-tool\" was not put there by its install"},
      {"another program's data in share",
       [&](const fs::path& a) {
         testsupport::write_file(a / updtest::INSTALL_MARKER, precise);
         testsupport::write_file(a / "share/other-tool/data.txt", "other data");
       },
       "\"share/other-tool\" was not put there by its install"},
      {"a link where the marker names a directory on the way",
       [&](const fs::path& a) {
         testsupport::write_file(a / updtest::INSTALL_MARKER, precise);
         fs::create_directory(a.parent_path() / "elsewhere");
         fs::rename(a / "share", a.parent_path() / "elsewhere/share");
         fs::create_directory_symlink(a.parent_path() / "elsewhere/share", a / "share");
       },
       "\"share\" was not put there by its install"},
      {"a foreign top-level entry",
       [](const fs::path& a) { testsupport::write_file(a / "lib/other/libfoo.so", "other library"); },
       "\"lib\" was not put there by its install"},
      {"a parent that everyone may write", [](const fs::path& a) { fs::permissions(a.parent_path(), fs::perms(0777)); },
       "", renamable("writable by all, without the sticky bit")},
      {"a parent that another group may write",
       [&](const fs::path& a) {
         if (!other_group) return;
         ASSERT_EQ(::chown(a.parent_path().c_str(), static_cast<uid_t>(-1), *other_group), 0);
         fs::permissions(a.parent_path(), fs::perms(0775));
       },
       "",
       [&](const fs::path& a) -> std::optional<std::string> {
         if (!other_group) return std::nullopt;
         return renamable("writable by group " + std::to_string(*other_group) + ", without the sticky bit")(a);
       }},
      {"a parent of another user",
       [&](const fs::path& a) {
         if (root) {
           ASSERT_EQ(::chown(a.parent_path().c_str(), 65534, static_cast<gid_t>(-1)), 0);
         }
       },
       "",
       [&](const fs::path& a) -> std::optional<std::string> {
         if (!root) return std::nullopt;
         return renamable("it belongs to uid 65534")(a);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path app = base_ / ("case" + std::to_string(n++)) / "app";
    updtest::write_installation(app, "1.1.3");
    c.arrange(app);
    InstallTarget t{InstallTarget::Kind::Directory, app, "bin/korvane-desktop", {"api", "version"}};
    const auto before = world();
    std::string expected = "\"" + app.string() + "\" is not a directory of this application alone: " + c.reason;
    if (c.message) {
      auto message = c.message(app);
      if (!message) {
        std::printf("skipped %s: this account cannot make that case\n", c.what.c_str());
        continue;
      }
      expected = *message;
    }
    auto checked = framework::updater::check_install_target(t);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), expected);
    auto st = framework::updater::install_archive(archive, t);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), expected);
    EXPECT_EQ(world(), before);
  }
  // The application's own directory passes; so does a marker naming only what is there.
  updtest::write_installation(base_ / "own/app", "1.1.3");
  EXPECT_TRUE(framework::updater::check_install_target({InstallTarget::Kind::Directory, base_ / "own/app", "bin/korvane-desktop"}));
  testsupport::write_file(base_ / "own/app" / updtest::INSTALL_MARKER,
                          "korvane-desktop-install 1\n# ours\n\nbin/korvane-desktop\nshare/korvane-desktop\nshare/icons\n");
  EXPECT_TRUE(framework::updater::check_install_target({InstallTarget::Kind::Directory, base_ / "own/app", "bin/korvane-desktop"}));
  // Beside it, others may not rename what is not theirs (the sticky bit), and our own
  // primary group may write (a umask of 002 with a group of one's own).
  for (mode_t mode : {01777, 01775, 0775}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chown((base_ / "own").c_str(), static_cast<uid_t>(-1), ::getegid()), 0);
    fs::permissions(base_ / "own", fs::perms(mode));
    auto st = framework::updater::check_install_target({InstallTarget::Kind::Directory, base_ / "own/app", "bin/korvane-desktop"});
    EXPECT_TRUE(st) << st.error().chain();
  }
  if (other_group) {
    ASSERT_EQ(::chown((base_ / "own").c_str(), static_cast<uid_t>(-1), *other_group), 0);
    fs::permissions(base_ / "own", fs::perms(01775));
    EXPECT_TRUE(framework::updater::check_install_target({InstallTarget::Kind::Directory, base_ / "own/app", "bin/korvane-desktop"}));
  }
  // The same holds for a file target (an AppImage).
  const fs::path images = base_ / "images";
  testsupport::write_file(images / "Korvane.AppImage", "image");
  fs::permissions(images, fs::perms(0777));
  auto st = framework::updater::check_install_target({InstallTarget::Kind::File, images / "Korvane.AppImage", {}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), renamable("writable by all, without the sticky bit")(images / "Korvane.AppImage"));
}

// Before the swap the staged tree must be a whole installation whose executable runs;
// nothing of a refused update stays behind.
TEST_F(AppUpdateInstall, StagedTreesThatCannotRunAreNeverSwappedIn) {
  target_.check_args = {"api", "version"};
  target_.check_timeout = std::chrono::milliseconds(500);
  auto with_exe = [](std::string script, int mode) {
    auto entries = updtest::installation_entries("1.2.0");
    entries[0] = file("bin/korvane-desktop", std::move(script), mode);
    return entries;
  };
  struct Case {
    std::string what;
    std::vector<updtest::Entry> entries;
    std::vector<std::string> error_parts;
  };
  std::vector<Case> cases = {
      {"no execute bit", with_exe(updtest::executable("1.2.0"), 0644),
       {"the update archive's \"bin/korvane-desktop\" is not executable"}},
      {"fails", with_exe("#!/bin/sh\necho 'missing library' >&2\nexit 3\n", 0755),
       {"the new version does not run: \"", "/.app.update-", "/bin/korvane-desktop\" api version: exit status: 3: missing library"}},
      {"not a program", with_exe("\x7f" "ELF garbage", 0755), {"the new version does not run: \"", "Exec format error"}},
      {"hangs", with_exe("#!/bin/sh\nexec sleep 30\n", 0755),
       {"the new version does not run: \"", "api version: timed out after"}},
      {"no marker", {file("bin/korvane-desktop", updtest::executable("1.2.0"), 0755)},
       {"the update archive is not a whole installation: it holds no \".korvane-desktop-install\" marker"}},
      {"an entry its marker does not name",
       {file("bin/korvane-desktop", updtest::executable("1.2.0"), 0755),
        file(updtest::INSTALL_MARKER, "korvane-desktop-install 1\nbin/korvane-desktop\n"), file("lib/extra.so", "x")},
       {"the update archive is not a whole installation: \"lib\" was not put there by its install"}},
  };
  const auto before = world();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = framework::updater::install_archive(updtest::make_archive(c.entries), target_);
    ASSERT_FALSE(st);
    for (const auto& part : c.error_parts) EXPECT_THAT(st.error().message(), HasSubstr(part));
    EXPECT_EQ(world(), before);
  }
}

// The new executable runs twice: from the staging directory before the swap and from its
// place after it. When the second run fails, the previous installation is put back.
TEST_F(AppUpdateInstall, TheInstalledExecutableMustRunOrThePreviousTreeComesBack) {
  target_.check_args = {"api", "version"};
  const fs::path calls = base_.path().parent_path() / (base_.path().filename().string() + "-calls");
  struct RemoveCalls {
    fs::path p;
    ~RemoveCalls() { fs::remove(p); }
  } remove_calls{calls};
  auto entries = updtest::installation_entries("1.2.0");
  entries[0] = file("bin/korvane-desktop", "#!/bin/sh\necho \"$0 $*\" >> '" + calls.string() + "'\n", 0755);
  auto st = framework::updater::install_archive(updtest::make_archive(entries), target_);
  ASSERT_TRUE(st) << st.error().chain();
  std::string log = testsupport::read_file(calls);
  EXPECT_THAT(log, ::testing::MatchesRegex(".*/\\.app\\.update-[0-9]+-[0-9]+/bin/korvane-desktop api version\n" +
                                           app_.string() + "/bin/korvane-desktop api version\n"));

  // Runs from the staging directory only.
  updtest::write_installation(app_, "1.1.3");
  const auto before = world();
  st = framework::updater::install_archive(updtest::make_archive(fails_from_its_place()), target_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the new version does not run: \"" + app_.string() +
                                      "/bin/korvane-desktop\" api version: exit status: 1: no display");
  EXPECT_EQ(world(), before);
}

TEST_F(AppUpdateInstall, ThePreviousInstallationIsKeptUntilTheRelaunch) {
  const auto before = world();
  auto staged = framework::updater::stage_archive(updtest::make_archive(updtest::installation_entries("1.2.0")), target_);
  ASSERT_TRUE(staged) << staged.error().chain();
  EXPECT_EQ(world_but_staging(), before) << "the staged tree lies beside, the installation is untouched";
  EXPECT_TRUE(fs::exists(staged->staging() / "bin/korvane-desktop"));
  ASSERT_TRUE(framework::updater::commit_staged(*staged, true));
  EXPECT_EQ(testsupport::read_file(app_ / "share/korvane-desktop/python/marker"), "1.2.0");
  auto names = beside();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_THAT(names[0], ::testing::MatchesRegex("\\.app\\.old-[0-9]+-[0-9]+"));
  // Named after this process, but kept for the relaunch: not a leftover.
  EXPECT_TRUE(framework::updater::find_leftovers(target_, true).empty());

  // The relaunch failed: the previous tree is back, nothing else remains.
  EXPECT_TRUE(framework::updater::restore_previous_installation());
  EXPECT_EQ(world(), before);
  EXPECT_FALSE(framework::updater::restore_previous_installation());

  // An AppImage-like file is kept and put back the same way.
  const fs::path image = base_ / "Korvane.AppImage";
  testsupport::write_file(image, "#!/bin/sh\nexit 0\n");
  fs::permissions(image, fs::perms(0755));
  InstallTarget file_target{InstallTarget::Kind::File, image, {}, {"api", "version"}};
  auto staged_file = framework::updater::stage_archive(updtest::make_archive({file("K.AppImage", "#!/bin/sh\n# new\n")}), file_target);
  ASSERT_TRUE(staged_file) << staged_file.error().chain();
  ASSERT_TRUE(framework::updater::commit_staged(*staged_file, true));
  EXPECT_EQ(testsupport::read_file(image), "#!/bin/sh\n# new\n");
  EXPECT_TRUE(framework::updater::restore_previous_installation());
  EXPECT_EQ(testsupport::read_file(image), "#!/bin/sh\nexit 0\n");
  EXPECT_THAT(beside(), ::testing::ElementsAre("Korvane.AppImage", "app"));
}

// What interrupted updates leave beside the installation goes once its process is dead,
// never while it lives.
TEST_F(AppUpdateInstall, LeftoversOfDeadProcessesAreRemoved) {
  pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string own = std::to_string(::getpid());
  const std::string live = std::to_string(::getppid());
  const std::vector<std::string> removable = {".app.update-" + std::to_string(dead) + "-0",
                                              ".app.old-" + std::to_string(dead) + "-1"};
  const std::vector<std::string> kept = {".app.update-" + live + "-2", ".app.old-" + live + "-3",
                                         ".other.update-" + std::to_string(dead) + "-4", ".app.update-x-5",
                                         ".app.update-" + std::to_string(dead) + "-", "app.update-" + std::to_string(dead) + "-6"};
  for (const auto& name : removable) testsupport::write_file(base_ / name / "bin/korvane-desktop", "half unpacked");
  for (const auto& name : kept) testsupport::write_file(base_ / name / "x", "someone's");
  testsupport::write_file(base_ / (".app.old-" + std::to_string(dead) + "-7"), "a previous AppImage");
  testsupport::write_file(base_ / (".app.update-" + own + "-8") / "x", "this process's");

  framework::updater::remove_leftovers(target_, false);
  for (const auto& name : removable) EXPECT_FALSE(fs::exists(base_ / name)) << name;
  EXPECT_FALSE(fs::exists(base_ / (".app.old-" + std::to_string(dead) + "-7")));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(base_ / name)) << name;
  EXPECT_TRUE(fs::exists(base_ / (".app.update-" + own + "-8")));
  // At start, this process's own name is an earlier image's.
  framework::updater::remove_leftovers(target_, true);
  EXPECT_FALSE(fs::exists(base_ / (".app.update-" + own + "-8")));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(base_ / name)) << name;

  // An install clears them too before it unpacks.
  for (const auto& name : removable) testsupport::write_file(base_ / name / "bin/korvane-desktop", "half unpacked");
  auto st = framework::updater::install_archive(updtest::make_archive(updtest::installation_entries("1.2.0")), target_);
  ASSERT_TRUE(st) << st.error().chain();
  for (const auto& name : removable) EXPECT_FALSE(fs::exists(base_ / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(base_ / name)) << name;
}

// A dead process's leftovers go only while the installation is whole: while it is
// missing, or lacks its marker or its executable, a leftover tree may be the only
// installation there is, so each is kept, and said.
TEST_F(AppUpdateInstall, LeftoversAreKeptWhileTheInstallationIsNotWhole) {
  pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::vector<std::string> leftovers = {".app.old-" + std::to_string(dead) + "-0",
                                              ".app.update-" + std::to_string(dead) + "-1"};
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string why;  // why the installation is not whole; empty: it is, and the leftovers go
  };
  const std::vector<Case> cases = {
      {"missing", [&] { fs::remove_all(app_); }, "No such file or directory (os error 2)"},
      {"without its marker", [&] { fs::remove(app_ / updtest::INSTALL_MARKER); },
       "it holds no \".korvane-desktop-install\" marker"},
      {"without its executable", [&] { fs::remove(app_ / "bin/korvane-desktop"); },
       "it holds no file \"bin/korvane-desktop\""},
      {"a file in its place",
       [&] {
         fs::remove_all(app_);
         testsupport::write_file(app_, "not a tree");
       },
       "it is not a directory"},
      {"whole", [] {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& name : beside()) fs::remove_all(base_ / name);
    updtest::write_installation(app_, "1.1.3");
    for (const auto& name : leftovers) updtest::write_installation(base_ / name, "1.2.0");
    c.arrange();
    logging::testing::Capture log;
    framework::updater::remove_leftovers(target_, true);
    for (const auto& name : leftovers) {
      EXPECT_EQ(fs::exists(base_ / name), !c.why.empty()) << name;
      if (c.why.empty()) continue;
      EXPECT_TRUE(log.contains(logging::Level::Warn, "Kept \"" + (base_ / name).string() +
                                                         "\", left by an interrupted update: \"" + app_.string() +
                                                         "\" is not a whole installation (" + c.why +
                                                         "), so it may be the only one"))
          << name;
    }
  }
}

// The swap goes through descriptors: an installation replaced after the checks (a link or
// another directory planted in its place) is not swapped out.
TEST_F(AppUpdateInstall, AnInstallationReplacedAfterTheChecksIsLeftAlone) {
  auto staged = framework::updater::stage_archive(updtest::make_archive(updtest::installation_entries("1.2.0")), target_);
  ASSERT_TRUE(staged) << staged.error().chain();
  fs::rename(app_, base_ / "moved");
  fs::create_directory_symlink(base_ / "moved", app_);
  const auto before = world_but_staging();
  auto st = framework::updater::commit_staged(*staged);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the installation \"" + app_.string() + "\" changed while the update was prepared");
  EXPECT_EQ(world_but_staging(), before);
  EXPECT_TRUE(fs::is_symlink(app_));
  const fs::path staging = staged->staging();
  { framework::updater::StagedInstall dropped = std::move(*staged); }
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(world(), before);
}

// Someone who can rename entries beside the installation may put a tree of their own at
// the staging name while the update waits (the backend's stop comes between the unpack
// and the swap), or in the moment between the last check and the swap. Neither is ever
// installed nor run, nor removed as if it were ours; the installation stays as it was.
TEST_F(AppUpdateInstall, AStagingDirectoryReplacedBeforeTheSwapIsNeverInstalled) {
  const fs::path ran = base_.path().parent_path() / (base_.path().filename().string() + "-impostor-ran");
  struct RemoveRan {
    fs::path p;
    ~RemoveRan() { fs::remove(p); }
  } remove_ran{ran};
  const std::string impostor_exe = "#!/bin/sh\necho \"$0\" >> '" + ran.string() + "'\n";
  const fs::path image = base_ / "Korvane.AppImage";
  testsupport::write_file(image, "#!/bin/sh\n# old image\n");
  fs::permissions(image, fs::perms(0755));
  InstallTarget image_target{InstallTarget::Kind::File, image, {}, {"api", "version"}};
  target_.check_args = {"api", "version"};

  struct Case {
    std::string what;
    bool file;          // an AppImage-like file target, else the installation directory
    bool at_the_swap;   // replaced right before the swap, else while the update waits
    bool installed;     // the update that was checked goes in all the same
  };
  const std::vector<Case> cases = {
      {"directory, while the update waits", false, false, false},
      {"directory, at the swap", false, true, false},
      {"file, while the update waits", true, false, false},
      // The file is moved in through the staging directory's descriptor: the name no
      // longer matters once the last check has passed.
      {"file, at the swap", true, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const InstallTarget& target = c.file ? image_target : target_;
    const fs::path installed = c.file ? image : app_;
    const std::string new_image = "#!/bin/sh\n# new image " + std::to_string(n) + "\n";
    auto archive = c.file ? updtest::make_archive({file("K.AppImage", new_image, 0755)})
                          : updtest::make_archive(updtest::installation_entries("1.2.0"));
    auto staged = framework::updater::stage_archive(archive, target);
    ASSERT_TRUE(staged) << staged.error().chain();
    const fs::path staging = staged->staging();
    auto replace_staging = [&] {
      fs::rename(staging, base_ / ("moved-away-" + std::to_string(n)));
      if (c.file) {
        testsupport::write_file(staging / "K.AppImage", impostor_exe);
        fs::permissions(staging / "K.AppImage", fs::perms(0755));
      } else {
        updtest::write_installation(staging, "6.6.6");
        testsupport::write_file(staging / "bin/korvane-desktop", impostor_exe);
      }
    };
    auto state_of_installed = [&]() -> std::map<std::string, std::string> {
      if (c.file) return {{"", testsupport::read_file(image)}};
      return updtest::snapshot(app_);
    };
    const auto before = state_of_installed();
    framework::updater::InstallHooks hooks;
    if (c.at_the_swap) {
      hooks.before_swap = replace_staging;
    } else {
      replace_staging();
    }
    auto st = framework::updater::commit_staged(*staged, false, hooks);
    const auto after = state_of_installed();
    { framework::updater::StagedInstall dropped = std::move(*staged); }
    ++n;

    EXPECT_FALSE(fs::exists(ran)) << "the impostor ran: " << testsupport::read_file(ran);
    if (c.installed) {
      ASSERT_TRUE(st) << st.error().chain();
      EXPECT_EQ(testsupport::read_file(installed), new_image);
      continue;
    }
    ASSERT_FALSE(st) << "the impostor was installed";
    EXPECT_EQ(st.error().message(),
              "the staging directory \"" + staging.string() + "\" was replaced before the update was put in place");
    EXPECT_EQ(after, before);
    // Not ours: left where it was put.
    EXPECT_TRUE(fs::exists(staging / (c.file ? "K.AppImage" : "bin/korvane-desktop")));
  }
}

// A filesystem that cannot exchange two entries at once answers renameat2's
// RENAME_EXCHANGE with EINVAL (strace gives that answer): the swap then moves the
// installation aside and the update in, one rename after the other, and says so at DEBUG
// once. The update is in place and nothing is left beside it; when the new version does
// not run from its place, or the relaunch fails, the previous installation comes back the
// same way. One helper process a scenario.
TEST_F(AppUpdateInstall, WithoutAnAtomicExchangeTheSwapRenamesOneAfterTheOther) {
  if (auto why = testsupport::strace_unusable()) GTEST_SKIP() << *why;
  const std::string fallback_note = "DEBUG The filesystem of \"" + base_.path().string() +
                                    "\" cannot exchange two entries at once (Invalid argument (os error 22)); "
                                    "renaming one after the other";
  struct Scenario {
    std::string what;
    std::vector<updtest::Entry> update;
    std::string mode;
    // Which renameat2 calls of the helper are refused: the exchanges.
    std::string refused;
    std::string outcome;  // the helper's last line
    std::string installed_version;
  };
  const std::vector<Scenario> scenarios = {
      {"the update goes in", updtest::installation_entries("1.2.0"), "install", "1+", "installed", "1.2.0"},
      {"the new version does not run from its place", fails_from_its_place(), "install", "1+",
       "failed: the new version does not run: \"" + app_.string() + "/bin/korvane-desktop\" api version: "
       "exit status: 1: no display",
       "1.1.3"},
      // The swap exchanges; putting the previous installation back cannot.
      {"the relaunch failed", updtest::installation_entries("1.2.0"), "keep-restore", "2", "restored", "1.1.3"},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.what);
    updtest::write_installation(app_, "1.1.3");
    const auto before = world();
    auto run = run_swap_helper({"-e", "inject=renameat2:error=EINVAL:when=" + s.refused}, s.update, s.mode);
    const auto& r = run.result;
    ASSERT_THAT(r.out, ::testing::StartsWith("started\n")) << r.err;
    if (auto why = renames_not_counted(run)) GTEST_SKIP() << *why;
    EXPECT_THAT(run.trace, HasSubstr("RENAME_EXCHANGE) = -1 EINVAL (Invalid argument) (INJECTED)")) << run.trace;

    EXPECT_THAT(r.out, ::testing::EndsWith("\nnext staging: ok\n" + s.outcome + "\n")) << r.out << r.err;
    EXPECT_EQ(r.exit_code, s.outcome == "installed" || s.outcome == "restored" ? 0 : 1) << r.out << r.err;
    EXPECT_EQ(testsupport::count_of(r.out, fallback_note), 1u) << r.out;
    EXPECT_EQ(testsupport::read_file(app_ / "share/korvane-desktop/python/marker"), s.installed_version);
    if (s.installed_version == "1.1.3") {
      EXPECT_EQ(world(), before);
    }
    // The old tree, the staging directory and the one moved aside are all gone.
    EXPECT_THAT(beside(), ::testing::ElementsAre("app"));
  }
}

// Where the filesystem cannot exchange two entries, the swap, putting the previous
// installation back after a failed check, and the restore after a failed relaunch each
// rename twice. When strace refuses the second rename, the first is undone: the
// installation's name holds a whole tree, which the next staging finds, and the other tree
// stays beside it. When the undo is refused as well, nothing more is removed and the log
// says where each tree is; a later clean-up keeps both. An exchange refused for another
// reason is reported as it is, with no rename after it, and a restore whose kept tree is
// gone leaves the installation as it is. One helper process a scenario.
TEST_F(AppUpdateInstall, ARenameThatFailsNeverLeavesTheInstallationEmpty) {
  if (auto why = testsupport::strace_unusable()) GTEST_SKIP() << *why;
  const std::string no_exchange = "inject=renameat2:error=EINVAL";
  auto refuse_rename = [](const std::string& when) { return "inject=renameat:error=EIO:when=" + when; };
  const std::string eio = "Input/output error (os error 5)";
  const std::string enoent = "No such file or directory (os error 2)";
  const std::string not_back = "ERROR Could not put the previous installation back from \"{old}\": ";
  const std::string stays = "; \"{app}\" stays as it is";
  const std::string split = "ERROR Nothing is installed at \"{app}\" now: the previous installation is at \"{old}\" "
                            "and the new one at \"{update}\"; both are kept (" + eio + "; moving it back: " + eio + ")";
  const std::string cannot_swap =
      "failed: cannot put the new installation in place of \"" + app_.string() + "\": " + eio;
  const std::string does_not_run = "failed: the new version does not run: \"" + app_.string() +
                                   "/bin/korvane-desktop\" api version: exit status: 1: no display";
  struct Scenario {
    std::string what;
    std::string mode;
    bool runs_from_its_place;
    std::vector<std::string> inject;
    std::string outcome;
    std::string installed;  // the version at the installation's name; empty: nothing there
    std::string old_aside;  // the version kept as ".app.old-…"; empty: none
    std::string update_aside;  // the version at ".app.update-…"; empty: none
    std::string log;  // a line the helper logged; {app}, {old} and {update} stand for the paths
    std::optional<std::size_t> renames = std::nullopt;  // the helper's renameat calls
  };
  const std::vector<Scenario> scenarios = {
      {"the swap's second rename", "install", true, {no_exchange, refuse_rename("2")}, cannot_swap, "1.1.3", "", "", ""},
      {"the put-back's second rename", "install", false, {no_exchange, refuse_rename("4")}, does_not_run, "1.2.0",
       "1.1.3", "", not_back + eio + stays},
      {"the restore's second rename", "keep-restore", true, {no_exchange, refuse_rename("4")}, "failed: not restored",
       "1.2.0", "1.1.3", "", not_back + eio + stays},
      {"the restore with its kept tree gone", "keep-lose-restore", true, {}, "failed: not restored", "1.2.0", "", "",
       not_back + enoent + stays, 1},
      {"the restore with its kept tree gone, renaming", "keep-lose-restore", true, {no_exchange},
       "failed: not restored", "1.2.0", "", "", not_back + enoent + stays},
      {"the restore's exchange failing", "keep-restore", true, {"inject=renameat2:error=EIO:when=2"},
       "failed: not restored", "1.2.0", "1.1.3", "", not_back + eio + stays, 1},
      {"the swap's second rename and its undo", "install", true, {no_exchange, refuse_rename("2..3")}, cannot_swap, "",
       "1.1.3", "1.2.0", split},
      {"the put-back's second rename and its undo", "install", false, {no_exchange, refuse_rename("4..5")},
       does_not_run, "", "1.1.3", "1.2.0", split},
      {"the restore's second rename and its undo", "keep-restore", true, {no_exchange, refuse_rename("4..5")},
       "failed: not restored", "", "1.1.3", "1.2.0", split},
  };
  const auto version_in = [](const fs::path& tree) {
    return testsupport::read_file(tree / "share/korvane-desktop/python/marker");
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.what);
    for (const auto& name : beside()) fs::remove_all(base_ / name);
    updtest::write_installation(app_, "1.1.3");
    std::vector<std::string> strace_args;
    for (const auto& inject : s.inject) strace_args.insert(strace_args.end(), {"-e", inject});
    auto run = run_swap_helper(strace_args, s.runs_from_its_place ? updtest::installation_entries("1.2.0")
                                                                  : fails_from_its_place(),
                               s.mode);
    const auto& r = run.result;
    ASSERT_THAT(r.out, ::testing::StartsWith("started\n")) << r.err;
    if (auto why = renames_not_counted(run)) GTEST_SKIP() << *why;
    EXPECT_THAT(r.out, ::testing::EndsWith("\n" + s.outcome + "\n")) << r.out << r.err;

    // Whatever failed, the installation's name holds a whole tree, or (the undo refused)
    // both trees are where the log says.
    std::optional<fs::path> old_tree, update_tree;
    for (const auto& name : beside()) {
      if (name.rfind(".app.old-", 0) == 0) old_tree = base_ / name;
      if (name.rfind(".app.update-", 0) == 0) update_tree = base_ / name;
    }
    if (s.installed.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(app_)));
    } else {
      EXPECT_EQ(version_in(app_), s.installed);
      EXPECT_TRUE(fs::is_regular_file(app_ / "bin/korvane-desktop"));
      EXPECT_TRUE(fs::is_regular_file(app_ / updtest::INSTALL_MARKER));
      EXPECT_THAT(r.out, HasSubstr("\nnext staging: ok\n"));
    }
    EXPECT_EQ(old_tree ? version_in(*old_tree) : "", s.old_aside);
    EXPECT_EQ(update_tree ? version_in(*update_tree) : "", s.update_aside);
    if (!s.log.empty()) {
      std::string line = s.log;
      auto put = [&](const std::string& key, const std::string& value) {
        for (auto at = line.find(key); at != std::string::npos; at = line.find(key)) line.replace(at, key.size(), value);
      };
      put("{app}", app_.string());
      put("{update}", update_tree ? update_tree->string() : "(none)");
      if (old_tree) put("{old}", old_tree->string());
      // A kept tree that is gone: its name, whatever it was.
      const auto at = line.find("{old}");
      if (at == std::string::npos) {
        EXPECT_THAT(r.out, HasSubstr("\n" + line + "\n"));
      } else {
        const std::string kept = regex_escape(base_.path().string()) + "/\\.app\\.old-[0-9]+-[0-9]+";
        EXPECT_THAT(r.out, ::testing::ContainsRegex("\n" + regex_escape(line.substr(0, at)) + kept +
                                                    regex_escape(line.substr(at + 5)) + "\n"));
      }
    }
    if (s.renames) {
      EXPECT_EQ(testsupport::count_of(run.trace, " renameat("), *s.renames) << run.trace;
    }

    if (s.installed.empty()) {
      // The next staging finds no installation; the clean-up of what the helper left keeps
      // both trees, since either may be the only one.
      EXPECT_THAT(r.out, HasSubstr("\nnext staging: failed: cannot find the installation \"" + app_.string()));
      logging::testing::Capture log;
      framework::updater::remove_leftovers(target_, false);
      for (const auto& [tree, version] : {std::pair{old_tree, s.old_aside}, std::pair{update_tree, s.update_aside}}) {
        if (!tree) continue;  // said above
        EXPECT_EQ(version_in(*tree), version);
        EXPECT_TRUE(log.contains(logging::Level::Warn,
                                 "Kept \"" + tree->string() + "\", left by an interrupted update: \"" + app_.string() +
                                     "\" is not a whole installation (" + enoent + "), so it may be the only one"))
            << *tree;
      }
    }
  }
}

TEST(AppUpdateInstallTarget, TheDefaultIsTheApplicationsOwnDirectory) {
  framework::ProcessInfo p;
  p.executable = "/opt/korvane/bin/korvane-desktop";
  p.binary_dir = "/opt/korvane/bin";
  auto t = framework::updater::default_install_target(p, "../share/korvane-desktop", "/home/u");
  ASSERT_TRUE(t) << t.error().chain();
  EXPECT_EQ(t->kind, InstallTarget::Kind::Directory);
  EXPECT_EQ(t->path, "/opt/korvane");
  EXPECT_EQ(t->required_file, "bin/korvane-desktop");
  EXPECT_EQ(t->check_args, (std::vector<std::string>{"api", "version"}));

  // Resources beside the executable: the executable's own directory.
  t = framework::updater::default_install_target(p, "resources", "/home/u");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/opt/korvane/bin");
  EXPECT_EQ(t->required_file, "korvane-desktop");

  // An AppImage: the image file itself.
  framework::ProcessInfo ai = p;
  ai.executable = "/home/u/Apps/Korvane.AppImage";
  ai.appimage = "/home/u/Apps/Korvane.AppImage";
  t = framework::updater::default_install_target(ai, "../share/korvane-desktop", "/home/u");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, InstallTarget::Kind::File);
  EXPECT_EQ(t->path, "/home/u/Apps/Korvane.AppImage");

  // Directories shared with other programs are never replaced.
  for (const char* bin : {"/usr/bin", "/usr/local/bin", "/home/u/bin", "/home/u/.local/bin", "/bin", "/opt/bin"}) {
    framework::ProcessInfo q;
    q.binary_dir = bin;
    q.executable = std::string(bin) + "/korvane-desktop";
    auto r = framework::updater::default_install_target(q, "../share/korvane-desktop", "/home/u");
    ASSERT_FALSE(r) << bin;
    EXPECT_THAT(r.error().message(), HasSubstr("is not a directory of this application alone")) << bin;
  }
  framework::ProcessInfo unknown;
  unknown.error = util::Error("no /proc");
  EXPECT_FALSE(framework::updater::default_install_target(unknown, "../share/korvane-desktop", "/home/u"));
}

}  // namespace
