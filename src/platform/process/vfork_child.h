// What a child dying with the application runs between the vfork and the exec (see
// spawner_thread.h): its whole set-up is planned beforehand, as plain data the child only
// reads, and carried out with raw system calls.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/process/command.h"

namespace platform::process {

// Where the child execs: the program itself when it names a path, else each entry of
// this process's PATH joined with it, in order, as execvp searches (an empty entry is
// the working directory; without PATH, /bin:/usr/bin).
std::vector<std::string> exec_candidates(const std::string& program);

// What the child does between the vfork and the exec. It shares this process's memory
// while the spawner thread waits for it: it only reads this plan (made beforehand) and
// makes raw system calls (see vfork_child.cpp). A failure writes its errno into `report`
// and ends the child.
struct ChildPlan {
  pid_t parent = 0;
  Group group = Group::Inherit;
  Stdio io[3];
  int io_fd[3] = {-1, -1, -1};  // the descriptor to put at 0-2 (Fd and Piped)
  const char* dir = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  std::vector<const char*> candidates;
  int report = -1;
  // Without close_range and /proc, every descriptor below it is closed
  // (util::last_resort_fd_bound).
  int close_bound = 0;
};

// vfork, as posix_spawn does (no copy of this process's page tables): the calling thread
// waits until the child has exec'd or ended. The child's pid, or -1 with errno set.
pid_t start_child(const ChildPlan& plan);

}  // namespace platform::process
