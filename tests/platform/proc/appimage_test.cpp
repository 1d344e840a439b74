// Which AppImage this process runs from: $APPIMAGE only counts when the executable lies
// inside that AppImage's mount.
#include "platform/proc/appimage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "logging/log.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Builds a mount directory and two image files in a temporary directory, then passes the variables
// and the executable path as arguments, so the test's own environment plays no part.
TEST(RunningAppImage, OnlyTheImageWhoseMountHoldsTheExecutableCounts) {
  testsupport::TempDir base("kvai");
  const fs::path mount = base / ".mount_Korvane";
  const fs::path image = base / "Korvane.AppImage";
  const fs::path other = base / "Terminal.AppImage";
  testsupport::write_file(mount / "usr/bin/korvane-desktop", "x");
  testsupport::write_file(image, "image");
  testsupport::write_file(other, "another image");
  // A second name for the same mount: comparing the paths as plain text would not find the
  // executable beneath it.
  fs::create_directory_symlink(mount, base / "mount-link");
  const fs::path inside = mount / "usr/bin/korvane-desktop";
  const fs::path installed = "/opt/korvane-desktop/bin/korvane-desktop";

  // An empty `appimage` or `appdir` stands for an unset variable; an empty `expected` means that
  // no image counts.
  struct Case {
    std::string what;
    std::optional<std::string> appimage, appdir;
    fs::path self;
    std::optional<fs::path> expected;
  };
  // Only the first two rows yield an image. The root row matters because "/" is a prefix of every
  // absolute path, so containment alone would accept it.
  const std::vector<Case> cases = {
      {"ours", image.string(), mount.string(), inside, image},
      {"ours, mount named through a link", image.string(), (base / "mount-link").string(), inside, image},
      {"inherited from a terminal that runs from another AppImage", other.string(), (base / "elsewhere").string(),
       installed, std::nullopt},
      {"inherited together with that AppImage's mount", other.string(), mount.string(), installed, std::nullopt},
      {"no mount", image.string(), std::nullopt, inside, std::nullopt},
      {"a relative image", "Korvane.AppImage", mount.string(), inside, std::nullopt},
      {"an image that is not a file", mount.string(), mount.string(), inside, std::nullopt},
      {"the root as the mount", image.string(), "/", inside, std::nullopt},
      {"no variable", std::nullopt, mount.string(), inside, std::nullopt},
  };
  // Created before the loop so that it is in place for the messages logged by the calls.
  logging::testing::Capture cap;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A null pointer stands for an unset variable, as getenv returns it.
    auto got = platform::proc::running_appimage(c.appimage ? c.appimage->c_str() : nullptr,
                                                c.appdir ? c.appdir->c_str() : nullptr, c.self);
    EXPECT_EQ(got, c.expected);
  }
  // Only the fourth row combines these three paths, so the message must come from the refusal of
  // an executable outside an existing mount.
  EXPECT_TRUE(cap.contains(logging::Level::Debug,
                           "Ignoring APPIMAGE=\"" + other.string() + "\": this executable (\"" + installed.string() +
                               "\") does not run from its mount \"" + mount.string() + "\""));
}

}  // namespace
