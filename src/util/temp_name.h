// The name of the temporary file through which a file is put in place (written whole,
// then renamed over the file): made and read back in this one place, so that whoever
// clears leftovers of killed writers reads exactly what the writers make.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// The temporary name for the file `name` (a file name, no directory), in the file's
// directory: ".{name}.{pid}.{n}.tmp", the name as UTF-8 (invalid bytes replaced), `pid`
// the writer's, `n` a counter value of the writer's that keeps its names apart
// (util::TMP_COUNTER for util::atomic_write).
std::string temp_name_for(std::string_view name, pid_t pid, uint64_t n);

// The writer's pid and counter value of a temporary name that temp_name_for makes.
struct TempName {
  pid_t pid = 0;
  uint64_t n = 0;
  bool operator==(const TempName&) const = default;
};
// Whether `file_name` is a temporary name for the file `name` (exactly as
// temp_name_for(name, pid, n) writes it, for a pid above 0), and whose.
std::optional<TempName> parse_temp_name(std::string_view file_name, std::string_view name);

}  // namespace util
