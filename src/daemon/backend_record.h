// What lets a start find a backend that an earlier run left behind (the application was
// killed, or exited while its backend ignored SIGTERM): the record of the running
// backend in the data directory.
#pragma once

#include <sys/types.h>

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
// A record larger than this is not ours (the backend's command line holds a path).
inline constexpr std::size_t BACKEND_RECORD_MAX_BYTES = 64 * 1024;

// A process named by its pid and its start time in clock ticks after boot (field 22 of
// /proc/PID/stat): together they never name a later process that reuses the pid.
struct RecordedProcess {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  bool operator==(const RecordedProcess&) const = default;
};

// The backend a run started: its pid (also its group id), its start time and the port
// it was given; the application that started it; the backend's command line.
//
// Records written before the application and the command line were kept have neither
// (`app` and `argv` empty); they still name the backend.
struct BackendRecord {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  std::uint16_t port = 0;
  std::optional<RecordedProcess> app;
  std::vector<std::string> argv;
  bool operator==(const BackendRecord&) const = default;
};

// {"pid":N,"start_time":N,"port":N,"app_pid":N,"app_start_time":N,"argv":["..",..]};
// the three-member form when the record has no application.
std::string record_text(const BackendRecord& record);
// The record of `record_text`, in either form; anything else is an error.
util::Result<BackendRecord> parse_record(std::string_view text);

// Writes the record atomically (a new file, 0600).
util::Status write_record(const std::filesystem::path& path, const BackendRecord& record);
// None when there is no record. An error when the file is not a small regular file of
// this user (a link is not followed) or does not hold a record.
util::Result<std::optional<BackendRecord>> read_record(const std::filesystem::path& path);
// Removes the record; a missing file is fine.
void remove_record(const std::filesystem::path& path);
// The temporary files of record writes (util::atomic_write) beside the record whose
// writers are gone: killed in the middle of a write. Only regular files of this user;
// never those of this process or of any live one.
std::vector<std::filesystem::path> stale_record_temp_files(const std::filesystem::path& path);

}  // namespace korvane::daemon
