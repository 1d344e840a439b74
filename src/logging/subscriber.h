// The process-wide subscriber: one filter in front of two sinks, the console (standard
// output) and the daily log file. Building is kept apart from the global install so
// that tests can build subscribers with their own environment, directory and clock.
//
// Line layout, the same in both sinks:
//
//   2025-03-01T12:34:56.123456Z  INFO korvane_desktop::settings: Settings saved to "..."
//
// the UTC time (RFC 3339, microseconds, "Z"), the level right-aligned in five columns,
// the target, ": " and the message. On the console only the level is coloured, and only
// when NO_COLOR is unset or empty (whether standard output is a terminal plays no part).
// The file never carries escape sequences.
//
// The file sink writes "app.YYYY-MM-DD.log" (the UTC date) in the logs directory. When
// it is built and at the first record after each UTC midnight it deletes, among the
// regular files of the directory whose names begin with "app" and end with "log", the
// oldest by creation time (birth time where the file system reports it, else the
// modification time) until six remain, then opens the day's file for appending. Only a
// regular file of ours with no second name takes the log: anything else at its place (a
// link, a FIFO, a directory, another user's file, a hard link) is left as it is, and a
// WARN on the console says why the file is not written ("Not writing the log file
// \"<path>\": it has a second name (a hard link)").
// Records are written with write(2) on the calling thread, nothing is buffered; the
// console ignores write errors (a closed standard output gives EPIPE).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "logging/log.h"

namespace logging {

// The filter variable (syntax in logging/filter.h).
inline constexpr std::string_view FILTER_ENV = "KORVANE_DESKTOP_LOG";
// Daily files kept, today's included.
inline constexpr int MAX_LOG_FILES = 7;

using Clock = std::function<std::chrono::system_clock::time_point()>;
// Looks up an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment (getenv).
std::optional<std::string> process_env(const std::string& name);

struct SubscriberOptions {
  EnvLookup env = process_env;  // reads the filter variable and NO_COLOR
  // The logs directory, created with its ancestors when missing; nullopt: no file sink.
  std::optional<std::filesystem::path> logs_dir;
  Clock clock = [] { return std::chrono::system_clock::now(); };
  int console_fd = 1;  // not owned
};

// "app.2025-03-01.log" for a time on that UTC day.
std::string log_file_name(std::chrono::system_clock::time_point t);

class Subscriber {
 public:
  // Never fails: when the logs directory cannot be created or the file cannot be
  // opened, the subscriber has the console sink only; only a refusal of what stands at
  // the day's file says so (the WARN above).
  static std::unique_ptr<Subscriber> build(SubscriberOptions options);
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  bool enabled(std::string_view target, Level level) const;
  // Writes the record to every sink when the filter lets it through.
  void log(std::string_view target, Level level, std::string_view message);
  void flush();

  bool has_file_sink() const;
  // The file being written, when there is a file sink.
  std::optional<std::filesystem::path> current_file() const;

  struct Impl;

 private:
  explicit Subscriber(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Makes the subscriber the process-wide one. False (and the subscriber is dropped) when
// one is installed already. The installed subscriber lives until the process ends.
bool try_install(std::unique_ptr<Subscriber> subscriber);

}  // namespace logging
