/*
 * Tests when an installed application may replace itself: the decision rests on the bundle marker
 * in the executable and, for package installations, on a PATH search for the package tool. The
 * first two tests mostly pass the marker in directly. The last one copies the running test binary,
 * patches the marker's value in the copy and runs it, so that the probe test there prints which
 * kind it sees. An environment variable switches the probe on.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app_update/app_update.h"
#include "framework/updater/bundle.h"
#include "platform/env_path/env_path.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using framework::updater::BundleType;

TEST(AppUpdateBlocked, OnlyAPackageInstallationWithoutItsToolIsBlocked) {
  struct Case {
    BundleType marker;
    bool tool_on_path;
    std::optional<std::string_view> blocked;
  };
  std::vector<Case> cases = {
      {BundleType::Deb, false, "dpkg"},           {BundleType::Deb, true, std::nullopt},
      {BundleType::Rpm, false, "rpm"},            {BundleType::Rpm, true, std::nullopt},
      {BundleType::AppImage, false, std::nullopt}, {BundleType::Unknown, false, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::string> searched;
    auto on_path = [&](std::string_view tool) {
      searched.emplace_back(tool);
      return c.tool_on_path;
    };
    EXPECT_EQ(app_update::self_update_blocked(c.marker, on_path), c.blocked);
    // Only a package installation searches PATH, and only for its own tool.
    std::vector<std::string> expected;
    // Stays empty for AppImage and Unknown, which proves that on_path is not called for them at
    // all.
    if (c.marker == BundleType::Deb) expected = {"dpkg"};
    if (c.marker == BundleType::Rpm) expected = {"rpm"};
    EXPECT_EQ(searched, expected);
  }
  // This build is not packaged.
  EXPECT_EQ(framework::updater::bundle_marker_value(), "unpatched");
  EXPECT_EQ(app_update::self_update_blocked(), std::nullopt);
}

TEST(AppUpdateBlocked, TheToolIsLookedForOnPath) {
  testsupport::TempDir d("kvpa");
  testsupport::write_file(d / "bin/dpkg", "#!/bin/sh\n");
  fs::permissions(d / "bin/dpkg", fs::perms(0755));
  testsupport::write_file(d / "bin/rpm", "not executable");
  // PATH holds only this directory, so a dpkg or rpm of the host cannot change the outcome.
  testsupport::ScopedEnv path("PATH", (d / "bin").string());
  EXPECT_EQ(app_update::self_update_blocked(BundleType::Deb, platform::env_path::executable_on_path), std::nullopt);
  EXPECT_EQ(app_update::self_update_blocked(BundleType::Rpm, platform::env_path::executable_on_path), "rpm");
}

// Run in a patched copy of this test binary (see below): prints the marker's kind.
TEST(AppUpdateBundleProbe, PrintKind) {
  if (!std::getenv("KORVANE_TEST_PRINT_BUNDLE")) GTEST_SKIP() << "only run by AppUpdateBundle.PackagerPatchIsSeen";
  auto name = framework::updater::bundle_type_name(framework::updater::bundle_type());
  std::cout << "bundle=" << (name ? *name : "none") << "\n";
}

TEST(AppUpdateBundle, PackagerPatchIsSeen) {
  // The marker stands once in the executable; a packager overwrites its value in place.
  std::string self = testsupport::read_file("/proc/self/exe");
  // Joined at run time so that the test adds no literal of the whole field, which would break the
  // uniqueness check below.
  std::string field = std::string(framework::updater::BUNDLE_MARKER_PREFIX) + "unpatched";
  auto at = self.find(field);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(self.find(field, at + 1), std::string::npos);

  self.clear();
  self.shrink_to_fit();

  testsupport::TempDir d("kvbu");
  for (const char* kind : {"deb", "rpm"}) {
    fs::path copy = d / (std::string("tests-") + kind);
    fs::copy_file("/proc/self/exe", copy);
    // The whole field is written, padded with zero bytes: writing only deb over unpatched would
    // leave debatched.
    std::string value(framework::updater::BUNDLE_MARKER_VALUE_BYTES, '\0');
    value.replace(0, std::strlen(kind), kind);
    // Must be closed again before the copy runs, because Linux refuses to execute a file that is
    // open for writing.
    int fd = ::open(copy.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto offset = static_cast<off_t>(at + framework::updater::BUNDLE_MARKER_PREFIX.size());
    ASSERT_EQ(::pwrite(fd, value.data(), value.size(), offset), static_cast<ssize_t>(value.size()));
    ::close(fd);
    fs::permissions(copy, fs::perms(0755));
    testsupport::ProcessOptions o;
    o.env = testsupport::current_env();
    (*o.env)["KORVANE_TEST_PRINT_BUNDLE"] = "1";
    // The filter keeps the copy from running this test again. A skipped probe would also exit with
    // 0, so the output is checked too.
    auto r = testsupport::run_process({copy.string(), "--gtest_filter=AppUpdateBundleProbe.PrintKind"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, ::testing::HasSubstr(std::string("bundle=") + kind));
  }
}

}  // namespace
