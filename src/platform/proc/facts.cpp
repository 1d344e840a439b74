/*
 * Turns the text files and links under /proc into typed facts about processes and process groups.
 * Single-process queries open the process's directory once and read relative to that descriptor,
 * and parse_stat turns the stat text into fields for both process_facts and group_running.
 * Failures come back as an empty optional, false or a shorter list, so a caller cannot tell a
 * vanished process from an unreadable one.
 */
#include "platform/proc/facts.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "platform/proc/read.h"
#include "platform/process/process.h"
#include "util/text.h"

namespace platform::proc {

namespace {

constexpr std::size_t STAT_MAX_BYTES = 4096;
constexpr std::size_t CMDLINE_MAX_BYTES = 256 * 1024;

std::optional<std::uint64_t> to_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first character it cannot use, so the end check is what
  // rejects "12a"; a value beyond 64 bits fails through ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<pid_t> to_pid(std::string_view text) {
  const auto value = to_u64(text);
  if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return static_cast<pid_t>(*value);
}

}  // namespace

std::optional<StatFields> parse_stat(std::string_view text) {
  // "pid (comm) state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  //  utime stime cutime cstime priority nice num_threads itrealvalue starttime ..."
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  // Counting starts after the last parenthesis: in "7 (a) b) S 1 7 ..." the name is "a) b" and the
  // first field is S.
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty() && fields.size() < 20) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // fields[0] is field 3 (state), [1] field 4 (ppid), [2] field 5 (pgrp), [19] field 22.
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  const auto ppid = to_pid(fields[1]);
  const auto pgrp = to_pid(fields[2]);
  const auto start_time = to_u64(fields[19]);
  // A parent of 0, as pid 1 has, is valid; a negative number is not, because to_pid takes digits
  // only.
  if (!ppid || !pgrp || !start_time) return std::nullopt;
  return StatFields{fields[0][0], *ppid, *pgrp, *start_time};
}

std::optional<ProcessFacts> process_facts(pid_t pid) {
  auto dir = open_process_dir(pid);
  if (!dir) return std::nullopt;
  auto stat_text = read_at(dir.get(), "stat", STAT_MAX_BYTES);
  if (!stat_text) return std::nullopt;
  auto fields = parse_stat(*stat_text);
  if (!fields) return std::nullopt;
  ProcessFacts facts;
  facts.stat = *fields;
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return std::nullopt;
  facts.uid = st.st_uid;
  // A zombie's command line is empty; another user's may be unreadable.
  if (auto cmdline = read_at(dir.get(), "cmdline", CMDLINE_MAX_BYTES)) facts.argv = util::split_nul_separated(*cmdline);
  // Still there after the reads (the descriptor never reaches a later process of the
  // same pid, so the facts are all of this one).
  auto again = read_at(dir.get(), "stat", STAT_MAX_BYTES);
  const auto still = again ? parse_stat(*again) : std::nullopt;
  // Only the start time is compared, since the state or the parent may rightly change between the
  // two reads.
  if (!still || still->start_time != fields->start_time) return std::nullopt;
  return facts;
}

std::optional<std::string> executable_of(pid_t pid) {
  auto dir = open_process_dir(pid);
  if (!dir) return std::nullopt;
  auto target = read_link_at(dir.get(), "exe");
  if (!target) return std::nullopt;
  constexpr std::string_view deleted = " (deleted)";
  if (target->ends_with(deleted)) target->resize(target->size() - deleted.size());
  return target;
}

bool group_alive(pid_t pgid) {
  // Zero would make kill ask about the caller's own group, and a negative value would turn into a
  // single positive pid.
  if (pgid <= 0) return false;
  // Signal 0 delivers nothing and only checks; EPERM means that the group has members this user
  // may not signal.
  return ::kill(-pgid, 0) == 0 || errno == EPERM;
}

bool group_running(pid_t pgid) {
  if (!group_alive(pgid)) return false;
  for (pid_t pid : all_pids()) {
    auto dir = open_process_dir(pid);
    if (!dir) continue;
    auto text = read_at(dir.get(), "stat", STAT_MAX_BYTES);
    const auto fields = text ? parse_stat(*text) : std::nullopt;
    if (fields && fields->pgrp == pgid && !fields->ended())
      return true;
  }
  return false;
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  DIR* listing = ::opendir("/proc");
  if (!listing) return pids;
  while (const dirent* entry = ::readdir(listing)) {
    // The conversion also filters the listing: names such as "self" or "net" are not numbers.
    if (auto pid = to_pid(entry->d_name); pid && *pid > 0) pids.push_back(*pid);
  }
  ::closedir(listing);
  // readdir promises no order.
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace platform::proc
