/*
 * Searches PATH for executables and extends PATH for this process and the children that inherit
 * it. Lookup and extension both split the variable anew on each use, so a directory appended here
 * is seen by the next search. Directories are compared by their components as text, which keeps a
 * second call from appending the same one again.
 */
#include "platform/env_path/env_path.h"

#include <sys/stat.h>

#include <cstdlib>

#include "logging/log.h"
#include "util/text.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::platform::env_path";
}

namespace platform::env_path {

namespace {

// PATH split at ":", empty entries included ("" gives one empty entry).
std::vector<std::string> split_path(std::string_view value) {
  std::vector<std::string> entries;
  while (true) {
    auto sep = value.find(':');
    // With no separator left, the length is npos and the entry is the whole rest; "a::b" gives
    // "a", "" and "b".
    entries.emplace_back(value.substr(0, sep));
    if (sep == std::string_view::npos) break;
    value.remove_prefix(sep + 1);
  }
  return entries;
}

struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
  bool operator==(const Components&) const = default;
};

// The path's components the way they compare: empty ones (doubled or trailing
// separators) dropped, "." dropped except as the first component of a relative path.
Components components(std::string_view path) {
  // "/usr//bin/" and "/usr/./bin" both give usr, bin. "./bin" keeps its "." and so differs from
  // "bin", and ".." is kept as an ordinary part, not resolved.
  Components c;
  c.absolute = !path.empty() && path.front() == '/';
  bool leading = true;
  while (true) {
    auto sep = path.find('/');
    std::string_view part = path.substr(0, sep);
    if (!part.empty()) {
      if (part != "." || (leading && !c.absolute)) c.parts.push_back(part);
      leading = false;
    }
    if (sep == std::string_view::npos) break;
    path.remove_prefix(sep + 1);
  }
  return c;
}

}  // namespace

bool is_executable_candidate(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::vector<std::filesystem::path> executables_in_path(std::span<const std::string> names) {
  std::vector<std::filesystem::path> found;
  const char* value = std::getenv("PATH");
  if (!value) return found;
  for (const std::string& entry : split_path(value)) {
    // By POSIX convention an empty entry means the working directory; skipping it keeps that
    // directory out of the search.
    if (entry.empty()) continue;
    for (const std::string& name : names) {
      std::filesystem::path candidate = std::filesystem::path(entry) / name;
      if (is_executable_candidate(candidate)) found.push_back(std::move(candidate));
    }
  }
  return found;
}

bool executable_on_path(std::string_view name) {
  const std::string names[] = {std::string(name)};
  return !executables_in_path(names).empty();
}

// Purely textual: the disk is not consulted, so a link and its target count as different paths.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a.native()) == components(b.native());
}

util::Status append_dirs_to_path(std::span<const std::filesystem::path> dirs) {
  for (const auto& dir : dirs) {
    std::error_code ec;
    // The error_code form makes a missing or unreadable directory a skip instead of an exception.
    if (!std::filesystem::is_directory(dir, ec)) continue;

    // Read again each round because the setenv below changes the value and can invalidate the old
    // pointer. It also means a directory listed twice in dirs is appended once.
    const char* current = std::getenv("PATH");
    const std::string value = current ? current : "";
    const std::vector<std::string> entries = split_path(value);
    bool present = false;
    for (const auto& entry : entries) {
      if (same_path(entry, dir)) present = true;
    }
    if (present) continue;

    // PATH has no way to escape a ":", so such a directory would be read back as two entries.
    // Directories appended in earlier rounds stay on PATH when this returns.
    if (dir.native().find(':') != std::string::npos)
      return util::fail(util::Error("path segment contains separator `:`")
                            .context("Failed to build PATH with Homebrew appended"));
    // Added at the end, so tools already found keep priority. An empty PATH gets no leading ":",
    // which would create an empty entry.
    const std::string updated = value.empty() ? dir.native() : value + ":" + dir.native();
    if (::setenv("PATH", updated.c_str(), 1) != 0)
      return util::fail(util::Error::last_os_error().context("Failed to build PATH with Homebrew appended"));
    LOG_INFO("Appended Homebrew dir {} to PATH", util::quoted(dir));
  }
  return {};
}

util::Status ensure_homebrew_on_path() { return append_dirs_to_path(homebrew_dirs()); }

}  // namespace platform::env_path
