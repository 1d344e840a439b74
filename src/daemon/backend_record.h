// What lets a start find a backend that an earlier run left behind (the application was
// killed, or exited while its backend ignored SIGTERM): the record of the running
// backend in the data directory, the facts /proc gives about a process, and the check
// whether something already listens on the backend's port.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace korvane::daemon {

// The record's file name in the data directory.
inline constexpr const char* BACKEND_RECORD_FILE = "backend.json";
// A record larger than this is not ours.
inline constexpr std::size_t BACKEND_RECORD_MAX_BYTES = 4096;

// The backend a run started: its pid (also its group id), its start time in clock
// ticks after boot (field 22 of /proc/PID/stat) and the port it was given.
struct BackendRecord {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  std::uint16_t port = 0;
  bool operator==(const BackendRecord&) const = default;
};

// {"pid":N,"start_time":N,"port":N}
std::string record_text(const BackendRecord& record);
// The record of `record_text`; anything else is an error.
util::Result<BackendRecord> parse_record(std::string_view text);

// Writes the record atomically (a new file, 0600).
util::Status write_record(const std::filesystem::path& path, const BackendRecord& record);
// None when there is no record. An error when the file is not a small regular file of
// this user (a link is not followed) or does not hold a record.
util::Result<std::optional<BackendRecord>> read_record(const std::filesystem::path& path);
// Removes the record; a missing file is fine.
void remove_record(const std::filesystem::path& path);

// The fields of /proc/PID/stat that tell a process apart.
struct StatFields {
  char state = '?';
  pid_t pgrp = 0;
  std::uint64_t start_time = 0;
};
// Parses the text of /proc/PID/stat (the command name in parentheses may hold anything,
// spaces and parentheses included).
std::optional<StatFields> parse_stat(std::string_view text);

// What /proc says of a live process: none when there is no such process.
struct ProcessFacts {
  StatFields stat;
  uid_t uid = 0;                  // owner of /proc/PID
  std::vector<std::string> argv;  // /proc/PID/cmdline
  // Ended: a zombie or dead.
  bool ended() const { return stat.state == 'Z' || stat.state == 'X' || stat.state == 'x'; }
};
std::optional<ProcessFacts> process_facts(pid_t pid);

// Whether something accepts connections on 127.0.0.1:port within `timeout`.
bool port_in_use(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

}  // namespace korvane::daemon
