/*
 * Checks how the control socket's path is built from a data directory and when it is refused. Most
 * tests pass a directory straight to socket_path_for, which appends a fixed suffix and returns
 * either the path or an error whose message is compared in full. The last test calls socket_path
 * instead, which finds the directory from the environment, so it replaces those variables first.
 */
#include "control/protocol/socket_path.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace {

using control::protocol::socket_path_for;

// sizeof also counts the terminating NUL, hence the minus one.
constexpr size_t SUFFIX = sizeof("/control/control.sock") - 1;  // 21

TEST(ControlSocketPath, JoinsControlAndTheSocketName) {
  auto p = socket_path_for(std::filesystem::path("/home/u/.local/share/io.korvane.desktop"));
  // ASSERT rather than EXPECT: the next line dereferences p, which needs a value.
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->native(), "/home/u/.local/share/io.korvane.desktop/control/control.sock");
}

TEST(ControlSocketPath, AcceptsExactly100Bytes) {
  // 1 slash + 78 letters + 21 suffix bytes = 100, the longest path accepted.
  const std::string dir100 = "/" + std::string(100 - SUFFIX - 1, 'a');
  auto p = socket_path_for(std::filesystem::path(dir100));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->native().size(), 100u);

  const std::string dir101 = "/" + std::string(101 - SUFFIX - 1, 'a');
  auto too_long = socket_path_for(std::filesystem::path(dir101));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "control socket path is too long for a unix socket (101 bytes): " + dir101 +
                                            "/control/control.sock");
}

TEST(ControlSocketPath, NamesATooLongPathInPlainForm) {
  // Two bytes that are not UTF-8 count as two bytes and show as replacement characters.
  const std::string dir = "/home/\xFF\xFE/" + std::string(80, 'x');
  auto p = socket_path_for(std::filesystem::path(dir));
  ASSERT_FALSE(p);
  // The count uses the raw bytes, 6 + 2 + 1 + 80 + 21 = 110; each replacement character takes
  // three bytes, so counting the shown text would give 114.
  EXPECT_EQ(p.error().message(), "control socket path is too long for a unix socket (110 bytes): /home/"
                                 "\xEF\xBF\xBD\xEF\xBF\xBD/" +
                                     std::string(80, 'x') + "/control/control.sock");
}

TEST(ControlSocketPath, NeedsADataDirectory) {
  auto p = socket_path_for(std::nullopt);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "could not resolve a directory for the control socket");
}

TEST(ControlSocketPath, UsesTheDataDirectoryWithoutHandle) {
  testsupport::TempDir home("kvsock");
  // XDG_DATA_HOME must not be set, or HOME would not decide the result.
  testsupport::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  testsupport::ScopedEnv h("HOME", home.path().string());
  auto p = control::protocol::socket_path();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, home.path() / ".local/share/io.korvane.desktop/control/control.sock");
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".local"));  // nothing created

  // With the default data directory the path is HOME + 53 bytes, so a long HOME fails.
  const std::string long_home = "/" + std::string(47, 'h');
  // 48 bytes of HOME + 53 = 101, one over the limit.
  testsupport::ScopedEnv h2("HOME", long_home);
  EXPECT_EQ(control::protocol::socket_path().error().message(),
            "control socket path is too long for a unix socket (101 bytes): " + long_home +
                "/.local/share/io.korvane.desktop/control/control.sock");
}

}  // namespace
