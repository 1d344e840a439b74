// Child processes: one runner on posix_spawn for every child the program starts.
//
// Every child gets an empty signal mask and default signal dispositions (the program
// blocks SIGINT/SIGTERM in all threads and ignores SIGPIPE, and both would otherwise
// survive the exec), every descriptor but 0-2 closed, and standard input from
// /dev/null unless the caller says otherwise. Where it lands (own process group, new
// session, working directory, extra environment changes, standard streams) is an
// option of `Command`, so the bounded runs, pip, the backend and a detached start all
// use the same spawn.
//
// A child that must not outlive this process (`Command::die_with_app`: the probes and
// pip, which nobody would supervise once we are gone) is sent SIGKILL by the kernel when
// this process ends, however it ends. The kernel sends that signal when the *thread*
// that forked the child ends, so these children are forked by one spawner thread that
// lives as long as the process; the calling thread only waits for the fork.
//
// This header is the runner's whole public face; the parts live beside it:
//   command.h/.cpp         what to start (`Command`, `Stdio`, `Group`) and its exec arrays (`ExecArgs`)
//   child.h/.cpp           a started child (`Child`), its wait and its exit status
//   spawn.cpp              `spawn`: the posix_spawn path
//   spawner_thread.h/.cpp  the thread that starts the children dying with the app
//   vfork_child.h/.cpp     what such a child runs between the vfork and the exec
//   python.h/.cpp          the Python children and the tail of output for log lines
#pragma once

#include "platform/process/child.h"
#include "platform/process/command.h"
#include "platform/process/python.h"
#include "util/error.h"

namespace platform::process {

// Starts the command. The error is the start error (ENOENT, "not found", for a missing
// program; see `is_not_found`).
util::Result<Child> spawn(const Command& command);

// Whether an error is a start error of the kind "not found".
bool is_not_found(const util::Error& error);

}  // namespace platform::process
