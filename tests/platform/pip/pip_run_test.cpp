// Running pip: the command line, the environment, where the child lands, the refusal of
// anything but the user tree, and the pinned bounded install. A fake `pip` module in a
// venv made without pip records what it was started with and answers as scripted; one
// real install goes through the test world's local index.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/pip/pip.h"
#include "platform/python_env/probe.h"
#include "support/test_support.h"
#include "support/test_world.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::PythonChoice;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Records argv, the relevant environment, the working directory, standard input, the
// process group and sys.path[0] as "key=value" lines, then prints the scripted output
// and exits with the scripted status (after an optional sleep).
constexpr const char* FAKE_PIP = R"PY(
import os, sys, time
d = os.environ["KV_FAKE_PIP_DIR"]
keys = ["PIP_USER", "PIP_REQUIRE_VIRTUALENV", "PIP_TARGET", "PIP_PREFIX", "PYTHONNOUSERSITE",
        "PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "PIP_INDEX_URL"]
lines = ["argv=" + "\x1f".join(sys.argv[1:]), "cwd=" + os.getcwd(), "path0=" + sys.path[0],
         "stdin_null=" + str(os.path.samestat(os.fstat(0), os.stat("/dev/null"))),
         "pgid=" + str(os.getpgrp()), "pid=" + str(os.getpid())]
lines += [k + "=" + os.environ.get(k, "<unset>") for k in keys]
with open(os.path.join(d, "record"), "w") as f:
    f.write("\n".join(lines) + "\n")
def scripted(name):
    try:
        with open(os.path.join(d, name), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""
sys.stdout.buffer.write(scripted("stdout")); sys.stdout.flush()
sys.stderr.buffer.write(scripted("stderr")); sys.stderr.flush()
time.sleep(float(scripted("sleep") or b"0"))
sys.exit(int(scripted("exit") or b"0"))
)PY";

// A stray pip that must never run: it sits in the test's working directory.
constexpr const char* STRAY_PIP = R"PY(
import os
open(os.path.join(os.environ["KV_FAKE_PIP_DIR"], "stray"), "w").close()
)PY";

class FakePip : public ::testing::Test {
 protected:
  void SetUp() override {
    testworld::make_bare_venv(dir_ / "venv");
    testsupport::write_file(testworld::site_packages(dir_ / "venv") / "pip" / "__init__.py", "");
    testsupport::write_file(testworld::site_packages(dir_ / "venv") / "pip" / "__main__.py", FAKE_PIP);
    fs::create_directories(dir_ / "fake");
    testsupport::write_file(dir_ / "cwd" / "pip" / "__init__.py", "");
    testsupport::write_file(dir_ / "cwd" / "pip" / "__main__.py", STRAY_PIP);
  }

  PythonChoice user() const { return {testworld::tree_python(dir_ / "venv"), PythonChoice::Tree::User}; }
  void script(const std::string& name, const std::string& value) { testsupport::write_file(dir_ / "fake" / name, value); }

  std::map<std::string, std::string> record() const {
    std::map<std::string, std::string> fields;
    std::string text = testsupport::read_file(dir_ / "fake" / "record");
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto end = text.find('\n', pos);
      auto line = text.substr(pos, end - pos);
      auto eq = line.find('=');
      if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
      pos = end == std::string::npos ? text.size() : end + 1;
    }
    return fields;
  }
  bool stray_ran() const { return fs::exists(dir_ / "fake" / "stray"); }

  testsupport::TempDir dir_{"kvpip"};
  // Every PIP_* and PYTHON* setting the program must override or drop, plus one it must
  // pass on.
  testworld::ScrubbedProcessEnv env_{{{"KV_FAKE_PIP_DIR", (dir_ / "fake").string()},
                                      {"PIP_USER", "1"},
                                      {"PIP_REQUIRE_VIRTUALENV", "1"},
                                      {"PIP_TARGET", "/nonexistent/target"},
                                      {"PIP_PREFIX", "/nonexistent/prefix"},
                                      {"PYTHONPATH", "/nonexistent/pythonpath"},
                                      {"PYTHONSTARTUP", "/nonexistent/startup.py"},
                                      {"PIP_INDEX_URL", "http://127.0.0.1:9/simple"}}};
};

// Runs `fn` with this process's working directory set to `dir`.
template <class Fn>
auto in_directory(const fs::path& dir, Fn fn) {
  auto old = fs::current_path();
  fs::current_path(dir);
  auto result = fn();
  fs::current_path(old);
  return result;
}

void expect_pip_environment(const std::map<std::string, std::string>& rec) {
  EXPECT_EQ(rec.at("PIP_USER"), "0");
  EXPECT_EQ(rec.at("PIP_REQUIRE_VIRTUALENV"), "0");
  EXPECT_EQ(rec.at("PIP_TARGET"), "<unset>");
  EXPECT_EQ(rec.at("PIP_PREFIX"), "<unset>");
  EXPECT_EQ(rec.at("PYTHONNOUSERSITE"), "1");
  EXPECT_EQ(rec.at("PYTHONPATH"), "<unset>");
  EXPECT_EQ(rec.at("PYTHONHOME"), "<unset>");
  EXPECT_EQ(rec.at("PYTHONSTARTUP"), "<unset>");
  EXPECT_EQ(rec.at("PIP_INDEX_URL"), "http://127.0.0.1:9/simple");  // the user's settings still apply
  EXPECT_EQ(rec.at("cwd"), platform::process::PYTHON_CHILD_DIR);
  EXPECT_EQ(rec.at("stdin_null"), "True");
}

TEST_F(FakePip, RunPipCommandLineEnvironmentAndOutput) {
  script("stdout", "out bytes\n");
  script("stderr", "ERROR: nope\nhint: try again\n");
  script("exit", "3");
  auto command = platform::pip::pip_command(user());
  ASSERT_TRUE(command) << command.error().chain();
  command->arg("--upgrade").arg("--pre").arg("korvane-vantor");
  // A hostile working directory (with its own pip) and a standard input that is not
  // /dev/null: neither reaches pip.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  int saved_stdin = ::dup(0);
  ::dup2(pipe_fds[0], 0);
  auto out = in_directory(dir_ / "cwd", [&] { return platform::pip::run_pip(*command); });
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);

  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_EQ(out->status.code(), 3);
  EXPECT_EQ(out->stdout_bytes, "out bytes\n");
  EXPECT_EQ(out->stderr_bytes, "ERROR: nope\nhint: try again\n");
  EXPECT_FALSE(stray_ran());
  auto rec = record();
  EXPECT_EQ(rec.at("argv"), "install\x1f--upgrade\x1f--pre\x1fkorvane-vantor");
  expect_pip_environment(rec);
  // A process group of its own, which the exit can stop as a whole.
  EXPECT_EQ(rec.at("pgid"), rec.at("pid"));
}

TEST_F(FakePip, InstallBlockingPinsTheRequirementInItsOwnGroup) {
  auto status = in_directory(dir_ / "cwd", [&] { return platform::pip::pip_install_blocking(user(), "korvane", "2025.2.0"); });
  ASSERT_TRUE(status) << status.error().chain();
  EXPECT_FALSE(stray_ran());
  auto rec = record();
  EXPECT_EQ(rec.at("argv"), "install\x1fkorvane==2025.2.0");
  expect_pip_environment(rec);
  EXPECT_EQ(rec.at("pgid"), rec.at("pid"));
}

TEST_F(FakePip, InstallBlockingFailureCarriesTheReport) {
  script("stderr", "ERROR: Cannot install korvane\nhint: see docs\n  more hint\n\nlast\n");
  script("stdout", "Collecting korvane\nThe conflict is caused by:\n    korvane 2025.2.0 depends on x\n");
  script("exit", "1");
  auto status = platform::pip::pip_install_blocking(user(), "korvane", "2025.2.0");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().chain(),
            "pip install korvane==2025.2.0 failed: ERROR: Cannot install korvane\n\nlast\n"
            "The conflict is caused by:\n    korvane 2025.2.0 depends on x");
}

TEST_F(FakePip, InstallBlockingTimesOutWithPartialStderr) {
  script("stderr", "working on it\n");
  script("sleep", "30");
  auto started = std::chrono::steady_clock::now();
  // Long enough for the fake pip (a Python child) to start and write on a loaded machine.
  auto status = platform::pip::pip_install_blocking(user(), "korvane", "2025.2.0", 3s);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().chain(), "pip install korvane==2025.2.0 timed out after 3s; partial stderr: working on it");
  EXPECT_EQ(status.error().os_error(), ETIMEDOUT);
  EXPECT_LT(took, 10s);
}

TEST_F(FakePip, RefusesEverythingButTheUserTree) {
  const std::pair<PythonChoice, std::string> refused[] = {
      {{testworld::tree_python(dir_ / "venv"), PythonChoice::Tree::Bundled},
       "Refusing to run pip with the bundled Python \"" + testworld::tree_python(dir_ / "venv").string() +
           "\": packages are only installed into the user's private Python tree"},
      {{"python3", PythonChoice::Tree::System},
       "Refusing to run pip with the system Python \"python3\": packages are only installed into the user's "
       "private Python tree"},
  };
  for (const auto& [choice, text] : refused) {
    auto command = platform::pip::pip_command(choice);
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error().chain(), text);
    auto status = platform::pip::pip_install_blocking(choice, "korvane", "2025.2.0");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().chain(), text);
  }
  EXPECT_TRUE(platform::pip::check_install_target(user()));
  EXPECT_FALSE(fs::exists(dir_ / "fake" / "record"));
}

TEST(PipMissingInterpreter, StartErrors) {
  testsupport::TempDir dir("kvpip");
  PythonChoice missing{dir / "python" / "bin" / "python3", PythonChoice::Tree::User};
  auto status = platform::pip::pip_install_blocking(missing, "korvane", "2025.2.0");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "Failed to run pip install");
  ASSERT_EQ(status.error().messages().size(), 2u);
  EXPECT_TRUE(platform::process::is_not_found(status.error()));

  auto command = platform::pip::pip_command(missing);
  ASSERT_TRUE(command);
  auto out = platform::pip::run_pip(*command);
  ASSERT_FALSE(out);
  EXPECT_TRUE(platform::process::is_not_found(out.error()));
}

// The real thing: pip from a copied resources tree installs a pinned version from the
// local index into the copy, and only there.
TEST(PipRealInstall, PinnedInstallFromLocalIndexIntoCopiedTree) {
  testsupport::TempDir dir("kvpip");
  testworld::copy_tree(testworld::resources_tree(), dir / "python");
  testworld::IndexServer index;
  index.add_release("korvane", "2025.3.0");
  testworld::ScrubbedProcessEnv env({{"PIP_INDEX_URL", index.simple_url()}});
  PythonChoice copy{testworld::tree_python(dir / "python"), PythonChoice::Tree::User};

  auto status = platform::pip::pip_install_blocking(copy, "korvane", "2025.3.0", 240s);
  ASSERT_TRUE(status) << status.error().chain();
  auto installed = platform::python_env::probe::read_package_version(copy.path, "korvane");
  ASSERT_TRUE(installed) << installed.error().chain();
  EXPECT_EQ(installed->value_or("<none>"), "2025.3.0");
  auto bundled = platform::python_env::probe::read_package_version(testworld::tree_python(testworld::resources_tree()),
                                                                    "korvane");
  ASSERT_TRUE(bundled) << bundled.error().chain();
  EXPECT_EQ(bundled->value_or("<none>"), testworld::BUNDLED_KORVANE_VERSION);

  // A version the index does not have: pip's own failure, condensed.
  auto missing = platform::pip::pip_install_blocking(copy, "korvane", "9.9.9", 240s);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("pip install korvane==9.9.9 failed: "));
  EXPECT_THAT(missing.error().message(), HasSubstr("korvane==9.9.9"));
}

}  // namespace
