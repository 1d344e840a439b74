/*
 * Checks how an autostart entry is quoted, written, read back and switched off. Quoted arguments
 * are compared with literal text and also fed through parse_exec, which undoes the quoting
 * independently of the code under test. The service tests point the environment at a temporary
 * directory, so the user's own entries stay untouched. The service looks the environment up when
 * it is called, so the scoped variables must be alive during the calls, not during construction.
 */
#include "framework/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace {

using framework::AutostartConfig;
using framework::AutostartService;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Reads an Exec value back the way a desktop reads it: string escapes first, then the
// quoting of the Exec key, then "%%". Gives the arguments.
std::vector<std::string> parse_exec(const std::string& value) {
  // First pass, on the level of string values: two backslashes become one, and \s, \n, \t and \r
  // become the characters they stand for. A lone backslash at the very end is kept.
  std::string unescaped;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      unescaped += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
    } else {
      unescaped += value[i];
    }
  }
  std::vector<std::string> args;
  std::string cur;
  // have tells an empty quoted argument from no argument at all: a pair of quotes gives one empty
  // string, two spaces in a row give nothing.
  bool in_quotes = false, have = false;
  for (size_t i = 0; i < unescaped.size(); ++i) {
    char c = unescaped[i];
    // Tested before the quoting state, so "%%" collapses to one percent sign both inside and
    // outside quotes.
    if (c == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') {
      cur += '%';
      ++i;
      have = true;
    } else if (in_quotes) {
      if (c == '\\' && i + 1 < unescaped.size())
        cur += unescaped[++i];
      else if (c == '"')
        in_quotes = false;
      else
        cur += c;
    } else if (c == '"') {
      in_quotes = have = true;
    } else if (c == ' ') {
      if (have) args.push_back(cur);
      cur.clear();
      have = false;
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) args.push_back(cur);
  return args;
}

std::string exec_line(const std::string& text) {
  // The leading newline ties the match to the start of a line. The search string is six characters
  // long, hence the offsets of 6; the text must contain such a line.
  auto pos = text.find("\nExec=");
  auto end = text.find('\n', pos + 1);
  return text.substr(pos + 6, end - pos - 6);
}

TEST(AutostartExec, QuotingTable) {
  struct Case {
    const char* arg;
    const char* quoted;
  };
  // The second column is what stands in the file. A dollar sign gets two backslashes: quoting adds
  // one and the string escape doubles it. A backslash becomes four in the same way: quoting makes
  // two, escaping makes four.
  const Case cases[] = {
      {"--no-open-dashboard", "--no-open-dashboard"},
      {"/usr/bin/korvane-desktop", "/usr/bin/korvane-desktop"},
      {"/opt/My App/bin", "\"/opt/My App/bin\""},
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/a$HOME", "\"/a\\\\$HOME\""},
      {"/a`id`", "\"/a\\\\`id\\\\`\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/100%", "\"/100%%\""},
      {"/caf\xc3\xa9", "\"/caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    auto q = framework::autostart::quote_exec_arg(c.arg);
    ASSERT_TRUE(q) << c.arg;
    EXPECT_EQ(*q, c.quoted) << c.arg;
    EXPECT_EQ(parse_exec(*q), std::vector<std::string>{c.arg});
  }
  // Refused are the empty argument, control characters including DEL, and bytes that are not valid
  // UTF-8. The accented letter in the table is valid UTF-8, so it is accepted but quoted.
  for (const char* bad : {"", "/a\nb", "/a\tb", "/a\x7f", "/bad\xff"})
    EXPECT_FALSE(framework::autostart::quote_exec_arg(bad)) << bad;
}

TEST(AutostartEntry, TextAndRefusals) {
  AutostartConfig c{"io.korvane.desktop", "Korvane Vantor", "/opt/k/korvane-desktop", {"--no-open-dashboard"}};
  auto text = framework::autostart::entry_text(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Korvane Vantor\n"
            "Exec=/opt/k/korvane-desktop --no-open-dashboard\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  // " (deleted)" is what Linux appends to the path of a running program whose file was removed, so
  // such a path would not start anything. A line break would let the path add lines of its own to
  // the entry.
  for (const char* bad :
       {"relative/korvane-desktop", "/opt/k/korvane-desktop (deleted)", "/opt/k\n[Other]", "/opt/k\rx", ""}) {
    AutostartConfig b = c;
    b.executable = bad;
    EXPECT_FALSE(framework::autostart::entry_text(b)) << bad;
  }
}

TEST(AutostartEntry, EnabledUnlessHiddenOrSwitchedOff) {
  struct Case {
    const char* text;
    bool enabled;
  };
  // Spaces around the equals sign and CRLF line ends are tolerated. A key counts only inside the
  // [Desktop Entry] group, and a commented key does not count.
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\n", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\r\nX-GNOME-Autostart-enabled = false\r\n", false},
      {"[Desktop Entry]\n[Desktop Action x]\nHidden=true\n", true},
      {"# Hidden=true\n[Desktop Entry]\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(framework::autostart::entry_enabled(c.text), c.enabled) << c.text;
}

TEST(AutostartService, EnableQueryDisableValidatedByDesktopFileValidate) {
  TempDir dir;
  ScopedEnv config_home("XDG_CONFIG_HOME", (dir / "cfg").string());
  // An executable path with every character the quoting rules care about.
  std::filesystem::path exe = dir / "My \"App\" 100% $HOME `x` \\ dir" / "korvane-desktop";
  AutostartService service(AutostartConfig{"io.korvane.desktop", "Korvane Vantor", exe, {"--no-open-dashboard"}});
  auto path = service.entry_path();
  ASSERT_TRUE(path);
  // The file name is the identifier plus ".desktop"; the identifier already ends in "desktop",
  // hence the doubled word.
  EXPECT_EQ(*path, dir / "cfg" / "autostart" / "io.korvane.desktop.desktop");

  EXPECT_EQ(service.is_enabled(), false);
  ASSERT_TRUE(service.disable());  // absent: fine
  ASSERT_TRUE(service.enable());
  EXPECT_EQ(service.is_enabled(), true);
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string text = testsupport::read_file(*path);
  EXPECT_EQ(parse_exec(exec_line(text)), (std::vector<std::string>{exe.string(), "--no-open-dashboard"}));
  auto validated = testsupport::run_process({"desktop-file-validate", path->string()});
  EXPECT_EQ(validated.exit_code, 0) << validated.out << validated.err << text;
  // Any output fails the test, so mere warnings from the validator, which must be installed, are
  // not accepted either.
  EXPECT_EQ(validated.out + validated.err, "") << text;

  // Another tool switched it off: the query says so.
  testsupport::write_file(*path, text + "Hidden=true\n");
  EXPECT_EQ(service.is_enabled(), false);
  ASSERT_TRUE(service.disable());
  EXPECT_FALSE(std::filesystem::exists(*path));
  EXPECT_EQ(service.is_enabled(), false);
}

TEST(AutostartService, PathRulesAndReadErrors) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  AutostartService service(AutostartConfig{"io.korvane.desktop", "Korvane Vantor", "/x/korvane-desktop", {}});
  // A relative or empty XDG_CONFIG_HOME is ignored, and the path falls back to .config below HOME.
  for (const char* value : {"relative/cfg", ""}) {
    ScopedEnv config_home("XDG_CONFIG_HOME", std::string(value));
    EXPECT_EQ(service.entry_path().value(), dir / ".config" / "autostart" / "io.korvane.desktop.desktop");
  }
  ScopedEnv config_home("XDG_CONFIG_HOME", std::nullopt);
  // A directory in place of the entry makes the read fail, even for root. The query must report
  // that error and not answer "disabled", as it does when the entry is absent.
  std::filesystem::create_directories(dir / ".config" / "autostart" / "io.korvane.desktop.desktop");
  auto q = service.is_enabled();
  ASSERT_FALSE(q);
  EXPECT_NE(q.error().chain().find("Is a directory"), std::string::npos) << q.error().chain();
}

}  // namespace
