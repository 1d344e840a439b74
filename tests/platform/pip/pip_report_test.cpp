// pip's output condensed for error texts: hint blocks dropped from standard error, the
// dependency-conflict explanation appended from standard output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/pip/pip.h"

namespace {

using platform::pip::pip_output_report;
using platform::pip::strip_pip_hint_lines;
using ::testing::ElementsAreArray;

// Builds what a failed pip run leaves behind, so each report test only has to supply the two
// streams.
platform::process::Output output(std::string out, std::string err) {
  platform::process::Output o;
  // A wait status holds the exit code in its second byte: 1 << 8 is 256, which reads as exit code
  // 1 with no signal.
  o.status.raw = 1 << 8;
  o.stdout_bytes = std::move(out);
  o.stderr_bytes = std::move(err);
  return o;
}

// `kept` lists the surviving lines in order and without their line ends; `name` is only printed
// when a case fails.
struct HintCase {
  const char* name;
  std::string text;
  std::vector<std::string> kept;
};

// The line that ends a hint block is itself kept. In the first case the empty line closes the
// block opened by "hint:", so both it and "plain line" survive.
TEST(StripPipHintLines, Table) {
  const HintCase cases[] = {
      {"five lines: error, hint, continuation, empty, plain",
       "ERROR: boom\nhint: do this\n  and that\n\nplain line\n",
       {"ERROR: boom", "", "plain line"}},
      {"indented line outside a hint passes", "ERROR: x\n  detail\n", {"ERROR: x", "  detail"}},
      {"capital Hint: passes and opens nothing", "Hint: keep\n  also kept\n", {"Hint: keep", "  also kept"}},
      {"blanks-only line ends the block", "hint: a\n  dropped\n   \n  kept after blanks\n",
       {"   ", "  kept after blanks"}},
      {"a plain line ends the block", "hint: a\nnext\n  indented kept\n", {"next", "  indented kept"}},
      {"hint not at the first character passes", " hint: x\n", {" hint: x"}},
      {"tab and no-break space count as white space", "hint: a\n\tdropped\n\xC2\xA0" "dropped too\nend",
       {"end"}},
      {"CR before LF dropped, a lone CR kept", "a\r\nb\rc\r\nhint: x\r\n  y\r\n", {"a", "b\rc"}},
      {"no final line feed", "one\ntwo", {"one", "two"}},
      {"empty text", "", {}},
      {"a lone line feed is one empty line", "\n", {""}},
      {"consecutive hints", "hint: a\n  x\nhint: b\n  y\nz", {"z"}},
  };
  // The matcher compares count and order too, so an extra empty line after a final line feed would
  // fail.
  for (const auto& c : cases) {
    EXPECT_THAT(strip_pip_hint_lines(c.text), ElementsAreArray(c.kept)) << c.name;
  }
}

// Standard output without the conflict marker adds nothing, not even a separating line feed.
TEST(PipOutputReport, StderrWithoutHintsAndNoConflict) {
  auto o = output("Collecting korvane\nSuccessfully nothing\n", "ERROR: boom\nhint: do this\n  and that\n\nplain line\n");
  EXPECT_EQ(pip_output_report(o), "ERROR: boom\n\nplain line");
}

// The section starts at the marker itself, so the two blanks before it go, as do the trailing line
// feeds; the indentation of later lines stays.
TEST(PipOutputReport, ConflictSectionAppendedTrimmed) {
  auto o = output("Collecting x\n  The conflict is caused by:\n    a 1.0 depends on b<2\n\n", "ERROR: ResolutionImpossible\n");
  EXPECT_EQ(pip_output_report(o), "ERROR: ResolutionImpossible\nThe conflict is caused by:\n    a 1.0 depends on b<2");
}

// The joining line feed is written even when nothing precedes it. The section runs from the first
// marker, so the second one stays inside it.
TEST(PipOutputReport, EmptyStderrWithConflictStartsWithLineFeed) {
  auto o = output("The conflict is caused by: x\nThe conflict is caused by: y", "");
  EXPECT_EQ(pip_output_report(o), "\nThe conflict is caused by: x\nThe conflict is caused by: y");
}

TEST(PipOutputReport, LongConflictSectionCutToCharacterBoundary) {
  const std::string marker = "The conflict is caused by:";
  // ASCII only: exactly the first 4096 bytes.
  {
    // The section is 5000 bytes long, so 904 are cut. The error text and the notice do not count
    // towards the 4096.
    std::string section = marker + std::string(5000 - marker.size(), 'x');
    auto report = pip_output_report(output(section, "E"));
    EXPECT_EQ(report, "E\n" + section.substr(0, 4096) + "\n...(truncated to first 4096 bytes)");
  }
  // A two-byte character straddling byte 4096: cut back before it.
  {
    // The two-byte character occupies offsets 4095 and 4096. A cut at 4096 would split it, so 4095
    // bytes remain while the notice still names the limit.
    std::string section = marker + std::string(4095 - marker.size(), 'x') + "\xC3\xA9" + std::string(1000, 'y');
    auto report = pip_output_report(output(section, "E"));
    EXPECT_EQ(report, "E\n" + section.substr(0, 4095) + "\n...(truncated to first 4096 bytes)");
  }
  // Exactly 4096 bytes stay whole.
  {
    std::string section = marker + std::string(4096 - marker.size(), 'x');
    EXPECT_EQ(pip_output_report(output(section, "")), "\n" + section);
  }
}

TEST(PipOutputReport, LongStderrIsTailedAndInvalidBytesReplaced) {
  // These 5012 bytes exceed the limit, and the first line with its invalid byte falls outside the
  // tail; the short input below therefore checks the replacement.
  std::string err = "\xFF" "first\n" + std::string(5000, 'e') + "\nlast";
  auto report = pip_output_report(output("", err));
  EXPECT_TRUE(report.starts_with("...(truncated to last 4096 bytes)\n")) << report.substr(0, 60);
  EXPECT_TRUE(report.ends_with("e\nlast"));
  // The literal is split because b, a and d are hex digits and would otherwise extend the \xFF
  // escape. The expected bytes are U+FFFD in UTF-8.
  auto small = pip_output_report(output("", "\xFF" "bad\n"));
  EXPECT_EQ(small, "\xEF\xBF\xBD" "bad");
}

}  // namespace
