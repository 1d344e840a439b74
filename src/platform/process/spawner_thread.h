// The start of a child that dies with the application (`Command::die_with_app`). The
// kernel sends a child's parent-death signal when the thread that forked it ends, not
// the process, and the threads that run children come and go: these children are forked
// by one spawner thread, started on first use and never ended, while the calling thread
// waits for the fork. The child itself runs the plan of vfork_child.h.
#pragma once

#include "platform/process/child.h"
#include "platform/process/command.h"
#include "util/error.h"

namespace platform::process {

// Starts the command on the spawner thread, with the same set-up as `spawn`'s
// posix_spawn, and waits until the child has exec'd (or failed: its errno is the error).
util::Result<Child> spawn_dying_with_app(const Command& command);

}  // namespace platform::process
