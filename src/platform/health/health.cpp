/*
 * Judges whether the user's Python tree works by letting its core tool check a small
 * configuration, and limits repairs through a counter kept on disk. The probe makes a private
 * directory, writes the file, runs the tool and removes the directory, keeping a rejected
 * configuration apart from a run that failed. The counter functions share one file: asking for a
 * repair raises it, and clearing it restores the full budget.
 */
#include "platform/health/health.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "logging/log.h"
#include "platform/process/process.h"
#include "util/file_util.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::platform::health";

fs::path repair_count_path(const fs::path& parent) { return parent / platform::health::REPAIR_COUNT_FILE; }

// Writes the whole text to a new file that must not exist yet and is never a link.
util::Status write_exclusive(const fs::path& path, std::string_view contents) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return util::fail_errno(errno);
  // Closes the descriptor on the early error returns below.
  platform::process::UniqueFd owned(fd);
  while (!contents.empty()) {
    ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail_errno(errno);
    }
    // A write may take only part of the text; the loop goes on with the remainder.
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  // Ownership is released first so the descriptor is not closed twice. The result is checked
  // because a delayed write error can surface here. EINTR counts as closed, since retrying could
  // hit a descriptor number already reused by another thread.
  if (::close(owned.release()) != 0 && errno != EINTR) return util::fail_errno(errno);
  return {};
}

// The unhealthy verdict's text: trimmed stderr, a line feed when both parts are there,
// trimmed stdout; shortened for logs.
std::string verdict_text(std::string_view stdout_bytes, std::string_view stderr_bytes) {
  std::string err = util::lossy_utf8(stderr_bytes);
  std::string out = util::lossy_utf8(stdout_bytes);
  std::string text(util::trim(err));
  std::string_view out_trimmed = util::trim(out);
  if (!out_trimmed.empty()) {
    if (!text.empty()) text += '\n';
    text += out_trimmed;
  }
  return platform::process::tail_for_log(text);
}

}  // namespace

namespace platform::health {

std::optional<std::uint32_t> parse_counter(std::string_view text) {
  text = util::trim(text);
  // Only one sign is taken off: "+2" gives 2, while "++2", "+ 2" and a lone "+" give none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still be too large: "4294967296" gives an out-of-range error and so none,
  // which read_counter turns into 0.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint32_t read_counter(const fs::path& path) {
  auto text = util::read_file(path, SMALL_FILE_READ);
  if (!text) return 0;
  return parse_counter(*text).value_or(0);
}

bool bump_counter(const fs::path& path, std::uint32_t value) {
  auto written = util::atomic_write(path, std::to_string(value));
  if (written) return true;
  LOG_WARN("Could not persist counter to {}: {:#}", util::quoted(path), written.error());
  return false;
}

// With no file the first call stores 1 and the second stores 2, both allowed; the third finds 2
// and is refused without writing. The count is stored before the repair starts, so one that is
// interrupted still uses up budget.
bool may_repair_tree(const fs::path& python_parent) {
  const fs::path path = repair_count_path(python_parent);
  std::uint32_t count = read_counter(path);
  if (count >= REPAIR_BUDGET) return false;
  return bump_counter(path, count + 1);
}

bool repair_budget_left(const fs::path& python_parent) {
  return read_counter(repair_count_path(python_parent)) < REPAIR_BUDGET;
}

void clear_repair_count(const fs::path& python_parent) {
  const fs::path path = repair_count_path(python_parent);
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  LOG_WARN("Could not clear the repair counter at {} ({}); a future repair may be refused as budget-spent",
           util::quoted(path), util::Error::from_errno(errno));
}

fs::path system_temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir == nullptr || *tmpdir == '\0') return fs::path("/tmp");
  fs::path dir(tmpdir);
  if (dir.is_absolute()) return dir;
  // The probe's path goes to a child that runs in "/", where a relative path would name
  // something else: resolve it here, against our own working directory.
  std::error_code ec;
  fs::path absolute = fs::absolute(dir, ec);
  // Making the path absolute fails when the working directory cannot be determined; /tmp then
  // keeps the result absolute.
  if (ec) return fs::path("/tmp");
  return absolute;
}

util::Result<std::optional<std::string>> korvane_config_probe(const fs::path& python,
                                                               std::chrono::steady_clock::duration limit) {
  const fs::path temp = system_temp_dir();
  const auto pid = static_cast<long>(::getpid());

  // A fresh directory of our own: 0700, and an existing name (planted or left over) is
  // skipped rather than reused.
  std::optional<fs::path> dir;
  // mkdir fails on any existing name, links included, so success proves the directory is new. For
  // process 4321 the names tried end in "4321-0", "4321-1" and so on up to "4321-99".
  for (unsigned attempt = 0; attempt < PROBE_ATTEMPTS; ++attempt) {
    fs::path candidate = temp / fmt::format("korvane-desktop-probe-{}-{}", pid, attempt);
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      dir = std::move(candidate);
      break;
    }
    if (errno == EEXIST) continue;
    // Any other error, such as a missing parent or no permission, would not go away with another
    // number, so the search stops at once.
    return util::fail(
        util::Error::from_errno(errno).context(fmt::format("Failed to create probe dir {}", util::quoted(candidate))));
  }
  if (!dir) return util::fail(fmt::format("Could not create a probe directory under {}", util::quoted(temp)));

  // From here on each outcome is stored instead of returned, so that control reaches the removal
  // below.
  util::Result<std::optional<std::string>> result;
  const fs::path config = *dir / PROBE_CONFIG_NAME;
  if (auto written = write_exclusive(config, PROBE_CONFIG); !written) {
    result = util::fail(
        std::move(written.error()).context(fmt::format("Failed to write probe config {}", util::quoted(config))));
  } else {
    // Python's -I ignores the PYTHON* variables and the user's site directory, so the verdict
    // concerns this tree and not the user's environment.
    auto run = process::run_python_capture_bounded(python, {"-I", "-m", "korvane", "config", config.string()}, limit);
    if (!run) {
      result = util::fail(std::move(run.error()).context("Failed to run korvane config probe"));
    } else if (run->status.success()) {
      result = std::optional<std::string>();
    } else {
      // A failing run that printed nothing gives an empty text, which still means unhealthy;
      // callers must test whether a text is present, not whether it is empty.
      result = std::optional<std::string>(verdict_text(run->stdout_bytes, run->stderr_bytes));
    }
  }

  std::error_code ec;
  // Removal takes the configuration file and anything the tool left beside it. A failure is only
  // logged, leaving the verdict as it was.
  fs::remove_all(*dir, ec);
  if (ec) {
    LOG_WARN("Could not remove the probe dir {}: {}", util::quoted(*dir), util::Error::from_errno(ec.value()));
  }
  return result;
}

}  // namespace platform::health
