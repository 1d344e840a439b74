#include "daemon/backend_record.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "json/json.h"
#include "platform/process/process.h"
#include "util/file_util.h"
#include "util/text.h"

namespace korvane::daemon {

namespace {

// A member that must be a plain unsigned integer no larger than `max`.
util::Result<std::uint64_t> unsigned_member(const json::Object& object, std::string_view key, std::uint64_t max) {
  if (object.count(key) != 1) return util::fail(fmt::format("the record needs exactly one `{}`", key));
  const json::Value& value = *object.find(key);
  if (!value.is_number() || !value.as_number().is_plain_unsigned() || value.as_number().as_u64() > max)
    return util::fail(fmt::format("`{}` is not a number the record can hold", key));
  return value.as_number().as_u64();
}

std::optional<std::uint64_t> to_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string record_text(const BackendRecord& record) {
  json::Object object;
  object.push_back("pid", json::Value(static_cast<std::uint64_t>(record.pid)));
  object.push_back("start_time", json::Value(record.start_time));
  object.push_back("port", json::Value(static_cast<std::uint64_t>(record.port)));
  return json::to_compact(json::Value(std::move(object))) + "\n";
}

util::Result<BackendRecord> parse_record(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return util::fail(std::move(value.error()));
  if (!value->is_object()) return util::fail("the record is not a JSON object");
  const json::Object& object = value->as_object();
  if (object.size() != 3) return util::fail("the record holds other members than pid, start_time and port");
  auto pid = unsigned_member(object, "pid", static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()));
  if (!pid) return util::fail(std::move(pid.error()));
  auto start_time = unsigned_member(object, "start_time", std::numeric_limits<std::uint64_t>::max());
  if (!start_time) return util::fail(std::move(start_time.error()));
  auto port = unsigned_member(object, "port", std::numeric_limits<std::uint16_t>::max());
  if (!port) return util::fail(std::move(port.error()));
  if (*pid < 2) return util::fail("`pid` is not a process the record can name");
  return BackendRecord{static_cast<std::uint32_t>(*pid), *start_time, static_cast<std::uint16_t>(*port)};
}

util::Status write_record(const std::filesystem::path& path, const BackendRecord& record) {
  return util::atomic_write(path, record_text(record));
}

util::Result<std::optional<BackendRecord>> read_record(const std::filesystem::path& path) {
  auto text = util::read_file(
      path, {.max_bytes = BACKEND_RECORD_MAX_BYTES, .follow_links = false, .owner_only = true});
  if (!text) {
    if (text.error().os_error() == ENOENT) return std::optional<BackendRecord>();
    return util::fail(std::move(text.error()));
  }
  auto record = parse_record(*text);
  if (!record) return util::fail(std::move(record.error()));
  return std::optional<BackendRecord>(*record);
}

void remove_record(const std::filesystem::path& path) { (void)::unlink(path.c_str()); }

std::optional<StatFields> parse_stat(std::string_view text) {
  // "pid (comm) state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  //  utime stime cutime cstime priority nice num_threads itrealvalue starttime ..."
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty() && fields.size() < 20) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // fields[0] is field 3 (state), fields[2] field 5 (pgrp), fields[19] field 22 (starttime).
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  const auto pgrp = to_u64(fields[2]);
  const auto start_time = to_u64(fields[19]);
  if (!pgrp || !start_time || *pgrp > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()))
    return std::nullopt;
  return StatFields{fields[0][0], static_cast<pid_t>(*pgrp), *start_time};
}

std::optional<ProcessFacts> process_facts(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  ProcessFacts facts;
  auto stat_text = util::read_file(dir / "stat", {.max_bytes = 4096});
  if (!stat_text) return std::nullopt;
  auto fields = parse_stat(*stat_text);
  if (!fields) return std::nullopt;
  facts.stat = *fields;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  facts.uid = st.st_uid;
  auto cmdline = util::read_file(dir / "cmdline", {.max_bytes = 256 * 1024});
  if (cmdline) facts.argv = util::split_nul_separated(*cmdline);
  return facts;
}

bool port_in_use(std::uint16_t port, std::chrono::milliseconds timeout) {
  platform::process::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd.get(), POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
}

}  // namespace korvane::daemon
