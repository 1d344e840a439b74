// The `logs` subcommand: the last lines of the backend's dashboard.log, following it
// across rotations, or opening the logs folder. It reads the file directly and never
// talks to the running app.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace control::client::logs {

inline constexpr const char* LOG_FILE_NAME = "dashboard.log";
// The tail reads at most this many bytes from the end of the log...
inline constexpr std::uint64_t TAIL_WINDOW_BYTES = 65536;
// ...and prints at most this many of its lines.
inline constexpr std::size_t TAIL_LINES = 50;
// Following reads and writes in chunks of this size.
inline constexpr std::size_t READ_CHUNK_BYTES = 65536;
inline constexpr std::chrono::milliseconds POLL_INTERVAL{500};

// Where the output goes and how often the follow loop polls.
struct Io {
  int out_fd = 1;
  int err_fd = 2;
  std::chrono::milliseconds poll_interval = POLL_INTERVAL;
};

// The logs directory: `logs` in the data directory, or nothing when there is no data
// directory. Nothing is created or tested.
std::optional<std::filesystem::path> logs_dir();

// Runs the subcommand; returns the exit status. With `follow` it returns only once the
// output can no longer be written (status 1), e.g. when the reader of a pipe has gone.
int run(bool follow, bool open);
int run(bool follow, bool open, const std::optional<std::filesystem::path>& dir, const Io& io);

// The lines the tail shows of a window of log bytes: decoded lossily, split at line
// feeds (a carriage return before a line feed removed, no empty line after a final line
// feed), the first line dropped when the window began inside the file, at most the last
// TAIL_LINES.
std::vector<std::string> tail_lines(std::string_view window, bool window_starts_inside);

// The number of bytes (0 to 3) at the end of `bytes` that begin a UTF-8 sequence the
// bytes so far allow but do not complete. Follow holds them back for the next read.
std::size_t incomplete_utf8_suffix(std::string_view bytes);

// Prints what is appended to `file` from `offset` on, polling its device, inode and
// size; a rotation (new identity, or a size below the offset) restarts at 0 with a
// marker line. Returns 1 once the output is gone; never returns otherwise.
int follow_log(const std::filesystem::path& file, std::uint64_t offset, const Io& io = {});

// Hands the directory to the desktop's opener (xdg-open) without waiting for it.
util::Status open_folder(const std::filesystem::path& dir);

}  // namespace control::client::logs
