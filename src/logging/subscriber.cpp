/*
 * Turns log records into text lines and writes them to a console descriptor and, when a logs
 * directory is given, to a dated file. Building reads the filter and the colour choice through the
 * environment lookup, then makes the console sink before the file sink, because a refused file is
 * reported on the console. A record that passes the filter is stamped once by the clock and the
 * same message goes to both sinks, so their times agree. Each sink formats and writes under its
 * own base_sink mutex. The change to a new day's file happens inside a write, driven by record
 * times and not by a timer.
 */
#include "logging/subscriber.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>
#include <vector>

#include "logging/filter.h"
#include "util/file_util.h"
#include "util/text.h"

namespace logging {
namespace {

// Target of the notice about a refused log file; the filter is asked about this same name before
// the notice is set up.
constexpr std::string_view LOG_TARGET = "korvane_desktop::logging";

using TimePoint = std::chrono::system_clock::time_point;

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
  }
  // Reached only by a value outside the four enumerators; it then counts as the least severe
  // level.
  return spdlog::level::debug;
}

// Undoes to_spdlog for the four levels we send. The spdlog levels without a counterpart fold in:
// critical becomes Error, and trace falls to Debug through the default.
Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err: return Level::Error;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Info;
    default: return Level::Debug;
  }
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
  }
  return "";
}

// Rounds down and not towards zero, so a time before 1970 also lands on the day it belongs to.
std::chrono::sys_days utc_day(TimePoint t) { return std::chrono::floor<std::chrono::days>(t); }

// "2025-03-01T12:34:56.123456Z".
void append_timestamp(spdlog::memory_buf_t& dest, TimePoint t) {
  using namespace std::chrono;
  const sys_days day = utc_day(t);
  const year_month_day ymd{day};
  // Each unit is floored from what the larger ones left. For 12:34:56.123456 the day holds
  // 45296123456 microseconds, which gives 12 hours, 34 minutes, 56 seconds and a rest of 123456.
  const auto in_day = floor<microseconds>(t - day);
  const auto h = floor<hours>(in_day);
  const auto m = floor<minutes>(in_day - h);
  const auto s = floor<seconds>(in_day - h - m);
  const auto us = in_day - h - m - s;
  fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h.count(), m.count(),
                 s.count(), us.count());
}

// Our line layout; the target travels as the record's logger name.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colour) : colour_(colour) {}

  // Appends to the buffer without clearing it, so the caller passes an empty one for each record.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    append_timestamp(dest, msg.time);
    dest.push_back(' ');
    const Level level = from_spdlog(msg.level);
    const std::string_view name = level_name(level);
    if (colour_) {
      const std::string_view c = level_colour(level);
      dest.append(c.data(), c.data() + c.size());
    }
    // Pads on the left to five columns: INFO gets one space, ERROR none. The colour code is
    // already in the buffer but is not counted, so coloured and plain lines align alike.
    for (size_t i = name.size(); i < 5; ++i) dest.push_back(' ');
    dest.append(name.data(), name.data() + name.size());
    if (colour_) {
      constexpr std::string_view reset = "\x1b[0m";
      dest.append(reset.data(), reset.data() + reset.size());
    }
    dest.push_back(' ');
    dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
    dest.push_back(':');
    dest.push_back(' ');
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }

  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(colour_); }

 private:
  bool colour_;
};

// Standard output (or any descriptor), unbuffered; write errors are ignored.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ConsoleSink(int fd, bool colour) : base_sink(std::make_unique<LineFormatter>(colour)), fd_(fd) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // base_sink calls this with its mutex held. The whole line is formatted before it is written,
    // so records from several threads do not mix within a line of this sink.
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    (void)util::write_all(fd_, std::string_view(buf.data(), buf.size()));
  }
  void flush_() override {}

 private:
  int fd_;
};

// What pruning needs to know of one file: the path to delete, the age to sort by and the name that
// settles ties.
struct LogFileInfo {
  std::filesystem::path path;
  std::int64_t created_ns;
  std::string name;
};

// Deletes the oldest of the directory's "app*log" regular files until `keep` remain.
void prune_log_files(const std::filesystem::path& dir, size_t keep) {
  std::vector<LogFileInfo> files;
  std::error_code ec;
  // A directory that cannot be read ends the loop at once with an empty list. An error halfway
  // ends it too, and the files found so far are still pruned.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().native();
    // The date part is not looked at, so application.log counts towards the limit just as
    // app.2025-03-01.log does.
    if (name.size() < 3 || name.compare(0, 3, "app") != 0 || name.compare(name.size() - 3, 3, "log") != 0) continue;
    struct statx stx {};
    // A symbolic link is examined itself and not its target, so the regular-file test below drops
    // it. A file that vanished since the listing is skipped.
    if (::statx(AT_FDCWD, it->path().c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_BTIME | STATX_MTIME, &stx) != 0)
      continue;
    if (!(stx.stx_mask & STATX_TYPE) || !S_ISREG(stx.stx_mode)) continue;
    // stx_mask tells which fields the kernel really filled in; without a birth time the
    // modification time stands in.
    const struct statx_timestamp& ts = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_mtime;
    files.push_back({it->path(), ts.tv_sec * 1'000'000'000LL + ts.tv_nsec, std::move(name)});
  }
  if (files.size() <= keep) return;
  // Oldest first. Equal times fall back to the name, which for dated names is also date order.
  std::sort(files.begin(), files.end(), [](const LogFileInfo& a, const LogFileInfo& b) {
    if (a.created_ns != b.created_ns) return a.created_ns < b.created_ns;
    return a.name < b.name;
  });
  // Adding keep to i, and not subtracting it from the size, avoids unsigned wrap-around. With 9
  // files and keep 6, the files at 0, 1 and 2 go. A failed unlink is ignored, so more than keep
  // files may remain.
  for (size_t i = 0; i + keep < files.size(); ++i) ::unlink(files[i].path.c_str());
}

// Says why the file sink does not write the day's file (on the console: the file is not
// there to take it).
using RefusalNotice = std::function<void(TimePoint, const std::string&)>;

// Why what stands at the day's file is not taken for it; none when the open failed for
// another reason (the directory cannot be read, the disk is full, ...).
std::optional<std::string> refusal_reason(const util::Error& error) {
  switch (error.os_error()) {
    case ELOOP: return "it is a symbolic link";
    case EISDIR: return "it is a directory";
    case EPERM: return "it belongs to another user";
    case ENOTSUP: return "it is not a regular file";
    case EMLINK: return "it has a second name (a hard link)";
    // No text here means that start_day fails without a notice.
    default: return std::nullopt;
  }
}

// "app.YYYY-MM-DD.log" by the UTC date, a new file at the first record after midnight.
class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens the first file before handing out the sink and returns nullptr if that fails, so a sink
  // that callers hold has a file from the start. The constructor is private, which rules out
  // make_shared.
  static std::shared_ptr<DailyFileSink> open(std::filesystem::path dir, TimePoint now, int max_files,
                                             RefusalNotice notice) {
    auto sink = std::shared_ptr<DailyFileSink>(new DailyFileSink(std::move(dir), max_files, std::move(notice)));
    if (!sink->start_day(now)) return nullptr;
    return sink;
  }

  std::filesystem::path current_file() {
    // A logging thread may replace path_ at midnight under this same mutex, hence the lock and the
    // returned copy.
    std::lock_guard lock(mutex_);
    return path_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // A file opened on 2025-03-01 serves records before 2025-03-02T00:00:00Z; one at exactly that
    // time starts the next file. If the clock steps back, the current file simply goes on.
    if (msg.time >= next_midnight_) {
      // When the new day's file cannot be opened the old one goes on; the next
      // midnight tries again.
      if (!start_day(msg.time)) next_midnight_ = utc_day(msg.time) + std::chrono::days(1);
    }
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    (void)util::write_all(fd_.get(), std::string_view(buf.data(), buf.size()));
  }
  void flush_() override {}

 private:
  DailyFileSink(std::filesystem::path dir, int max_files, RefusalNotice notice)
      : base_sink(std::make_unique<LineFormatter>(false)),
        dir_(std::move(dir)),
        max_files_(max_files),
        notice_(std::move(notice)) {}

  bool start_day(TimePoint now) {
    // Pruning comes before the open and leaves room for the new file: a limit of 7 keeps 6. The
    // max stops a limit of 0 from turning into a huge unsigned number.
    prune_log_files(dir_, static_cast<size_t>(std::max(max_files_ - 1, 0)));
    std::filesystem::path path = dir_ / log_file_name(now);
    // Only a regular file of ours takes the log: never written through a link (nor does a
    // dangling one create its target) or a second name of another file, never waited on
    // (a FIFO would block an ordinary open for good, before the signal watcher exists).
    util::RegularFileOptions ours;
    ours.create_mode = 0666;
    auto opened = util::open_regular_file(path, util::FileAccess::Append, ours);
    if (!opened) {
      // The notice is empty when the filter drops the warning, and calling an empty std::function
      // throws. At a day change this runs with the sink's mutex held, so the notice must not log
      // to this same sink: the mutex is not recursive.
      if (auto reason = refusal_reason(opened.error()); reason && notice_)
        notice_(now, fmt::format("Not writing the log file {}: {}", util::quoted(path), *reason));
      return false;
    }
    // The members change only once the new file is open, so a failure above leaves the old
    // descriptor and path in use.
    fd_ = std::move(*opened);
    path_ = std::move(path);
    next_midnight_ = utc_day(now) + std::chrono::days(1);
    return true;
  }

  std::filesystem::path dir_;
  int max_files_;
  RefusalNotice notice_;
  util::UniqueFd fd_;
  std::filesystem::path path_;
  TimePoint next_midnight_{};
};

}  // namespace

// A variable that is set but empty gives an empty string, not nullopt; the NO_COLOR test depends
// on that difference.
std::optional<std::string> process_env(const std::string& name) {
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

std::string log_file_name(TimePoint t) {
  const std::chrono::year_month_day ymd{utc_day(t)};
  return fmt::format("app.{:04}-{:02}-{:02}.log", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// file stays null without a logs directory or when the day's file could not be opened, so each use
// tests it first. console is set by build in every case.
struct Subscriber::Impl {
  Filter filter = Filter::default_filter();
  Clock clock;
  std::shared_ptr<ConsoleSink> console;
  std::shared_ptr<DailyFileSink> file;
};

Subscriber::Subscriber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Subscriber::~Subscriber() = default;

std::unique_ptr<Subscriber> Subscriber::build(SubscriberOptions options) {
  auto impl = std::make_unique<Impl>();
  // The options have defaults, but a caller can still pass an empty function; the real clock and
  // environment then take its place.
  impl->clock = options.clock ? std::move(options.clock) : Clock([] { return std::chrono::system_clock::now(); });
  EnvLookup env = options.env ? std::move(options.env) : EnvLookup(process_env);

  // An unset variable and a text that does not parse both leave the default filter in place.
  if (auto text = env(std::string(FILTER_ENV))) {
    if (auto parsed = Filter::parse(*text)) impl->filter = std::move(*parsed);
  }

  const auto no_color = env("NO_COLOR");
  const bool colour = !(no_color && !no_color->empty());
  impl->console = std::make_shared<ConsoleSink>(options.console_fd, colour);

  if (options.logs_dir) {
    std::error_code ec;
    std::filesystem::create_directories(*options.logs_dir, ec);
    RefusalNotice notice;
    // The notice goes straight to the console sink and so bypasses the check in Subscriber::log;
    // the filter has to be asked here instead. The lambda shares ownership of the console sink,
    // which keeps it alive as long as the file sink holds the notice.
    if (impl->filter.enabled(LOG_TARGET, Level::Warn)) {
      notice = [console = impl->console](TimePoint time, const std::string& message) {
        console->log(spdlog::details::log_msg(time, spdlog::source_loc{}, LOG_TARGET, spdlog::level::warn, message));
      };
    }
    if (!ec) impl->file = DailyFileSink::open(*options.logs_dir, impl->clock(), MAX_LOG_FILES, std::move(notice));
  }

  return std::unique_ptr<Subscriber>(new Subscriber(std::move(impl)));
}

bool Subscriber::enabled(std::string_view target, Level level) const { return impl_->filter.enabled(target, level); }

void Subscriber::log(std::string_view target, Level level, std::string_view message) {
  if (!impl_->filter.enabled(target, level)) return;
  // log_msg only refers to the target and message text. That is enough because both sinks finish
  // writing before this call returns.
  const spdlog::details::log_msg msg(impl_->clock(), spdlog::source_loc{}, target, to_spdlog(level), message);
  impl_->console->log(msg);
  if (impl_->file) impl_->file->log(msg);
}

void Subscriber::flush() {
  // Neither sink buffers, so the flush writes nothing; it only takes each sink's mutex in turn and
  // so waits for a write in progress.
  impl_->console->flush();
  if (impl_->file) impl_->file->flush();
}

bool Subscriber::has_file_sink() const { return impl_->file != nullptr; }

std::optional<std::filesystem::path> Subscriber::current_file() const {
  if (!impl_->file) return std::nullopt;
  return impl_->file->current_file();
}

void init_logging(std::optional<std::filesystem::path> logs_dir) {
  SubscriberOptions options;
  options.logs_dir = std::move(logs_dir);
  // The subscriber is built in full, with its directory and file, before the install is tried.
  if (!try_install(Subscriber::build(std::move(options)))) {
    constexpr std::string_view message = "failed to set global default subscriber\n";
    // _exit does not flush stdio, so text still buffered for standard output is pushed out first.
    std::fflush(stdout);
    (void)util::write_all(STDERR_FILENO, message);
    ::_exit(1);
  }
}

}  // namespace logging
