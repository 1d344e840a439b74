/*
 * Runs the directory copy on real trees in a temporary directory and checks what it carries over,
 * what it does to entries already in the way, how it refuses special files and how its errors
 * read. The fixture supplies a source path, a destination path and a fixed umask; a test fills the
 * trees, calls the copy and looks at the result mostly through calls that do not follow links. The
 * helpers that clear a mismatched entry, remove an entry and word a link error are also called
 * directly. Two of the copy tests run again in a child process under strace, which picks them by
 * name, so renaming them means changing that filter too.
 */
#include "platform/python_env/copy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <vector>
#include <filesystem>
#include <map>
#include <string>

#include "support/strace_inject.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
namespace cp = platform::python_env::copy;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Adds plain quotes without escaping, so it matches the error texts only for paths that hold no
// quote or backslash themselves.
std::string q(const fs::path& p) { return "\"" + p.string() + "\""; }

// Uses lstat, so a link would report its own bits and not its target's. The mask 07777 keeps
// setuid, setgid and sticky next to the permission bits.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The chmod after the write makes the mode exact whatever the umask is, and lets a file end up
// 0444 although it had to be written first. A failed ASSERT leaves only this helper; the calling
// test goes on.
void write_mode(const fs::path& p, const std::string& text, mode_t mode) {
  write_file(p, text);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// Every entry under a root as "type[ mode][ -> link text][ = contents]", by relative path.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The iterator does not descend into links to directories by default, so a link that points back
  // up the tree is listed once and cannot loop.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    std::string rel = p.lexically_relative(root).string();
    auto st = fs::symlink_status(p);
    if (fs::is_symlink(st)) {
      out[rel] = "link -> " + fs::read_symlink(p).string();
    } else if (fs::is_directory(st)) {
      // A directory's mode is left out, so two equal snapshots say nothing about directory
      // permissions.
      out[rel] = "dir";
    } else {
      // Four octal digits and the terminator fit: mode_of returns at most 07777, and 0640 is
      // printed as "0640".
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(mode_of(p)));
      std::string text = read_file(p);
      // Keeps a failed comparison readable: a file of 3145745 bytes is shown as its size and a
      // hash. std::hash need only be stable within one run, which is enough because both snapshots
      // are taken in the same process.
      if (text.size() > 200) text = std::to_string(text.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(text));
      out[rel] = std::string("file ") + mode + " = " + text;
    }
  }
  return out;
}

class CopyTest : public ::testing::Test {
 protected:
  // Must stay the first member: src_ and dst_ are built from it, and members are initialised in
  // order of declaration. Neither of those two paths is created here.
  TempDir tmp_{"kvcp"};
  fs::path src_ = tmp_ / "src";
  fs::path dst_ = tmp_ / "dst";
  // The umask belongs to the whole process, so it is pinned for the expected modes and put back in
  // TearDown. With 022, a directory requested as 0777 comes out as 0755.
  mode_t old_umask_ = ::umask(022);
  void TearDown() override { ::umask(old_umask_); }
};

}  // namespace

TEST_F(CopyTest, FreshCopyKeepsContentsModesAndLinkTexts) {
  write_mode(src_ / "bin" / "tool", "#!/bin/sh\necho hi\n", 0755);
  write_mode(src_ / "lib" / "mod.py", "x = 1\n", 0640);
  write_mode(src_ / "lib" / "ro.txt", "read only", 0444);
  write_mode(src_ / "lib" / "deep" / "er" / "leaf", "", 0600);
  // 3 MiB plus 17 is 3145745 bytes, an odd count, so a copy in even-sized blocks has to get a
  // short last block right.
  write_file(src_ / "big.bin", std::string(3 * 1024 * 1024 + 17, 'z'));
  fs::create_directory(src_ / "empty");
  fs::create_symlink("tool", src_ / "bin" / "tool-link");                   // relative, to a file
  fs::create_symlink("lib", src_ / "lib64");                                 // relative, to a directory
  fs::create_symlink("/usr/bin/python3", src_ / "bin" / "python3");          // absolute
  fs::create_symlink("../nowhere", src_ / "bin" / "dangling");               // dangling
  fs::create_symlink("../../lib", src_ / "lib" / "deep" / "loop");           // a cycle if followed

  // Neither "nested" nor its parent exists yet, so the copy has to create the missing parents of
  // its destination as well.
  auto copied = cp::copy_dir_recursive(src_, dst_ / "nested" / "python");
  ASSERT_TRUE(copied) << copied.error().chain();
  const fs::path out = dst_ / "nested" / "python";
  EXPECT_EQ(snapshot(out), snapshot(src_));
  EXPECT_EQ(mode_of(out / "bin" / "tool"), 0755u);
  EXPECT_EQ(mode_of(out / "lib" / "ro.txt"), 0444u);
  EXPECT_TRUE(fs::is_symlink(out / "lib64")) << "a link to a directory stays a link";
  EXPECT_EQ(fs::read_symlink(out / "lib" / "deep" / "loop"), fs::path("../../lib"));
  EXPECT_EQ(mode_of(out), 0755u) << "directories are made 0777 before the umask";
}

// The destination already holds things; each row is one rule of the copy.
TEST_F(CopyTest, ExistingDestinationEntriesAreReplacedOrMerged) {
  // Source.
  fs::create_directories(src_ / "pkg");
  write_mode(src_ / "pkg" / "a.py", "new a", 0644);
  write_mode(src_ / "was-dir", "now a file", 0755);
  fs::create_directories(src_ / "real-dir");
  write_file(src_ / "real-dir" / "inner", "inner");
  fs::create_symlink("pkg", src_ / "link-over-dir");
  fs::create_symlink("pkg/a.py", src_ / "link-over-file");
  write_mode(src_ / "file-over-link", "real file", 0600);
  write_mode(src_ / "shrinks", "short", 0640);
  write_mode(src_ / "pkg" / "twice.py", "new twice", 0600);

  // Destination, with things in the way.
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  write_file(outside / "keep", "outside");
  write_file(outside / "notes", "the user's notes");
  fs::create_directories(dst_ / "pkg");
  // Longer than the new text and with another mode, so leftover bytes or an unchanged mode would
  // show.
  write_mode(dst_ / "pkg" / "a.py", "old a, which was longer", 0600);
  write_file(dst_ / "pkg" / "extra.py", "stays");
  // Holds a nested file, so making room for the regular file takes a recursive removal; a plain
  // rmdir would fail.
  fs::create_directories(dst_ / "was-dir" / "sub");
  write_file(dst_ / "was-dir" / "sub" / "f", "gone");
  fs::create_directory_symlink(outside, dst_ / "real-dir");  // never followed
  fs::create_directories(dst_ / "link-over-dir" / "x");
  write_file(dst_ / "link-over-file", "a file in the way");
  fs::create_symlink(outside / "keep", dst_ / "file-over-link");  // never written through
  write_mode(dst_ / "shrinks", std::string(100000, 'L'), 0777);
  // Both names share one inode, so truncating, writing or changing the mode in place would also
  // alter outside/notes. The copy has to put a new file under this name.
  fs::create_hard_link(outside / "notes", dst_ / "pkg" / "twice.py");  // never written through

  auto copied = cp::copy_dir_recursive(src_, dst_);
  ASSERT_TRUE(copied) << copied.error().chain();

  EXPECT_EQ(read_file(dst_ / "pkg" / "a.py"), "new a");
  EXPECT_EQ(mode_of(dst_ / "pkg" / "a.py"), 0644u) << "an overwritten file takes the source's bits";
  EXPECT_EQ(read_file(dst_ / "pkg" / "extra.py"), "stays") << "an existing directory is merged into";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dst_ / "was-dir")));
  EXPECT_EQ(read_file(dst_ / "was-dir"), "now a file");
  EXPECT_EQ(mode_of(dst_ / "was-dir"), 0755u);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dst_ / "real-dir")));
  EXPECT_EQ(read_file(dst_ / "real-dir" / "inner"), "inner");
  EXPECT_TRUE(fs::is_symlink(dst_ / "link-over-dir"));
  EXPECT_EQ(fs::read_symlink(dst_ / "link-over-dir"), fs::path("pkg")) << "the link text stays relative";
  EXPECT_EQ(fs::read_symlink(dst_ / "link-over-file"), fs::path("pkg/a.py"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dst_ / "file-over-link")));
  EXPECT_EQ(read_file(dst_ / "file-over-link"), "real file");
  EXPECT_EQ(read_file(dst_ / "shrinks"), "short");
  EXPECT_EQ(mode_of(dst_ / "shrinks"), 0640u);
  EXPECT_EQ(read_file(dst_ / "pkg" / "twice.py"), "new twice");
  EXPECT_EQ(mode_of(dst_ / "pkg" / "twice.py"), 0600u);
  EXPECT_EQ(fs::hard_link_count(dst_ / "pkg" / "twice.py"), 1u) << "a file of its own";
  // Nothing reached through the destination's links was touched.
  EXPECT_EQ(read_file(outside / "keep"), "outside");
  EXPECT_EQ(read_file(outside / "notes"), "the user's notes");
  // The source of twice.py is 0600, so a chmod that went through the hard link would show here as
  // 0600.
  EXPECT_EQ(mode_of(outside / "notes"), 0644u);
  EXPECT_FALSE(fs::exists(outside / "inner"));
  // Just "keep" and "notes": a third entry would mean that the copy wrote through the real-dir
  // link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2);
}

TEST_F(CopyTest, DestinationRootLinkIsReplacedByADirectory) {
  write_file(src_ / "f", "f");
  const fs::path elsewhere = tmp_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, dst_);
  ASSERT_TRUE(cp::copy_dir_recursive(src_, dst_));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dst_)));
  EXPECT_EQ(read_file(dst_ / "f"), "f");
  // Shows that "f" went into a new directory at dst_ and not through the old link.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A FIFO would block the copy on open; sockets and devices have nothing to copy.
TEST_F(CopyTest, SpecialFilesFailWithTheCopyContextWithoutHanging) {
  fs::create_directories(src_);
  ASSERT_EQ(::mkfifo((src_ / "pipe").c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  auto copied = cp::copy_dir_recursive(src_, dst_);
  // Reached only once the copy has returned, so it catches a slow refusal; a copy blocked for good
  // would hang the test instead.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().chain(),
            "Failed to copy " + q(src_ / "pipe") + " to " + q(dst_ / "pipe") +
                ": refusing to copy a FIFO (only regular files, directories and symbolic links are copied)");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst_ / "pipe")));
  // Removed so that the next copy meets the socket and cannot stop at the FIFO again.
  fs::remove(src_ / "pipe");

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = (src_ / "sock").string();
  // Strictly less, because the memcpy below also copies the terminating null into the fixed-size
  // sun_path.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  copied = cp::copy_dir_recursive(src_, dst_);
  ::close(fd);
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.error().chain().find("refusing to copy a socket"), std::string::npos) << copied.error().chain();
  // Closing the descriptor does not remove the file that bind created; left there, it could end
  // the next copy before the device is reached.
  fs::remove(src_ / "sock");

  // Creating a device node usually needs privileges, so this part is skipped where mknod fails.
  if (::mknod((src_ / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
    copied = cp::copy_dir_recursive(src_, dst_);
    ASSERT_FALSE(copied);
    EXPECT_NE(copied.error().chain().find("refusing to copy a character device"), std::string::npos)
        << copied.error().chain();
  }
}

TEST_F(CopyTest, ErrorContexts) {
  // A missing source: the destination is made first, then listing fails.
  auto copied = cp::copy_dir_recursive(tmp_ / "missing", dst_);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().chain(),
            "Failed to read source directory " + q(tmp_ / "missing") + ": No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_directory(dst_));

  // A destination below a regular file cannot be inspected.
  write_file(tmp_ / "plain", "x");
  fs::create_directories(src_);
  // The lookup gives ENOTDIR here, not ENOENT, so it must be reported and not be taken for
  // "nothing there yet".
  copied = cp::copy_dir_recursive(src_, tmp_ / "plain" / "sub");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().chain(), "Failed to inspect existing entry at " + q(tmp_ / "plain" / "sub") +
                                        ": Not a directory (os error 20)");

  // The first error ends the copy; what was copied stays, nothing is cleaned up.
  fs::create_directories(src_ / "a");
  write_file(src_ / "a" / "ok", "ok");
  ASSERT_EQ(::mkfifo((src_ / "a" / "zz-pipe").c_str(), 0600), 0);
  copied = cp::copy_dir_recursive(src_, tmp_ / "partial");
  ASSERT_FALSE(copied);
  // Checks only the directory, which must exist before its entries can be copied; whether a/ok was
  // reached before the FIFO is left open.
  EXPECT_TRUE(fs::is_directory(tmp_ / "partial" / "a"));
}

TEST_F(CopyTest, ClearMismatchedDest) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool want_dir;
    // Whether an existing entry must be gone afterwards. A link counts as a mismatch for either
    // wish, even when its target has the wanted type.
    bool removed;
  };
  const std::vector<Case> cases = {
      {"nothing there", [](const fs::path&) {}, true, false},
      {"dir wanted, dir there", [](const fs::path& p) { fs::create_directories(p / "x"); }, true, false},
      {"file wanted, file there", [](const fs::path& p) { write_file(p, "f"); }, false, false},
      {"dir wanted, file there", [](const fs::path& p) { write_file(p, "f"); }, true, true},
      {"file wanted, dir there", [](const fs::path& p) { fs::create_directories(p / "x" / "y"); }, false, true},
      {"dir wanted, link to a dir",
       [this](const fs::path& p) {
         fs::create_directories(tmp_ / "target-dir" / "x");
         fs::create_directory_symlink(tmp_ / "target-dir", p);
       },
       true, true},
      {"file wanted, link to a file",
       [this](const fs::path& p) {
         write_file(tmp_ / "target-file", "kept");
         fs::create_symlink(tmp_ / "target-file", p);
       },
       false, true},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A path of its own for each row, so what one case leaves behind cannot affect the next.
    const fs::path p = tmp_ / ("case" + std::to_string(n++));
    c.make(p);
    // symlink_status makes a dangling link count as existing; plain fs::exists on the path would
    // follow it and say no.
    const bool existed = fs::exists(fs::symlink_status(p));
    auto cleared = cp::clear_mismatched_dest(p, c.want_dir);
    ASSERT_TRUE(cleared) << c.name << ": " << cleared.error().chain();
    // For "nothing there" this expects false && true, so still nothing; for "file wanted, file
    // there" true && true, so kept; for "dangling link" true && false, so gone.
    EXPECT_EQ(fs::exists(fs::symlink_status(p)), existed && !c.removed) << c.name;
  }
  EXPECT_EQ(read_file(tmp_ / "target-file"), "kept") << "a link is removed, never followed";
  EXPECT_TRUE(fs::is_directory(tmp_ / "target-dir" / "x"));
}

TEST_F(CopyTest, RemoveEntryByType) {
  fs::create_directories(tmp_ / "d" / "e");
  fs::create_directories(tmp_ / "kept" / "x");
  fs::create_directory_symlink(tmp_ / "kept", tmp_ / "d" / "kept-link");
  ASSERT_TRUE(cp::remove_entry(tmp_ / "d", fs::file_type::directory));
  EXPECT_FALSE(fs::exists(tmp_ / "d"));
  EXPECT_TRUE(fs::is_directory(tmp_ / "kept" / "x")) << "links inside are not followed";

  // The link points at the temporary directory itself, so a removal that followed it would take
  // the whole tree with it.
  fs::create_directory_symlink(tmp_.path(), tmp_ / "l");
  ASSERT_TRUE(cp::remove_entry(tmp_ / "l", fs::file_type::symlink));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_ / "l")));
  EXPECT_TRUE(fs::is_directory(tmp_.path()));

  // Where unlink fails on what was seen as a link, an empty directory is removed instead.
  fs::create_directory(tmp_ / "was-link");
  ASSERT_TRUE(cp::remove_entry(tmp_ / "was-link", fs::file_type::symlink));
  EXPECT_FALSE(fs::exists(tmp_ / "was-link"));

  // Neither works: the unlink error.
  fs::create_directories(tmp_ / "full" / "x");
  // The type passed in is wrong on purpose and the directory is not empty, so both unlink and the
  // fallback fail. The text shows that the first error is the one returned.
  auto removed = cp::remove_entry(tmp_ / "full", fs::file_type::symlink);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().chain(), "Is a directory (os error 21)");

  write_file(tmp_ / "f", "f");
  ASSERT_TRUE(cp::remove_entry(tmp_ / "f", fs::file_type::regular));
  // A second removal of the same file is an error, not a silent success.
  removed = cp::remove_entry(tmp_ / "f", fs::file_type::regular);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().chain(), "No such file or directory (os error 2)");
}

TEST(CopyLinkContext, ThreeTexts) {
  const fs::path p = "/t/a \"b\"";
  // Quotes inside the path are escaped: a "b" appears as a \"b\" within the outer quotes.
  EXPECT_EQ(cp::link_context("symlink", p, std::nullopt), "Failed to create symlink at \"/t/a \\\"b\\\"\"");
  // Only the outermost message of the removal error is quoted: "outer" appears, the permission
  // error beneath it does not.
  EXPECT_EQ(cp::link_context("symlink", p,
                             cp::Blocked::removal_failed(util::Error::from_errno(EACCES).context("outer"))),
            "Failed to create symlink at \"/t/a \\\"b\\\"\"; the existing entry there could not be removed first: "
            "outer");
  EXPECT_EQ(cp::link_context("symlink", p, cp::Blocked::inspection_failed(util::Error::from_errno(EACCES))),
            "Failed to create symlink at \"/t/a \\\"b\\\"\"; whether anything was already there could not be "
            "inspected first, so no removal was attempted: Permission denied (os error 13)");
}

// The copies above where copy_file_range cannot copy, as strace answers for it. Where it
// refuses (across file systems on most kernels, or on one without it), from the second
// call on: the first call copies a file whole, every later one is refused, so one file
// goes on by reads and writes from where copy_file_range left it and every other from its
// start. Where it answers 0 at once for a file that is not empty (Linux 5.3 to 5.18
// across file systems), for every call: each file is copied by reads and writes, and an
// empty one stays empty.
TEST(CopyOnOlderKernels, CopiesAreWholeWhereCopyFileRangeGivesUp) {
  if (auto why = testsupport::strace_unusable()) GTEST_SKIP() << *why;
  for (const char* inject : {"inject=copy_file_range:error=EXDEV:when=2+", "inject=copy_file_range:retval=0"}) {
    SCOPED_TRACE(inject);
    // Starts this same test binary under strace, limited to the two named tests; the trace option
    // restricts tracing to the one call being tampered with.
    auto run = testsupport::run_injected(
        {"-e", "trace=copy_file_range", "-e", inject},
        testsupport::this_test_binary(
            "CopyTest.FreshCopyKeepsContentsModesAndLinkTexts:CopyTest.ExistingDestinationEntriesAreReplacedOrMerged"));
    // The 2 is the number of tests in the filter above and has to change with it.
    EXPECT_TRUE(testsupport::all_passed(run.result, 2)) << run.result.out << run.result.err;
    // Guards against an empty pass: without tampered calls in the trace, the two tests would have
    // proved nothing about the fallback.
    EXPECT_GE(testsupport::injected_calls(run.trace, "copy_file_range"), 2u) << run.trace;
  }
}
