#include "framework/updater/install.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app_update/support.h"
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

class AppUpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::write_file(app_ / "bin/korvane-desktop", "old executable");
    testsupport::write_file(app_ / "share/korvane-desktop/python/old.py", "old");
    fs::permissions(app_ / "bin/korvane-desktop", fs::perms(0755));
    target_.path = app_;
    target_.required_file = "bin/korvane-desktop";
  }

  // Everything under the temporary directory: the installation and whatever lies
  // beside it (staging leftovers, files that escaped).
  std::map<std::string, std::string> world() const { return updtest::snapshot(base_.path()); }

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
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(base_.path())) beside.push_back(e.path().filename().string());
    EXPECT_THAT(beside, ::testing::ElementsAre("app"));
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
  auto st = framework::updater::install_archive(updtest::make_archive({file("bin/korvane-desktop", "new")}), t);
  ASSERT_TRUE(st) << st.error().chain();
  EXPECT_TRUE(fs::is_symlink(base_ / "current"));
  EXPECT_EQ(testsupport::read_file(app_ / "bin/korvane-desktop"), "new");
}

TEST(AppUpdateInstallTarget, TheDefaultIsTheApplicationsOwnDirectory) {
  framework::ProcessInfo p;
  p.executable = "/opt/korvane/bin/korvane-desktop";
  p.binary_dir = "/opt/korvane/bin";
  auto t = framework::updater::default_install_target(p, "../share/korvane-desktop", nullptr, "/home/u");
  ASSERT_TRUE(t) << t.error().chain();
  EXPECT_EQ(t->kind, InstallTarget::Kind::Directory);
  EXPECT_EQ(t->path, "/opt/korvane");
  EXPECT_EQ(t->required_file, "bin/korvane-desktop");

  // Resources beside the executable: the executable's own directory.
  t = framework::updater::default_install_target(p, "resources", nullptr, "/home/u");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/opt/korvane/bin");
  EXPECT_EQ(t->required_file, "korvane-desktop");

  // An AppImage: the image file itself.
  framework::ProcessInfo ai = p;
  ai.executable = "/home/u/Apps/Korvane.AppImage";
  t = framework::updater::default_install_target(ai, "../share/korvane-desktop", "/home/u/Apps/Korvane.AppImage", "/home/u");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, InstallTarget::Kind::File);
  EXPECT_EQ(t->path, "/home/u/Apps/Korvane.AppImage");

  // Directories shared with other programs are never replaced.
  for (const char* bin : {"/usr/bin", "/usr/local/bin", "/home/u/bin", "/home/u/.local/bin", "/bin", "/opt/bin"}) {
    framework::ProcessInfo q;
    q.binary_dir = bin;
    q.executable = std::string(bin) + "/korvane-desktop";
    auto r = framework::updater::default_install_target(q, "../share/korvane-desktop", nullptr, "/home/u");
    ASSERT_FALSE(r) << bin;
    EXPECT_THAT(r.error().message(), HasSubstr("is not a directory of this application alone")) << bin;
  }
  framework::ProcessInfo unknown;
  unknown.error = util::Error("no /proc");
  EXPECT_FALSE(framework::updater::default_install_target(unknown, "../share/korvane-desktop", nullptr, "/home/u"));
}

}  // namespace
