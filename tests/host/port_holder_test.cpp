// A port the host could not bind: the sockets on it read from the kernel's
// table, the process holding it found among this user's, and the sentence
// that says whose it is.
#include "corvel/host/service/port_holder.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace corvel::host {
namespace {

TEST(PortHolder, TheTableGivesTheSocketsOnThePort) {
  const std::string table =
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer "
      "drops\n"
      "  12: 00000000:BAAC 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 43512 2 0 0\n"
      "  13: 0100007F:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000   102        0 1201 2 0 0\n"
      "  14: 00000000000000000000000000000000:BAAC 00000000000000000000000000000000:0000 07 00000000:00000000 "
      "00:00000000 00000000  1000        0 43513 2 0 0\n"
      "  15: garbage\n";
  EXPECT_EQ(udp_socket_inodes(table, 47788), (std::vector<std::uint64_t>{43512, 43513}));
  EXPECT_EQ(udp_socket_inodes(table, 53), (std::vector<std::uint64_t>{1201}));
  EXPECT_TRUE(udp_socket_inodes(table, 47820).empty());
  EXPECT_TRUE(udp_socket_inodes("", 47820).empty());
}

TEST(PortHolder, SaysWhetherCorvelOrAnotherProgramHoldsIt) {
  struct Case {
    std::optional<PortHolder> holder;
    const char* text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "UDP port 47820 is in use by another program"},
      {PortHolder{1, "nc"}, "UDP port 47820 is in use by another program (nc, process 1)"},
      {PortHolder{2, "corvel-host"}, "UDP port 47820 is in use by another copy of Corvel (corvel-host, process 2)"},
      {PortHolder{3, "corvel"}, "UDP port 47820 is in use by another copy of Corvel (corvel, process 3)"},
      {PortHolder{4, "corvelish"}, "UDP port 47820 is in use by another program (corvelish, process 4)"},
  };
  for (const auto& c : cases) EXPECT_EQ(port_in_use_text(47820, c.holder), c.text);
}

TEST(PortHolder, FindsTheProcessHoldingAPort) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(address.sin_port);

  const auto holder = udp_port_holder(port, std::chrono::seconds(5));
  ASSERT_TRUE(holder) << "port " << port;
  EXPECT_EQ(holder->pid, static_cast<int>(::getpid()));
  EXPECT_FALSE(holder->program.empty());
  ::close(fd);
  EXPECT_FALSE(udp_port_holder(port, std::chrono::seconds(5))) << "nobody holds it any more";
}

}  // namespace
}  // namespace corvel::host
