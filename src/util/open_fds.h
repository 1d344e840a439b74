// The descriptors this process holds open, walked for a child between its fork (or
// vfork) and its exec, where the kernel cannot close or mark a whole range at once.
//
// The walk runs where only async-signal-safe code may: in a forked child of a
// multithreaded process, and in a vfork child that shares our memory, our locks and
// errno with the thread that made it. So it makes raw system calls only (no libc wrapper
// that may take a lock, be a cancellation point or be swapped for a sanitizer's
// version), reads /proc/self/fd with getdents64 into a buffer on its own stack, and
// allocates nothing. The action it calls is held to the same rules.
#pragma once

namespace util {

// Called for each descriptor of the walk with the caller's `context`; true when it
// closed the descriptor (the listing has changed: see for_each_open_fd).
using OpenFdAction = bool (*)(int fd, void* context);

// Calls `action` for every descriptor from `lowest` on that /proc/self/fd lists (never
// for the walk's own descriptor of that directory). A directory read while its entries
// go may skip some, so after a batch in which the action closed anything, the list is
// read again from its start, until a round closes nothing more. Where the list cannot
// be read whole (no /proc), the action is called for every number from `lowest` to
// below `bound` instead, open or not (see last_resort_fd_bound).
void for_each_open_fd(int lowest, int bound, OpenFdAction action, void* context);

// The bound of the last-resort walk: the higher of the soft and the hard limit of open
// files (a descriptor opened before the soft limit was lowered lies above it). The
// hard limit is at most fs.nr_open; without an answer, that setting's default. Asked
// before the fork, where libc may be called.
int last_resort_fd_bound();

}  // namespace util
