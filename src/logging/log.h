// The logging front-end every module uses.
//
// Each source file names its target once, the module path of its code:
//
//   namespace { constexpr std::string_view LOG_TARGET = "korvane_desktop::settings"; }
//
// and logs with LOG_ERROR / LOG_WARN / LOG_INFO / LOG_DEBUG, taking an fmt format string
// and its arguments. The filter is asked before the message is formatted, so a record
// that nobody wants costs one check. Records made before `logging::init_logging`
// (below) go nowhere; the command-line client never installs logging.
//
// This header is included everywhere: it pulls in no logging back-end and its globals
// are constant-initialised, so a process that never logs pays nothing at start.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

enum class Level { Error, Warn, Info, Debug };

// Installs the process-wide subscriber (see logging/subscriber.h): the filter from
// KORVANE_DESKTOP_LOG or "korvane_desktop=info", the console sink on standard output
// (coloured unless NO_COLOR is set and not empty) and the UTC daily file in `logs_dir`
// (made with its ancestors when missing). Without a logs directory the console only:
// nothing on disk is made or opened. Call once, on the main thread, before anything is
// logged; a second call stops the process with "failed to set global default subscriber".
void init_logging(std::optional<std::filesystem::path> logs_dir);

// Flushes the installed sinks; called on the orderly exit before _exit. Does nothing
// when logging is not installed.
void flush();

// "ERROR", "WARN", "INFO", "DEBUG".
std::string_view level_name(Level level);

// A record from outside our own code (the GUI toolkit's log handler, for example),
// under a target of its own that does not begin with korvane_desktop. It goes through
// the same filter and sinks as our records.
void write_external(std::string_view target, Level level, std::string_view message);

namespace detail {

// Number of live testing::Capture objects.
inline constinit std::atomic<int> active_captures{0};
// Set once by the global install; true from then on.
inline constinit std::atomic<bool> installed{false};

// Whether the installed subscriber's filter passes the record.
bool subscriber_enabled(std::string_view target, Level level);

inline bool enabled(std::string_view target, Level level) {
  if (active_captures.load(std::memory_order_relaxed) > 0) return true;
  if (!installed.load(std::memory_order_acquire)) return false;
  return subscriber_enabled(target, level);
}

// Hands a formatted record to the captures and to the installed subscriber (which
// filters it again).
void dispatch(std::string_view target, Level level, std::string_view message);

}  // namespace detail

namespace testing {

struct Record {
  Level level;
  std::string target;
  std::string message;
  bool operator==(const Record&) const = default;
};

// Collects every record made anywhere in the process while it lives: all levels, any
// target, whether or not logging is installed and whatever the filter says.
// Thread-safe; several captures may live at once.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Whether a record of this level has a message containing the text.
  bool contains(Level level, std::string_view substring) const;
  // How many records of this level have a message containing the text.
  std::size_t count(Level level, std::string_view substring = {}) const;
  // The records of one target as "LEVEL message" ("WARN Update check failed: ...").
  std::vector<std::string> lines(std::string_view target) const;
  void clear();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing
}  // namespace logging

#define KORVANE_LOG_AT_(level_, ...)                                                 \
  do {                                                                               \
    if (::logging::detail::enabled(LOG_TARGET, (level_)))                            \
      ::logging::detail::dispatch(LOG_TARGET, (level_), ::fmt::format(__VA_ARGS__)); \
  } while (false)

#define LOG_ERROR(...) KORVANE_LOG_AT_(::logging::Level::Error, __VA_ARGS__)
#define LOG_WARN(...) KORVANE_LOG_AT_(::logging::Level::Warn, __VA_ARGS__)
#define LOG_INFO(...) KORVANE_LOG_AT_(::logging::Level::Info, __VA_ARGS__)
#define LOG_DEBUG(...) KORVANE_LOG_AT_(::logging::Level::Debug, __VA_ARGS__)

// LOG_DEBUG the first time this line is reached in the process, and never again (a path
// taken on an older kernel or another file system, said once per run).
#define LOG_DEBUG_ONCE(...)                                       \
  do {                                                            \
    static ::std::atomic<bool> korvane_said_{false};              \
    if (!korvane_said_.exchange(true)) LOG_DEBUG(__VA_ARGS__);    \
  } while (false)
