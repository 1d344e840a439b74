// Who holds a loopback port: the lines of /proc/net/tcp and tcp6, the listeners that
// take a connection to 127.0.0.1, and the process group that holds them.
#include "platform/proc/ports.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "support/test_world.h"

namespace {

namespace proc = platform::proc;
using Bytes = std::vector<std::uint8_t>;

const Bytes kLoopback = {127, 0, 0, 1};
const Bytes kAny4 = {0, 0, 0, 0};
const Bytes kOther4 = {127, 0, 0, 2};
const Bytes kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
const Bytes kAny6(16, 0);
const Bytes kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The address as the kernel prints it: 32-bit words in this machine's byte order.
std::string hex_words(const Bytes& address) {
  std::string out;
  // The length must be a multiple of 4, or the last memcpy would read past the end. On a
  // little-endian machine {127, 0, 0, 1} loads as 0x0100007F and prints as 0100007F; a big-endian
  // one prints 7F000001.
  for (std::size_t i = 0; i < address.size(); i += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, address.data() + i, 4);
    char text[9];
    std::snprintf(text, sizeof text, "%08X", word);
    out += text;
  }
  return out;
}

// One line of /proc/net/tcp or tcp6.
std::string line(int slot, const Bytes& address, std::uint16_t port, unsigned state, uid_t uid, std::uint64_t inode) {
  char text[256];
  // The port is printed as a plain number, with no byte swap: 6052 gives 17A4. The remote address
  // is as long as the local one, so a 16-byte address yields a line as wide as those of tcp6.
  std::snprintf(text, sizeof text, "%4d: %s:%04X %s:0000 %02X 00000000:00000000 00:00000000 00000000 %5u %8d %llu 1 "
                "0000000000000000 100 0 0 10 0",
                slot, hex_words(address).c_str(), port, hex_words(Bytes(address.size(), 0)).c_str(), state, uid, 0,
                static_cast<unsigned long long>(inode));
  return text;
}

// The parser must refuse this line, and the listener cases put it on top of both tables, as the
// kernel does.
const std::string kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode";

TEST(ProcNet, LinesOfBothTables) {
  // State 0A is TCP_LISTEN and 01 an established connection, so the first of these two lines reads
  // as listening and the second does not.
  auto v4 = proc::parse_tcp_line(line(0, kLoopback, 6052, 0x0A, 1000, 41234), false);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->address, kLoopback);
  EXPECT_EQ(v4->port, 6052);
  EXPECT_TRUE(v4->listening());
  EXPECT_EQ(v4->uid, 1000u);
  EXPECT_EQ(v4->inode, 41234u);

  auto v6 = proc::parse_tcp_line(line(3, kMapped, 65535, 0x01, 65534, 7), true);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->address, kMapped);
  EXPECT_EQ(v6->port, 65535);
  EXPECT_FALSE(v6->listening());
  EXPECT_EQ(v6->uid, 65534u);

  // A literal line of a little-endian machine, as the kernel writes it.
  const std::uint32_t probe = 1;
  if (*reinterpret_cast<const std::uint8_t*>(&probe) == 1) {
    auto literal = proc::parse_tcp_line(
        "   1: 0100007F:17A4 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 5512 1 "
        "ffff8f3c 100 0 0 10 0",
        false);
    ASSERT_TRUE(literal);
    EXPECT_EQ(literal->address, kLoopback);
    EXPECT_EQ(literal->port, 0x17A4);
  }

  // The cut at 40 characters falls inside the queue field: address, port and state are there, uid
  // and inode are not. 10050 has one hex digit too many for a 16-bit port.
  const std::string refused[] = {
      kHeading,
      "",
      line(0, kLoopback6, 80, 0x0A, 0, 1),                  // an IPv6 address in the IPv4 table
      line(0, kLoopback, 80, 0x0A, 0, 1).substr(0, 40),     // cut short
      "   0: 0100007G:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1",  // no hex
      "   0: 0100007F:10050 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1",  // no port
      "   0: 0100007F:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000 x 0 1",  // no uid
  };
  for (const auto& text : refused) EXPECT_FALSE(proc::parse_tcp_line(text, false)) << text;
  EXPECT_FALSE(proc::parse_tcp_line(line(0, kLoopback, 80, 0x0A, 0, 1), true)) << "an IPv4 address in tcp6";
}

TEST(ProcNet, TheListenersThatTakeALoopbackConnection) {
  const std::uint16_t port = 6052;
  struct Case {
    const char* what;
    std::vector<std::string> tcp, tcp6;
    std::vector<std::uint64_t> inodes;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}, {}},
      {"127.0.0.1", {line(0, kLoopback, port, 0x0A, 0, 11)}, {}, {11}},
      {"other ports, other addresses and states do not count",
       {line(0, kLoopback, port + 1, 0x0A, 0, 11), line(1, kOther4, port, 0x0A, 0, 12),
        line(2, kLoopback, port, 0x01, 0, 13)},
       {line(0, kLoopback6, port, 0x0A, 0, 14)},
       {}},
      {"the wildcard of either table",
       {line(0, kAny4, port, 0x0A, 0, 21)},
       {line(0, kAny6, port, 0x0A, 0, 22)},
       {21, 22}},
      {"an exact address wins over the wildcards",
       {line(0, kAny4, port, 0x0A, 0, 31)},
       {line(0, kAny6, port, 0x0A, 0, 32), line(1, kMapped, port, 0x0A, 0, 33)},
       {33}},
      {"several exact ones (a shared port)",
       {line(0, kLoopback, port, 0x0A, 0, 41), line(1, kLoopback, port, 0x0A, 1, 42)},
       {},
       {41, 42}},
  };
  for (const auto& c : cases) {
    std::string tcp = kHeading + "\n", tcp6 = kHeading + "\n";
    for (const auto& l : c.tcp) tcp += l + "\n";
    for (const auto& l : c.tcp6) tcp6 += l + "\n";
    // Compared as a list, so the order matters too: the sockets of tcp come before those of tcp6,
    // as in 21, 22.
    std::vector<std::uint64_t> inodes;
    for (const auto& s : proc::loopback_listeners(port, tcp, tcp6)) inodes.push_back(s.inode);
    EXPECT_EQ(inodes, c.inodes) << c.what;
  }
}

TEST(ProcNet, ThePortsOwnerIsTheGroupThatHoldsTheListener) {
  // Bound but not listening: nobody accepts.
  testworld::Listener bound(0, false);
  EXPECT_FALSE(proc::port_in_use(bound.port()));
  EXPECT_EQ(proc::port_owner(bound.port(), ::getpgrp()), proc::PortOwner::Nobody);
  bound.close();

  testworld::Listener listening;
  // Kept as a number because it is asked about again after the listener is closed.
  const std::uint16_t port = listening.port();
  EXPECT_TRUE(proc::port_in_use(port));  // nothing needs to answer
  // This process holds it: its own group owns the port, any other group does not.
  EXPECT_EQ(proc::port_owner(port, ::getpgrp()), proc::PortOwner::Group);
  // The sleeper leads its own group, so its pid is also the group id asked about below. It must
  // not inherit the listening socket: its group would then hold the port as well, and
  // listener_groups would name two groups.
  platform::process::Command sleeper("/bin/sleep");
  sleeper.arg("300").group(platform::process::Group::Own);
  auto other = platform::process::spawn(sleeper);
  ASSERT_TRUE(other);
  EXPECT_EQ(proc::port_owner(port, other->id()), proc::PortOwner::Other);
  // Zero is not read as the caller's own group, as killpg would read it: it matches no holder.
  EXPECT_EQ(proc::port_owner(port, 0), proc::PortOwner::Other);
  EXPECT_EQ(proc::listener_groups(port), std::vector<pid_t>{::getpgrp()});
  other->signal_group(SIGKILL);
  (void)other->wait();

  listening.close();
  EXPECT_FALSE(proc::port_in_use(port));
  EXPECT_EQ(proc::port_owner(port, ::getpgrp()), proc::PortOwner::Nobody);
  EXPECT_EQ(proc::listener_groups(port), std::vector<pid_t>{});
}

}  // namespace
