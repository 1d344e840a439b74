#include "control/client/logs.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "control/client/output.h"
#include "platform/paths.h"
#include "util/file_util.h"
#include "util/text.h"

extern char** environ;

namespace control::client::logs {

namespace {

constexpr const char* OPENER = "xdg-open";
constexpr std::string_view ROTATED_MARKER = "--- log rotated ---\n";

struct Identity {
  dev_t dev;
  ino_t ino;
  bool operator==(const Identity&) const = default;
};

struct Meta {
  Identity id;
  std::uint64_t size;
};

std::optional<Meta> metadata(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return Meta{{st.st_dev, st.st_ino}, static_cast<std::uint64_t>(st.st_size)};
}

// Waits one poll interval while watching the output: a pipe whose reader has gone
// reports an error at once. False when the output is gone.
bool pause(const Io& io) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + io.poll_interval;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return true;
    pollfd p{io.out_fd, 0, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      std::this_thread::sleep_until(deadline);
      return true;
    }
    if (r == 0) return true;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    // Nothing else can be reported for no requested events; sleep out the rest.
    std::this_thread::sleep_until(deadline);
    return true;
  }
}

// The log is opened as a file of ours: never waited on (a FIFO in its place would block
// an ordinary open for good), never through a link, only a regular file.
util::Result<util::UniqueFd> open_log(const std::filesystem::path& file) {
  return util::open_regular_file(file, util::FileAccess::Read);
}

struct TailWindow {
  std::uint64_t size = 0;   // the file's size when opened
  std::uint64_t start = 0;  // where the window begins
  std::string bytes;        // what was read from there
};

util::Result<TailWindow> read_tail_window(const std::filesystem::path& file) {
  auto opened = open_log(file);
  if (!opened) return util::fail(std::move(opened.error()));
  const int fd = opened->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return util::fail(util::Error::last_os_error());
  TailWindow w;
  w.size = static_cast<std::uint64_t>(st.st_size);
  w.start = w.size >= TAIL_WINDOW_BYTES ? w.size - TAIL_WINDOW_BYTES : 0;
  // Read up to the size seen now; what is appended meanwhile is left to follow.
  w.bytes.resize(static_cast<std::size_t>(w.size - w.start));
  std::size_t got = 0;
  while (got < w.bytes.size()) {
    ssize_t n = ::pread(fd, w.bytes.data() + got, w.bytes.size() - got, static_cast<off_t>(w.start + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(util::Error::last_os_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  w.bytes.resize(got);
  return w;
}

enum class Copy { Done, OutputGone };

// Prints the file from `offset` to its end in chunks, advancing `offset` past what was
// printed. An incomplete UTF-8 sequence at the end stays unread for the next poll. A
// failure to open or read leaves the rest for the next poll.
Copy copy_from(const std::filesystem::path& file, std::uint64_t& offset, const Io& io) {
  auto opened = open_log(file);
  if (!opened) return Copy::Done;
  const int fd = opened->get();
  std::string buf(READ_CHUNK_BYTES, '\0');
  Copy result = Copy::Done;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    std::string_view bytes(buf.data(), static_cast<std::size_t>(n));
    bytes.remove_suffix(incomplete_utf8_suffix(bytes));
    if (bytes.empty()) break;
    if (!write_all(io.out_fd, util::lossy_utf8(bytes))) {
      result = Copy::OutputGone;
      break;
    }
    offset += bytes.size();
  }
  return result;
}

}  // namespace

std::optional<std::filesystem::path> logs_dir() {
  auto data = platform::data_dir_no_handle();
  if (!data) return std::nullopt;
  return *data / "logs";
}

std::vector<std::string> tail_lines(std::string_view window, bool window_starts_inside) {
  std::string text = util::lossy_utf8(window);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      lines.emplace_back(text.substr(pos));
      break;
    }
    std::size_t end = nl;
    if (end > pos && text[end - 1] == '\r') --end;
    lines.emplace_back(text.substr(pos, end - pos));
    pos = nl + 1;
  }
  if (window_starts_inside && !lines.empty()) lines.erase(lines.begin());
  if (lines.size() > TAIL_LINES) lines.erase(lines.begin(), lines.end() - TAIL_LINES);
  return lines;
}

std::size_t incomplete_utf8_suffix(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
    const auto c = static_cast<unsigned char>(bytes[n - k]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: the lead is further back
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (need <= k) return 0;  // ASCII, not a lead byte, or already complete
    if (k >= 2) {
      const auto c1 = static_cast<unsigned char>(bytes[n - k + 1]);
      if (c1 < lo || c1 > hi) return 0;  // already broken: nothing to wait for
    }
    return k;
  }
  return 0;
}

int follow_log(const std::filesystem::path& file, std::uint64_t offset, const Io& io) {
  std::optional<Identity> identity;
  if (auto m = metadata(file)) identity = m->id;

  for (;;) {
    if (!pause(io)) return 1;
    std::optional<Meta> meta = metadata(file);
    if (!meta) {
      do {
        if (!pause(io)) return 1;
        meta = metadata(file);
      } while (!meta);
      // Back after an absence: a file of its own, read from its start, no marker.
      identity = meta->id;
      offset = 0;
      if (meta->size == 0) continue;
    } else {
      bool rotated = !identity || *identity != meta->id || meta->size < offset;
      if (rotated) {
        if (offset != 0 && !write_all(io.out_fd, ROTATED_MARKER)) return 1;
        identity = meta->id;
        offset = 0;
      }
      if (meta->size == offset) continue;
    }
    if (copy_from(file, offset, io) == Copy::OutputGone) return 1;
  }
}

util::Status open_folder(const std::filesystem::path& dir) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A session of its own: no controlling terminal, out of reach of the terminal's signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::string arg0 = OPENER;
  std::string arg1 = dir.native();
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, OPENER, &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return util::fail_errno(rc);
  return {};
}

int run(bool follow, bool open) { return run(follow, open, logs_dir(), Io{}); }

int run(bool follow, bool open, const std::optional<std::filesystem::path>& dir, const Io& io) {
  if (!dir) {
    write_all(io.err_fd, "could not resolve the logs directory\n");
    return 1;
  }
  if (open) {
    if (auto st = open_folder(*dir); !st) {
      write_all(io.err_fd, fmt::format("failed to open {}: {}\n", util::plain(*dir), st.error()));
      return 1;
    }
    return write_all(io.out_fd, fmt::format("opened {}\n", util::plain(*dir))) ? 0 : 1;
  }

  const std::filesystem::path file = *dir / LOG_FILE_NAME;
  if (!write_all(io.out_fd, fmt::format("Dashboard log: {}\n\n", util::plain(file)))) return 1;

  auto window = read_tail_window(file);
  if (!window) {
    if (!follow) {
      write_all(io.err_fd, fmt::format("could not read {}: {}\n", util::plain(file), window.error()));
      return 1;
    }
    if (!write_all(io.out_fd, fmt::format("(waiting for {} to appear)\n", util::plain(file)))) return 1;
    return follow_log(file, 0, io);
  }

  std::string_view bytes = window->bytes;
  // When following, a character cut off at the end is printed whole by the follow loop.
  if (follow) bytes.remove_suffix(incomplete_utf8_suffix(bytes));
  std::string out;
  for (const auto& line : tail_lines(bytes, window->size > TAIL_WINDOW_BYTES)) {
    out += line;
    out += '\n';
  }
  if (!write_all(io.out_fd, out)) return 1;
  if (!follow) return 0;
  return follow_log(file, window->start + bytes.size(), io);
}

}  // namespace control::client::logs
