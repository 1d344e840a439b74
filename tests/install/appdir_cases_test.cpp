// The install refuses every application directory that the self-update would refuse once
// the install has put the application there, with the self-update's own reason. One
// table of cases, tests/install/appdir_cases.json, holds for both: the self-update's
// check (here, after what the install would do) and scripts/appdir.py check with
// scripts/install (check_appdir_cases.py, before anything is built or copied).
//
// A case makes a layout below a directory of its own ("make": directories, files and
// links with their mode and "user:group" owner, root or nobody), names the application
// directory (relative to that directory, or absolute) and the refusal expected, with
// "{base}" for that directory; none: accepted. "as": "nobody" runs the checks as uid and
// gid 65534. HOME is "home" when the case gives it ("{base}" for that directory, written
// as it is), else "{base}/home". Cases that need root are skipped without it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/updater/install.h"
#include "json/reader.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

const fs::path kCases = fs::path(KORVANE_SOURCE_DIR) / "tests/install/appdir_cases.json";

struct Account {
  uid_t uid;
  gid_t gid;
};

constexpr Account kNobody{65534, 65534};

std::optional<unsigned> account_id(const std::string& name) {
  if (name == "root") return 0u;
  if (name == "nobody") return 65534u;
  return std::nullopt;
}

const json::Value* field(const json::Value& object, std::string_view key) { return object.as_object().find(key); }

std::string string_field(const json::Value& object, std::string_view key, std::string fallback = {}) {
  const auto* v = field(object, key);
  return v ? v->as_string() : fallback;
}

// Makes one entry of a case's layout below `base`.
void make_entry(const fs::path& base, const json::Value& e) {
  fs::path path;
  mode_t mode = 0755;
  if (const auto* dir = field(e, "dir")) {
    path = base / dir->as_string();
    fs::create_directories(path);
  } else if (const auto* file = field(e, "file")) {
    path = base / file->as_string();
    std::string text = string_field(e, "text");
    if (const auto* pad = field(e, "pad_to")) text.resize(pad->as_number().as_u64(), 'x');
    testsupport::write_file(path, text);
    mode = 0644;
  } else {
    path = base / field(e, "link")->as_string();
    fs::create_directories(path.parent_path());
    fs::create_symlink(string_field(e, "to"), path);
    return;
  }
  if (const auto* owner = field(e, "owner")) {
    const std::string o = owner->as_string();
    const auto colon = o.find(':');
    const auto uid = account_id(o.substr(0, colon));
    const auto gid = account_id(o.substr(colon + 1));
    ASSERT_TRUE(uid && gid) << o;
    ASSERT_EQ(::lchown(path.c_str(), *uid, *gid), 0) << path;
  }
  if (const auto* m = field(e, "mode")) mode = static_cast<mode_t>(std::stoul(m->as_string(), nullptr, 8));
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

bool holds_valid_marker(const fs::path& dir) {
  const fs::path marker = dir / std::string(framework::updater::INSTALL_MARKER);
  struct stat st {};
  if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > framework::updater::INSTALL_MARKER_MAX_BYTES)
    return false;
  return static_cast<bool>(framework::updater::parse_install_marker(testsupport::read_file(marker)));
}

// What the install leaves in `appdir` when it goes ahead (the directory missing or empty,
// or its marker valid): the directory, the account's own, and the install's marker, which
// names `entries`. Otherwise it stops, and the directory stays as it is.
void install_over(const fs::path& appdir, const std::vector<std::string>& entries, Account account) {
  struct stat st {};
  if (::stat(appdir.c_str(), &st) != 0) {
    std::vector<fs::path> missing;
    for (fs::path p = appdir; !fs::exists(fs::symlink_status(p)); p = p.parent_path()) missing.push_back(p);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      ASSERT_EQ(::mkdir(it->c_str(), 0755), 0) << *it;
      ASSERT_EQ(::chown(it->c_str(), account.uid, account.gid), 0) << *it;
    }
  } else if (!S_ISDIR(st.st_mode) || (!fs::is_empty(appdir) && !holds_valid_marker(appdir))) {
    return;
  }
  std::string marker = std::string(framework::updater::INSTALL_MARKER_HEADER) + "\n";
  for (const auto& e : entries) marker += e + "\n";
  const fs::path file = appdir / std::string(framework::updater::INSTALL_MARKER);
  testsupport::write_file(file, marker);
  ASSERT_EQ(::chown(file.c_str(), account.uid, account.gid), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
}

struct Checked {
  std::string what;
  std::string outcome;  // "accepted" or "refused: ..."
};

TEST(AppdirCases, TheSelfUpdateRefusesWhatTheInstallRefusesWithTheSameReason) {
  auto doc = json::parse(testsupport::read_file(kCases));
  ASSERT_TRUE(doc) << doc.error().chain();
  std::vector<std::string> installed;
  for (const auto& e : field(*doc, "installed_entries")->as_array()) installed.push_back(e.as_string());
  const auto& cases = field(*doc, "cases")->as_array();
  ASSERT_GE(cases.size(), 20u);

  const bool root = ::geteuid() == 0;
  testsupport::TempDir tmp("kvad");
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const fs::path work = fs::canonical(tmp.path());
  // The checks of each account, in one process each: HOME APPDIR pairs.
  std::vector<std::string> ours_args, nobody_args;
  std::vector<Checked> ours_expected, nobody_expected;
  int n = 0, skipped = 0;
  for (const auto& c : cases) {
    const std::string what = string_field(c, "what");
    SCOPED_TRACE(what);
    const bool as_nobody = string_field(c, "as") == "nobody";
    const auto* make = field(c, "make");
    bool needs_root = as_nobody;
    if (make)
      for (const auto& e : make->as_array()) needs_root = needs_root || field(e, "owner");
    if (needs_root && !root) {
      ++skipped;
      continue;
    }
    const fs::path base = work / ("case" + std::to_string(n++));
    ASSERT_TRUE(fs::create_directory(base));
    if (make) {
      for (const auto& e : make->as_array()) ASSERT_NO_FATAL_FAILURE(make_entry(base, e));
    }
    const std::string rel = string_field(c, "appdir");
    const bool absolute = !rel.empty() && rel.front() == '/';
    const fs::path appdir = absolute ? fs::path(rel) : base / rel;
    if (!absolute) {
      ASSERT_NO_FATAL_FAILURE(install_over(appdir, installed, as_nobody ? kNobody : Account{::geteuid(), ::getegid()}));
    }

    auto with_base = [&](std::string text) {
      for (auto at = text.find("{base}"); at != std::string::npos; at = text.find("{base}")) text.replace(at, 6, base.string());
      return text;
    };
    std::string expected = "accepted";
    if (const auto* refused = field(c, "refused")) expected = "refused: " + with_base(refused->as_string());
    auto& args = as_nobody ? nobody_args : ours_args;
    args.push_back(with_base(string_field(c, "home", "{base}/home")));
    args.push_back(appdir.string());
    (as_nobody ? nobody_expected : ours_expected).push_back({what, expected});
  }
  if (skipped) std::printf("skipped %d cases: they need root\n", skipped);

  auto check = [&](std::vector<std::string> args, const std::vector<Checked>& expected,
                   const std::vector<std::string>& as) {
    if (expected.empty()) return;
    args.insert(args.begin(), as.begin(), as.end());
    args.insert(args.begin(), (testsupport::helper_dir() / "install_target_check").string());
    auto r = testsupport::run_process(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(r.out.substr(at, nl - at));
    ASSERT_EQ(lines.size(), expected.size()) << r.out << r.err;
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i].outcome) << expected[i].what;
  };
  check(ours_args, ours_expected, {});
  check(nobody_args, nobody_expected, {"--as", "65534:65534"});
}

// The reading itself, on both sides, where the table's installs cannot go: a name that
// does not exist followed by "..", chains of links, a link to an absolute path, ".." above
// the root, and a loop of links.
TEST(AppdirCases, BothSidesReadAPathAsTheKernelDoes) {
  testsupport::TempDir tmp("kvrp");
  const std::string base = fs::canonical(tmp.path()).string();
  fs::create_directories(base + "/real/sub");
  fs::create_symlink("real/sub", base + "/l");
  fs::create_symlink("l", base + "/l2");
  fs::create_symlink(base + "/real", base + "/abs");
  fs::create_symlink("loop2", base + "/loop1");
  fs::create_symlink("loop1", base + "/loop2");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {base + "/l/../x", base + "/real/x"},
      {base + "/l2/..", base + "/real"},
      {base + "/missing/../l/..", base + "/real"},
      {base + "/abs/sub/../y", base + "/real/y"},
      {base + "//l/.//more/", base + "/real/sub/more"},
      {"/../.." + base + "/l", base + "/real/sub"},
      {base + "/loop1/z", base + "/loop1/z"},  // past 40 links, left as written
  };
  std::vector<std::string> py = {KORVANE_PYTHON3, "-I", "-c",
                                 "import sys; sys.path.insert(0, sys.argv[1]); import appdir\n"
                                 "for a in sys.argv[2:]: print(appdir.real_path(a))",
                                 KORVANE_SOURCE_DIR "/scripts"};
  std::string expected_out;
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(framework::updater::real_path(given).string(), expected) << given;
    py.push_back(given);
    expected_out += expected + "\n";
  }
  if (std::string(KORVANE_PYTHON3).empty()) GTEST_SKIP() << "no python3";
  auto r = testsupport::run_process(py);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, expected_out);
}

// scripts/appdir.py check and scripts/install, the same cases: each refused directory is
// named with the self-update's reason before anything is built or copied.
TEST(AppdirCases, TheInstallRefusesWhatTheSelfUpdateRefusesBeforeItBuilds) {
  if (std::string(KORVANE_PYTHON3).empty()) GTEST_SKIP() << "no python3";
  testsupport::TempDir tmp("kvad");
  auto r = testsupport::run_process({KORVANE_PYTHON3, "-I", KORVANE_SOURCE_DIR "/tests/install/check_appdir_cases.py",
                                     KORVANE_SOURCE_DIR "/scripts", tmp.path().string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" 0 failures"), std::string::npos) << r.out << r.err;
}

}  // namespace
