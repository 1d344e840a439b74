// Who holds a loopback TCP port: whether anything accepts connections on it, which
// listening sockets would take a connection to 127.0.0.1:port (/proc/net/tcp and tcp6),
// and which processes hold those sockets (/proc/PID/fd links "socket:[inode]").
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::proc {

// Whether something accepts connections on 127.0.0.1:port within `timeout`.
bool port_in_use(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

// One line of /proc/net/tcp or /proc/net/tcp6.
struct TcpSocket {
  // The local address in network byte order: 4 bytes for tcp, 16 for tcp6.
  std::vector<std::uint8_t> address;
  std::uint16_t port = 0;
  unsigned state = 0;  // 0x0A: listening
  uid_t uid = 0;
  std::uint64_t inode = 0;
  bool listening() const { return state == 0x0A; }
};
// Parses one line of /proc/net/tcp (`v6` false) or tcp6 (`v6` true); none for the
// heading and for anything malformed.
std::optional<TcpSocket> parse_tcp_line(std::string_view line, bool v6);

// The listening sockets that take a connection to 127.0.0.1:port: those bound to exactly
// that address (IPv4, or its IPv4-mapped IPv6 form) when there are any, else those bound
// to the wildcard address (0.0.0.0, ::). Empty when nothing listens there. None when
// /proc cannot be read.
std::optional<std::vector<TcpSocket>> loopback_listeners(std::uint16_t port);
// The same from the texts of /proc/net/tcp and tcp6.
std::vector<TcpSocket> loopback_listeners(std::uint16_t port, std::string_view tcp, std::string_view tcp6);

// The processes that hold a socket with one of these inodes, in pid order; each holder
// listed once per inode. Processes whose descriptors cannot be read (another user's, a
// hidden /proc) are not seen.
struct SocketHolder {
  pid_t pid = 0;
  std::uint64_t inode = 0;
};
std::vector<SocketHolder> socket_holders(const std::vector<std::uint64_t>& inodes);
// The same, looking only at these processes.
std::vector<SocketHolder> socket_holders(const std::vector<std::uint64_t>& inodes, const std::vector<pid_t>& pids);

// Whether the listener on 127.0.0.1:port belongs to process group `pgid`.
enum class PortOwner {
  Group,    // every socket that would take a connection is held by a process of the group
  Other,    // at least one is another user's, or held by a process outside the group
  Nobody,   // nothing listens
  Unknown,  // /proc cannot tell (unreadable, another pid namespace, hidepid)
};
PortOwner port_owner(std::uint16_t port, pid_t pgid);

// The process groups of the processes that hold the listener on 127.0.0.1:port, in
// order; none when /proc cannot tell.
std::optional<std::vector<pid_t>> listener_groups(std::uint16_t port);

}  // namespace platform::proc
