/*
 * Answers who listens on a local TCP port by joining two views of /proc: the socket tables give
 * inodes, and the descriptor links of processes show who holds those inodes. loopback_listeners
 * picks the sockets, socket_holders maps their inodes to pids, and process_facts supplies the
 * process group that port_owner and listener_groups report on. port_in_use stands apart and simply
 * tries to connect. The tables and the processes are read one after another, not as a snapshot, so
 * a socket or holder may disappear between the steps.
 */
#include "platform/proc/ports.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/proc/facts.h"
#include "platform/proc/read.h"
#include "platform/process/process.h"

namespace platform::proc {

namespace {

// /proc/net/tcp of a very busy machine; beyond this /proc cannot tell.
constexpr std::size_t NET_TABLE_MAX_BYTES = 32 * 1024 * 1024;
constexpr unsigned TCP_LISTEN = 0x0A;

// Accepts the text only as a whole and only when it fits T: as a 16-bit port in base 16, "17AC"
// gives 6060, while "1FFFF" and "17AG" give nothing.
template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The next field separated by spaces.
std::string_view next_field(std::string_view& rest) {
  // Consumes the field from `rest`. Past the end of the line it keeps returning empty text, which
  // parse_number refuses, so parse_tcp_line needs no length check for each field.
  const auto start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const auto end = rest.find(' ');
  std::string_view field = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  return field;
}

bool is_loopback_exact(const TcpSocket& s) {
  static const std::uint8_t v4[4] = {127, 0, 0, 1};
  static const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  if (s.address.size() == 4) return std::memcmp(s.address.data(), v4, 4) == 0;
  return s.address.size() == 16 && std::memcmp(s.address.data(), mapped, 16) == 0;
}

bool is_wildcard(const TcpSocket& s) {
  return std::all_of(s.address.begin(), s.address.end(), [](std::uint8_t b) { return b == 0; });
}

void collect(std::string_view table, bool v6, std::uint16_t port, std::vector<TcpSocket>& exact,
             std::vector<TcpSocket>& wildcard) {
  while (!table.empty()) {
    const auto end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    auto socket = parse_tcp_line(line, v6);
    // The table's heading line is dropped here as well, because its first word does not end in a
    // colon.
    if (!socket || !socket->listening() || socket->port != port) continue;
    if (is_loopback_exact(*socket))
      exact.push_back(std::move(*socket));
    else if (is_wildcard(*socket))
      wildcard.push_back(std::move(*socket));
  }
}

// The inode of a "socket:[N]" link text.
std::optional<std::uint64_t> socket_inode(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (!link.starts_with(prefix) || !link.ends_with(']')) return std::nullopt;
  // For "socket:[41234]", 14 characters less the 8 of the prefix and the closing bracket leave the
  // 5 digits.
  return parse_number<std::uint64_t>(link.substr(prefix.size(), link.size() - prefix.size() - 1), 10);
}

// Adds the holders among the descriptors of `pid`.
void holders_in(pid_t pid, const std::vector<std::uint64_t>& inodes, std::vector<SocketHolder>& out) {
  auto dir = open_process_dir(pid);
  if (!dir) return;
  auto fds = open_dir_at(dir.get(), "fd");
  if (!fds) return;
  const int fd_dir = fds.get();
  // The stream takes over the descriptor, and closedir closes it. The plain number in `fd_dir`
  // stays usable for the link reads as long as the stream is open.
  DIR* listing = ::fdopendir(fds.release());
  if (!listing) return;
  std::vector<std::uint64_t> seen;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    auto link = read_link_at(fd_dir, entry->d_name);
    if (!link) continue;
    auto inode = socket_inode(*link);
    if (!inode || std::find(inodes.begin(), inodes.end(), *inode) == inodes.end()) continue;
    // A process may hold one socket through several descriptors. Reporting it once per inode lets
    // port_owner compare the number of holders of a single pid with the number of inodes.
    if (std::find(seen.begin(), seen.end(), *inode) != seen.end()) continue;
    seen.push_back(*inode);
    out.push_back({pid, *inode});
  }
  ::closedir(listing);
}

// Sockets without an inode are left out, so a result shorter than the input tells port_owner that
// some listener cannot be traced to a process.
std::vector<std::uint64_t> inodes_of(const std::vector<TcpSocket>& sockets) {
  std::vector<std::uint64_t> inodes;
  for (const auto& s : sockets)
    if (s.inode != 0) inodes.push_back(s.inode);
  return inodes;
}

}  // namespace

bool port_in_use(std::uint16_t port, std::chrono::milliseconds timeout) {
  process::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  // The socket is non-blocking, so EINPROGRESS means that the attempt is still under way; any
  // other error, such as a refused connection, counts as not in use.
  if (errno != EINPROGRESS) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounding up keeps a remainder of 0.4 ms from becoming a poll of 0 ms. The time left is
    // computed anew after an interrupted poll, so signals do not extend the limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd.get(), POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    // poll also wakes up for a failed connection; SO_ERROR tells the two outcomes apart, with 0
    // for an established one.
    return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
}

std::optional<TcpSocket> parse_tcp_line(std::string_view line, bool v6) {
  // "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ..."
  // "   0: 0100007F:17AC 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 41234 1 ..."
  std::string_view rest = line;
  const std::string_view slot = next_field(rest);
  if (slot.empty() || slot.back() != ':' || !parse_number<unsigned>(slot.substr(0, slot.size() - 1), 10))
    return std::nullopt;
  const std::string_view local = next_field(rest);
  (void)next_field(rest);  // remote address
  const std::string_view state = next_field(rest);
  (void)next_field(rest);  // tx_queue:rx_queue
  (void)next_field(rest);  // tr:tm->when
  (void)next_field(rest);  // retrnsmt
  const std::string_view uid = next_field(rest);
  (void)next_field(rest);  // timeout
  const std::string_view inode = next_field(rest);

  const std::size_t address_digits = v6 ? 32 : 8;
  const auto colon = local.find(':');
  // The port takes a colon and four digits: "0100007F:17AC" has its colon at 8 and 13 characters
  // in all. An IPv6 line must have 32 and 37.
  if (colon != address_digits || local.size() != address_digits + 5) return std::nullopt;
  TcpSocket socket;
  // The kernel prints the address as 32-bit words in this machine's byte order: each
  // word read back as a number and stored as it is gives the bytes in network order.
  for (std::size_t word = 0; word < address_digits / 8; ++word) {
    // On a little-endian machine "0100007F" reads as 0x0100007F, which lies in memory as 7F 00 00
    // 01, that is 127.0.0.1.
    const auto value = parse_number<std::uint32_t>(local.substr(word * 8, 8), 16);
    if (!value) return std::nullopt;
    std::uint8_t bytes[4];
    std::memcpy(bytes, &*value, 4);
    socket.address.insert(socket.address.end(), bytes, bytes + 4);
  }
  const auto port = parse_number<std::uint16_t>(local.substr(colon + 1), 16);
  const auto st = parse_number<unsigned>(state, 16);
  const auto owner = parse_number<uid_t>(uid, 10);
  const auto ino = parse_number<std::uint64_t>(inode, 10);
  if (!port || !st || !owner || !ino) return std::nullopt;
  socket.port = *port;
  socket.state = *st;
  socket.uid = *owner;
  socket.inode = *ino;
  return socket;
}

std::vector<TcpSocket> loopback_listeners(std::uint16_t port, std::string_view tcp, std::string_view tcp6) {
  std::vector<TcpSocket> exact, wildcard;
  collect(tcp, false, port, exact, wildcard);
  collect(tcp6, true, port, exact, wildcard);
  // A socket bound to the loopback address itself receives the connections to it ahead of a
  // wildcard one on the same port, so wildcard listeners count only when there is no exact one.
  return exact.empty() ? wildcard : exact;
}

std::optional<std::vector<TcpSocket>> loopback_listeners(std::uint16_t port) {
  auto tcp = read_at(AT_FDCWD, "/proc/net/tcp", NET_TABLE_MAX_BYTES);
  if (!tcp) return std::nullopt;
  // A system without IPv6 has no tcp6 table.
  auto tcp6 = read_at(AT_FDCWD, "/proc/net/tcp6", NET_TABLE_MAX_BYTES);
  return loopback_listeners(port, *tcp, tcp6 ? *tcp6 : std::string());
}

std::vector<SocketHolder> socket_holders(const std::vector<std::uint64_t>& inodes, const std::vector<pid_t>& pids) {
  std::vector<SocketHolder> out;
  if (inodes.empty()) return out;
  for (pid_t pid : pids) holders_in(pid, inodes, out);
  return out;
}

std::vector<SocketHolder> socket_holders(const std::vector<std::uint64_t>& inodes) {
  // Returns before all_pids lists /proc, which would be wasted work with nothing to look for.
  if (inodes.empty()) return {};
  return socket_holders(inodes, all_pids());
}

// Group is the answer only when every listener has a visible holder and no holder found lies
// outside `pgid`. Unknown covers what /proc does not reveal, and is kept apart from Nobody, which
// means that the tables were read and show no listener.
PortOwner port_owner(std::uint16_t port, pid_t pgid) {
  const auto listeners = loopback_listeners(port);
  if (!listeners) return PortOwner::Unknown;
  if (listeners->empty()) return PortOwner::Nobody;
  // Our backend runs as this user: a socket of anyone else is not its own.
  for (const auto& s : *listeners)
    if (s.uid != ::geteuid()) return PortOwner::Other;
  const std::vector<std::uint64_t> inodes = inodes_of(*listeners);
  if (inodes.size() != listeners->size()) return PortOwner::Unknown;

  const auto in_group = [pgid](pid_t pid) {
    const auto facts = process_facts(pid);
    return facts && facts->stat.pgrp == pgid;
  };
  // Usually the group's leader holds the socket itself: no need to look further.
  if (pgid > 0 && in_group(pgid)) {
    // Looks at the descriptors of one process instead of all. If the leader holds just some of the
    // inodes, the full search below decides.
    const auto held = socket_holders(inodes, {pgid});
    if (held.size() == inodes.size()) return PortOwner::Group;
  }
  const auto holders = socket_holders(inodes);
  bool unseen = false;
  for (std::uint64_t inode : inodes) {
    bool found = false;
    for (const auto& h : holders) {
      if (h.inode != inode) continue;
      found = true;
      // One holder outside the group settles it, even if a group member holds the same socket, as
      // can happen when a descriptor is inherited across a fork.
      if (pgid <= 0 || !in_group(h.pid)) return PortOwner::Other;
    }
    // No holder turned up, for instance because the descriptors of its process cannot be read. The
    // loop goes on, since an outside holder of a later inode still makes the answer Other.
    if (!found) unseen = true;
  }
  return unseen ? PortOwner::Unknown : PortOwner::Group;
}

std::optional<std::vector<pid_t>> listener_groups(std::uint16_t port) {
  const auto listeners = loopback_listeners(port);
  if (!listeners) return std::nullopt;
  std::vector<pid_t> groups;
  // Without listeners this loop has nothing to visit and the result is an empty list, whereas none
  // means that the TCP table could not be read.
  for (const auto& h : socket_holders(inodes_of(*listeners))) {
    const auto facts = process_facts(h.pid);
    if (!facts) continue;
    // Several processes of one group often share a listener, as with forked workers, so each group
    // is entered once, in the order of its first holder's pid.
    if (std::find(groups.begin(), groups.end(), facts->stat.pgrp) == groups.end()) groups.push_back(facts->stat.pgrp);
  }
  return groups;
}

}  // namespace platform::proc
