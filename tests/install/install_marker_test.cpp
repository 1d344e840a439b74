// The install marker is read by two programs: the updater (which replaces a directory only
// when its marker says it is ours) and scripts/appdir.py (which installs into it). One
// table of cases, tests/install/marker_cases.json, holds for both.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/updater/install.h"
#include "json/reader.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using framework::updater::InstallTarget;

const fs::path kCases = fs::path(KORVANE_SOURCE_DIR) / "tests/install/marker_cases.json";

struct MarkerCase {
  std::string what;
  std::string marker;
  std::optional<std::vector<std::string>> entries;  // none: refused
};

std::vector<MarkerCase> marker_cases() {
  auto doc = json::parse(testsupport::read_file(kCases));
  if (!doc || !doc->is_array()) {
    ADD_FAILURE() << kCases << " is not a JSON array" << (doc ? "" : ": " + doc.error().chain());
    return {};
  }
  std::vector<MarkerCase> cases;
  for (const auto& row : doc->as_array()) {
    const auto& o = row.as_object();
    MarkerCase c{o.find("what")->as_string(), o.find("marker")->as_string(), std::nullopt};
    const auto* refused = o.find("refused");
    if (!refused || !refused->as_bool()) {
      c.entries.emplace();
      for (const auto& e : o.find("entries")->as_array()) c.entries->push_back(e.as_string());
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// The updater's parser, and its check of a directory that holds the marker.
TEST(InstallMarker, TheSharedCasesHoldForTheUpdater) {
  const auto cases = marker_cases();
  ASSERT_GE(cases.size(), 10u);
  testsupport::TempDir tmp("kvmk");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = framework::updater::parse_install_marker(c.marker);
    if (c.entries) {
      ASSERT_TRUE(parsed) << parsed.error().chain();
      EXPECT_EQ(*parsed, *c.entries);
    } else {
      EXPECT_FALSE(parsed) << "accepted";
    }
    const fs::path app = tmp / ("case" + std::to_string(n++)) / "app";
    testsupport::write_file(app / ".korvane-desktop-install", c.marker);
    auto checked = framework::updater::check_install_target({InstallTarget::Kind::Directory, app, {}});
    EXPECT_EQ(static_cast<bool>(checked), c.entries.has_value()) << (checked ? "" : checked.error().chain());
  }
}

// scripts/appdir.py's parser and its check, the same cases.
TEST(InstallMarker, TheSharedCasesHoldForTheInstallScript) {
  if (std::string(KORVANE_PYTHON3).empty()) GTEST_SKIP() << "no python3";
  testsupport::TempDir tmp("kvmk");
  auto r = testsupport::run_process({KORVANE_PYTHON3, "-I", KORVANE_SOURCE_DIR "/tests/install/check_appdir_markers.py",
                                     KORVANE_SOURCE_DIR "/scripts", tmp.path().string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" 0 failures"), std::string::npos) << r.out << r.err;
}

}  // namespace
