// The symbolic icon as a StatusNotifier panel shows it: rendered through GTK's symbolic
// loader in a light and in a dark foreground (tests/gtk/symbolic_icon_check.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

fs::path icon_check() { return testsupport::helper_dir() / "symbolic_icon_check"; }

testsupport::ProcessResult check(const std::string& name, const fs::path& theme_dir) {
  testsupport::ProcessOptions o;
  o.timeout = std::chrono::seconds(30);
  return testsupport::run_process({icon_check().string(), name, theme_dir.string()}, o);
}

// On both panels and at 16 and 24 px the ring's inside stays the panel's own colour, the
// letter stands out from it, and the foreground covers a ring and a letter, not a disc.
TEST(SymbolicIcon, TheRingAndTheLetterReadOnLightAndDarkPanels) {
  if (!fs::exists(icon_check())) GTEST_SKIP() << "the GTK tools were not built (no gtk+-3.0)";
  auto r = check("io.korvane.desktop-symbolic", KORVANE_SOURCE_DIR "/data/icons");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// The check itself, on icons that a panel would show badly.
TEST(SymbolicIcon, IconsThatDoNotReadOnAPanelFailTheCheck) {
  if (!fs::exists(icon_check())) GTEST_SKIP() << "the GTK tools were not built (no gtk+-3.0)";
  const std::string head = R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">)";
  const std::string ring = R"(<path fill-rule="evenodd" d="M8 0a8 8 0 1 1 0 16A8 8 0 1 1 8 0zM8 1.5a6.5 6.5 0 1 0 0 13a6.5 6.5 0 1 0 0-13z"/>)";
  const std::string letter = R"(<path d="M5 4h2v2l2-2h2.25L7.375 7.875 11.5 12H9.25L7 9.75V12H5z"/>)";
  struct Case {
    std::string name;
    std::string svg;
    std::vector<std::string> faults;
  };
  const std::vector<Case> cases = {
      // Drawn with strokes: the loader fills every shape, so the ring becomes a disc in
      // the foreground colour and the letter keeps its stroke's grey.
      {"stroked",
       head + R"(<g fill="none" stroke="#bebebe" stroke-width="1.5"><circle cx="8" cy="8" r="6.75"/>)" +
           R"(<path d="M6 4.5 V11.5 M6 8.5 L9.75 4.5 M7.1 7.4 L10 11.5"/></g></svg>)",
       {"FAIL: dark panel, 16 px: the letter's contrast against the ring's inside is 1.5:1",
        "FAIL: light panel, 16 px: the ring's inside is not the panel's background",
        "FAIL: light panel, 24 px: the ring's inside is 100% covered"}},
      // The letter cut out of a filled disc: legible, but a disc on the panel.
      {"cutout",
       head + R"(<path fill-rule="evenodd" d="M8 0a8 8 0 1 1 0 16A8 8 0 1 1 8 0z)" +
           R"(M5 4h2v2l2-2h2.25L7.375 7.875 11.5 12H9.25L7 9.75V12H5z"/></svg>)",
       {"FAIL: dark panel, 16 px: the ring's inside is not the panel's background",
        "FAIL: light panel, 24 px: the icon covers"}},
      {"ring", head + ring + "</svg>",
       {"FAIL: dark panel, 16 px: the ring's inside is 0% covered",
        "FAIL: light panel, 16 px: the letter's contrast against the ring's inside is 1.0:1"}},
      {"letter", head + letter + "</svg>", {"FAIL: dark panel, 16 px: no ring", "FAIL: light panel, 24 px: no ring"}},
  };
  testsupport::TempDir theme("kvsi");
  for (const Case& c : cases)
    testsupport::write_file(theme / ("hicolor/symbolic/apps/" + c.name + "-symbolic.svg"), c.svg);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check(c.name + "-symbolic", theme.path());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    for (const std::string& fault : c.faults) EXPECT_THAT(r.out, HasSubstr(fault));
  }
  // The same ring and letter as the shipped icon's outlines pass.
  testsupport::write_file(theme / "hicolor/symbolic/apps/outlines-symbolic.svg", head + ring + letter + "</svg>");
  auto r = check("outlines-symbolic", theme.path());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
