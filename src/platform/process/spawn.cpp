// spawn: the posix_spawn path, and the hand-over of a child dying with the application
// to the spawner thread.
#include "platform/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/process/spawner_thread.h"

namespace platform::process {
namespace {

// Owns the spawn attribute objects for the length of one spawn.
struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
};

// Sets up one standard stream of the child. For a pipe, `parent_end` receives this
// process's end and `child_end` the end that is closed here once the child started.
int plan_stdio(SpawnAttrs& sa, const Stdio& io, int target, UniqueFd& parent_end, UniqueFd& child_end) {
  switch (io.kind) {
    case Stdio::Kind::Inherit:
      return 0;
    case Stdio::Kind::Null:
      return posix_spawn_file_actions_addopen(&sa.actions, target, "/dev/null",
                                              target == 0 ? O_RDONLY : O_WRONLY, 0);
    case Stdio::Kind::Fd:
      // dup2 onto the same number clears close-on-exec (glibc), so this works for 0-2 too.
      return posix_spawn_file_actions_adddup2(&sa.actions, io.fd, target);
    case Stdio::Kind::Piped: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
      UniqueFd read_end(fds[0]), write_end(fds[1]);
      if (target == 0) {
        child_end = std::move(read_end);
        parent_end = std::move(write_end);
      } else {
        child_end = std::move(write_end);
        parent_end = std::move(read_end);
      }
      return posix_spawn_file_actions_adddup2(&sa.actions, child_end.get(), target);
    }
  }
  return EINVAL;
}

}  // namespace

util::Result<Child> spawn(const Command& command) {
  if (command.dies_with_app()) return spawn_dying_with_app(command);

  SpawnAttrs sa;
  UniqueFd parent_in, parent_out, parent_err;
  UniqueFd child_in, child_out, child_err;

  int rc = plan_stdio(sa, command.stdin_io(), 0, parent_in, child_in);
  if (rc == 0) rc = plan_stdio(sa, command.stdout_io(), 1, parent_out, child_out);
  if (rc == 0) rc = plan_stdio(sa, command.stderr_io(), 2, parent_err, child_err);
  if (rc == 0 && command.dir())
    rc = posix_spawn_file_actions_addchdir_np(&sa.actions, command.dir()->c_str());
  // Whatever this process holds open, the child sees only 0-2.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  if (rc != 0) return util::fail(util::Error::from_errno(rc));

  sigset_t empty_mask, all_signals;
  sigemptyset(&empty_mask);
  sigfillset(&all_signals);
  // glibc leaves its two internal signals (32 and 33) out of sigfillset and sets them to
  // SIG_IGN in the child unless they are in the default set, so the child would start
  // with them ignored. Name them here by their bits (sigaddset refuses them).
  all_signals.__val[0] |= (1UL << (32 - 1)) | (1UL << (33 - 1));
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setsigmask(&sa.attr, &empty_mask);
  posix_spawnattr_setsigdefault(&sa.attr, &all_signals);
  switch (command.group()) {
    case Group::Inherit:
      break;
    case Group::Own:
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&sa.attr, 0);
      break;
    case Group::NewSession:
      flags |= POSIX_SPAWN_SETSID;
      break;
  }
  posix_spawnattr_setflags(&sa.attr, flags);

  const std::string& program = command.program().native();
  const ExecArgs exec_args(command);
  pid_t pid = -1;
  bool search_path = program.find('/') == std::string::npos;
  rc = search_path ? ::posix_spawnp(&pid, program.c_str(), &sa.actions, &sa.attr, exec_args.argv(), exec_args.envp())
                   : ::posix_spawn(&pid, program.c_str(), &sa.actions, &sa.attr, exec_args.argv(), exec_args.envp());
  if (rc != 0) return util::fail(util::Error::from_errno(rc));
  return Child(pid, command.group(), std::move(parent_in), std::move(parent_out), std::move(parent_err));
}

bool is_not_found(const util::Error& error) { return error.os_error() == ENOENT; }

}  // namespace platform::process
