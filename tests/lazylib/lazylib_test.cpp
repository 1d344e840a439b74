// The executable does not link libcurl, libsodium or libarchive, and the functions it
// calls reach them once they are opened on first use.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"
#include "support/test_world.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path probe() { return testsupport::helper_dir() / "lazylib_probe"; }

// The 60 s limit is wider than the probe's own 10 s request timeout, so a stuck request ends as
// the probe's error.
testsupport::ProcessResult run(const std::vector<std::string>& argv) { return testworld::run(argv, {}, 60s); }

TEST(LazyLibraries, TheExecutableDoesNotLinkTheApplicationLibraries) {
  auto r = run({"readelf", "-d", KORVANE_DESKTOP_EXE});
  if (r.exit_code == 127) GTEST_SKIP() << "readelf is not installed";
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Guards the loop below: empty output would hold none of the names and pass, so one dependency
  // entry must be present first.
  EXPECT_NE(r.out.find("(NEEDED)"), std::string::npos) << r.out;
  // The search covers the whole dynamic section, so a run path that held one of these names would
  // fail it too.
  for (const char* lib : {"libcurl", "libsodium", "libarchive"})
    EXPECT_EQ(r.out.find(lib), std::string::npos) << lib << " is linked:\n" << r.out;
}

TEST(LazyLibraries, CallsReachTheLibrariesOnceOpened) {
  {
    SCOPED_TRACE("libcurl");
    testworld::IndexServer index;
    index.set_route("/probe", 200, "0123456789", "text/plain");
    auto r = run({probe().string(), "http", index.base_url() + "/probe"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "200 10\n");
    // Covers the failing request and relies on nothing listening on port 9 of the loopback: get()
    // gives an error and the probe returns 1.
    r = run({probe().string(), "http", "http://127.0.0.1:9/nothing"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  }
  {
    SCOPED_TRACE("libsodium");
    auto r = run({probe().string(), "hash", "abc"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // BLAKE2b-256("abc")
    EXPECT_EQ(r.out, "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319\nverify -1\n");
  }
  {
    SCOPED_TRACE("libarchive");
    testsupport::TempDir dir("kvlz");
    testsupport::write_file(dir.path() / "src" / "a.txt", "hello");
    const fs::path tarball = dir.path() / "t.tar.gz";
    // With -C the entry is stored as "a.txt", without the temporary path, so the probe prints that
    // name and the 5 bytes of "hello".
    auto made = run({"tar", "-czf", tarball.string(), "-C", (dir.path() / "src").string(), "a.txt"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    auto r = run({probe().string(), "tar", tarball.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "a.txt 5\n");
  }
}

}  // namespace
