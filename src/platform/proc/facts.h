// What /proc tells about a process: the fields of its stat line that tell processes
// apart, its owner, its argument vector and its executable.
//
// Every read goes through one open descriptor of /proc/PID, so all facts come from the
// same process: a pid that is reused in the middle makes the reads fail instead of
// mixing two processes. Reads are bounded and never follow a link out of /proc; a
// process that vanishes in the middle simply has no facts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::proc {

// The fields of /proc/PID/stat that tell a process apart.
struct StatFields {
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  // Clock ticks after boot (field 22).
  std::uint64_t start_time = 0;
  // Ended: a zombie or dead.
  bool ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
  bool operator==(const StatFields&) const = default;
};
// Parses the text of /proc/PID/stat (the command name in parentheses may hold anything,
// spaces and parentheses included).
std::optional<StatFields> parse_stat(std::string_view text);

// What /proc says of a live process.
struct ProcessFacts {
  StatFields stat;
  uid_t uid = 0;                  // owner of /proc/PID
  std::vector<std::string> argv;  // /proc/PID/cmdline
  bool ended() const { return stat.ended(); }
};
// None when there is no such process (or it went away while it was read).
std::optional<ProcessFacts> process_facts(pid_t pid);

// The executable a process runs (the text of the /proc/PID/exe link, never followed,
// without the " (deleted)" the kernel appends for a replaced file). None when it cannot
// be read (gone, another user's process, a kernel thread).
std::optional<std::string> executable_of(pid_t pid);

// Whether a process of group `pgid` is left (a zombie counts until it is reaped).
bool group_alive(pid_t pgid);
// Whether a process of group `pgid` still runs (zombies do not count: their parent may
// be slow to reap them). Looks through /proc when the group exists at all.
bool group_running(pid_t pgid);

// The pids in /proc, in order.
std::vector<pid_t> all_pids();

}  // namespace platform::proc
