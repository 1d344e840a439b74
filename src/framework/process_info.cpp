/*
 * Finds the executable path and arguments at start, and replaces the process image on request. A
 * ProcessInfo from resolve() holds the two values exec_image takes. exec_image resets the signal
 * state just before execv, in two passes: sigaction for ordinary signals, then the raw system call
 * for the reserved ones.
 */
#include "framework/process_info.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/proc/appimage.h"
#include "util/file_util.h"
#include "util/text.h"

namespace framework {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> read_cmdline() {
  auto raw = util::read_file("/proc/self/cmdline");
  // An unreadable cmdline gives an empty vector; exec_image then supplies the executable's path as
  // argv[0].
  if (!raw) return {};
  return util::split_nul_separated(*raw);
}

}  // namespace

ProcessInfo ProcessInfo::resolve() {
  ProcessInfo info;
  auto exe = platform::proc::self_executable();
  if (exe) {
    info.binary_dir = exe->parent_path();
    info.executable = *exe;
  } else {
    info.error = exe.error().context("could not resolve the executable's path");
  }
  if (exe) info.appimage = platform::proc::running_appimage(std::getenv("APPIMAGE"), std::getenv("APPDIR"), *exe);
  // Only executable moves to the AppImage; binary_dir keeps the real binary's directory.
  if (info.appimage) info.executable = *info.appimage;
  info.argv = read_cmdline();
  return info;
}

void reset_reserved_signals(int rtmin) {
  // The kernel's sigaction for SIG_DFL with no flags and an empty mask is all zeros,
  // whatever the architecture's field layout.
  unsigned long dfl[4] = {0, 0, 0, 0};
  // With rtmin at 34 this resets 32 and 33.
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
  // These pointers refer to the strings in args, which must stay unchanged until execv.
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  // If execv fails, the process carries on without its former handlers and mask.
  reset_signals_for_exec();
  ::execv(executable.c_str(), c_args.data());
  return util::Error::last_os_error();
}

}  // namespace framework
