#include "framework/process_info.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "logging/log.h"
#include "util/file_util.h"
#include "util/text.h"

namespace framework {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOG_TARGET = "korvane_desktop::framework";

util::Result<fs::path> read_self_exe() {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return util::fail(util::Error::last_os_error().context("could not resolve the executable's path"));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return fs::path(buf);
    }
    if (buf.size() >= (1u << 16))
      return util::fail(util::Error::from_errno(ENAMETOOLONG).context("could not resolve the executable's path"));
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> read_cmdline() {
  auto raw = util::read_file("/proc/self/cmdline");
  if (!raw) return {};
  return util::split_nul_separated(*raw);
}

}  // namespace

std::optional<fs::path> running_appimage(const char* appimage, const char* appdir, const fs::path& self_exe) {
  if (!appimage || !*appimage) return std::nullopt;
  auto ignore = [&](std::string_view why) {
    LOG_DEBUG("Ignoring APPIMAGE={}: {}", util::quoted(appimage), why);
    return std::nullopt;
  };
  if (appimage[0] != '/') return ignore("not an absolute path");
  if (!appdir || appdir[0] != '/') return ignore("no AppImage mount (APPDIR) is set");
  std::error_code ec;
  const fs::path mount = fs::canonical(appdir, ec);
  if (ec || mount == mount.root_path()) return ignore("its mount (APPDIR) is not a directory");
  const fs::path rel = self_exe.lexically_normal().lexically_relative(mount);
  if (rel.empty() || *rel.begin() == ".." || rel == ".")
    return ignore(fmt::format("this executable ({}) does not run from its mount {}", util::quoted(self_exe),
                              util::quoted(mount)));
  if (!fs::is_regular_file(appimage, ec)) return ignore("not a file");
  return fs::path(appimage);
}

std::optional<fs::path> running_appimage() {
  auto exe = read_self_exe();
  if (!exe) return std::nullopt;
  return running_appimage(std::getenv("APPIMAGE"), std::getenv("APPDIR"), *exe);
}

ProcessInfo ProcessInfo::resolve() {
  ProcessInfo info;
  auto exe = read_self_exe();
  if (exe) {
    info.binary_dir = exe->parent_path();
    info.executable = *exe;
  } else {
    info.error = exe.error();
  }
  if (exe) info.appimage = running_appimage(std::getenv("APPIMAGE"), std::getenv("APPDIR"), *exe);
  if (info.appimage) info.executable = *info.appimage;
  info.argv = read_cmdline();
  return info;
}

void reset_reserved_signals(int rtmin) {
  // The kernel's sigaction for SIG_DFL with no flags and an empty mask is all zeros,
  // whatever the architecture's field layout.
  unsigned long dfl[4] = {0, 0, 0, 0};
  for (int sig = 32; sig < rtmin; ++sig) ::syscall(SYS_rt_sigaction, sig, dfl, nullptr, sizeof(unsigned long));
}

void reset_signals_for_exec() {
  sigset_t empty;
  sigemptyset(&empty);
  ::pthread_sigmask(SIG_SETMASK, &empty, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    (void)::sigaction(sig, &dfl, nullptr);  // refused for the reserved ones, see below
  }
  reset_reserved_signals(SIGRTMIN);
}

util::Error exec_image(const fs::path& executable, const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv;
  if (args.empty()) args.push_back(executable.native());
  std::vector<char*> c_args;
  c_args.reserve(args.size() + 1);
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  reset_signals_for_exec();
  ::execv(executable.c_str(), c_args.data());
  return util::Error::last_os_error();
}

}  // namespace framework
