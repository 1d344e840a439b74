/*
 * Turns a BackendRecord into one line of compact JSON and back, and keeps it in a file for a later
 * start to read. A write replaces the file atomically with record_text's output; a read limits
 * what file it accepts and then lets parse_record reject wrong members or ranges. A separate scan
 * finds what interrupted writes left beside the record. No state or lock is kept here, so ordering
 * writes and removals of one path is up to the caller.
 */
#include "daemon/backend_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "json/json.h"
#include "platform/proc/facts.h"
#include "util/file_util.h"
#include "util/temp_name.h"
#include "util/text.h"

namespace korvane::daemon {

namespace {

// A member that must be a plain unsigned integer no larger than `max`.
util::Result<std::uint64_t> unsigned_member(const json::Object& object, std::string_view key, std::uint64_t max) {
  // A repeated key is refused like a missing one, so the lookup below has exactly one possible
  // answer.
  if (object.count(key) != 1) return util::fail(fmt::format("the record needs exactly one `{}`", key));
  const json::Value& value = *object.find(key);
  // The bound keeps the callers' narrowing casts lossless: a port of 65536 fails here instead of
  // becoming 0.
  if (!value.is_number() || !value.as_number().is_plain_unsigned() || value.as_number().as_u64() > max)
    return util::fail(fmt::format("`{}` is not a number the record can hold", key));
  return value.as_number().as_u64();
}

}  // namespace

std::string record_text(const BackendRecord& record) {
  json::Object object;
  object.push_back("pid", json::Value(static_cast<std::uint64_t>(record.pid)));
  object.push_back("start_time", json::Value(record.start_time));
  object.push_back("port", json::Value(static_cast<std::uint64_t>(record.port)));
  // Without an application `argv` is dropped too, because parse_record accepts three or six
  // members and nothing between.
  if (record.app) {
    object.push_back("app_pid", json::Value(static_cast<std::uint64_t>(record.app->pid)));
    object.push_back("app_start_time", json::Value(record.app->start_time));
    json::Array argv;
    // A command line that JSON cannot carry is left out; the backend is still named.
    const auto representable = [](const std::string& arg) { return util::is_valid_utf8(arg); };
    // One argument that is not valid UTF-8 empties the whole list, so the stored command line is
    // either complete or empty.
    if (std::all_of(record.argv.begin(), record.argv.end(), representable))
      for (const auto& arg : record.argv) argv.emplace_back(arg);
    object.push_back("argv", json::Value(std::move(argv)));
  }
  return json::to_compact(json::Value(std::move(object))) + "\n";
}

util::Result<BackendRecord> parse_record(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return util::fail(std::move(value.error()));
  if (!value->is_object()) return util::fail("the record is not a JSON object");
  const json::Object& object = value->as_object();
  // Three members: the form of earlier versions, without the application.
  if (object.size() != 3 && object.size() != 6)
    return util::fail("the record holds other members than pid, start_time, port, app_pid, app_start_time and argv");
  // pid_t is signed, so the full uint32_t range would admit values that turn negative when cast
  // back to it.
  constexpr auto max_pid = static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max());
  auto pid = unsigned_member(object, "pid", max_pid);
  if (!pid) return util::fail(std::move(pid.error()));
  auto start_time = unsigned_member(object, "start_time", std::numeric_limits<std::uint64_t>::max());
  if (!start_time) return util::fail(std::move(start_time.error()));
  auto port = unsigned_member(object, "port", std::numeric_limits<std::uint16_t>::max());
  if (!port) return util::fail(std::move(port.error()));
  // Pid 1 is init, and 0 given to kill or killpg means the caller's own group; this pid also
  // serves as a group id.
  if (*pid < 2) return util::fail("`pid` is not a process the record can name");
  BackendRecord record{static_cast<std::uint32_t>(*pid), *start_time, static_cast<std::uint16_t>(*port), {}, {}};
  // Each required key was found exactly once, so together with the size check no unknown member
  // can remain. The same holds for the six-member form below.
  if (object.size() == 3) return record;

  auto app_pid = unsigned_member(object, "app_pid", max_pid);
  if (!app_pid) return util::fail(std::move(app_pid.error()));
  auto app_start_time = unsigned_member(object, "app_start_time", std::numeric_limits<std::uint64_t>::max());
  if (!app_start_time) return util::fail(std::move(app_start_time.error()));
  if (*app_pid < 2) return util::fail("`app_pid` is not a process the record can name");
  record.app = RecordedProcess{static_cast<std::uint32_t>(*app_pid), *app_start_time};
  if (object.count("argv") != 1) return util::fail("the record needs exactly one `argv`");
  const json::Value& argv = *object.find("argv");
  if (!argv.is_array()) return util::fail("`argv` is not a list of texts");
  for (const auto& arg : argv.as_array()) {
    if (!arg.is_string()) return util::fail("`argv` is not a list of texts");
    record.argv.push_back(arg.as_string());
  }
  return record;
}

util::Status write_record(const std::filesystem::path& path, const BackendRecord& record) {
  return util::atomic_write(path, record_text(record));
}

util::Result<std::optional<BackendRecord>> read_record(const std::filesystem::path& path) {
  auto text = util::read_file(
      path, {.max_bytes = BACKEND_RECORD_MAX_BYTES, .follow_links = false, .owner_only = true});
  if (!text) {
    // ENOENT alone counts as no record; other failures stay errors, so the caller can tell an
    // unusable record from none.
    if (text.error().os_error() == ENOENT) return std::optional<BackendRecord>();
    return util::fail(std::move(text.error()));
  }
  auto record = parse_record(*text);
  if (!record) return util::fail(std::move(record.error()));
  return std::optional<BackendRecord>(*record);
}

void remove_record(const std::filesystem::path& path) { (void)::unlink(path.c_str()); }

std::vector<std::filesystem::path> stale_record_temp_files(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> found;
  const std::filesystem::path dir = path.parent_path();
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return found;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    const auto temp = util::parse_temp_name(name, path.filename().native());
    if (!temp) continue;
    const pid_t pid = temp->pid;
    // Its writer may still be at work: this process, or any live one (a zombie is gone).
    if (pid == ::getpid()) continue;
    const auto writer = platform::proc::process_facts(pid);
    // When the facts cannot be read, signal 0 tests the pid without sending anything. Only ESRCH
    // shows that it is gone; EPERM, for instance, means a live process of another user, so the
    // file is kept.
    if (writer ? !writer->ended() : (::kill(pid, 0) == 0 || errno != ESRCH)) continue;
    struct stat st {};
    const std::filesystem::path file = dir / std::string(name);
    // lstat examines the entry itself, so a link is not mistaken for the regular file it points
    // to.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    found.push_back(file);
  }
  ::closedir(listing);
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace korvane::daemon
