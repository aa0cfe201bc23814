/*
 * Checks which interface addresses a host offers to devices and in what order. Handmade interface
 * lists go through sort_reachable once for each naming rule, and the real machine's list is
 * checked only for loopback. Private addresses count only on interfaces whose name looks like a
 * network card, while the shared range 100.64/10 is accepted on tunnels too and comes last.
 */
#include "corvel/host/service/network.hpp"

#include <gtest/gtest.h>

namespace corvel::host {
namespace {

InterfaceEntry entry(std::string name, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return InterfaceEntry{std::move(name), {a, b, c, d}};
}

using Addresses = std::vector<std::string>;

// Each row gives one input and the result for each naming rule; most differ only in the "Linux
// card names" row.
struct SortCase {
  const char* what;
  std::vector<InterfaceEntry> entries;
  Addresses apple;
  Addresses linux_naming;
};

TEST(SortReachable, FiltersAndOrdersUnderBothNamingRules) {
  const SortCase cases[] = {
      {"typical mix",
       {entry("en0", 192, 168, 1, 20), entry("lo0", 127, 0, 0, 1), entry("utun3", 100, 101, 102, 103),
        entry("en5", 169, 254, 3, 4), entry("bridge100", 192, 168, 64, 1)},
       {"192.168.1.20", "100.101.102.103"},
       {"192.168.1.20", "100.101.102.103"}},
      {"172.16/12 bounds",
       {entry("en1", 172, 16, 0, 5), entry("en1", 172, 32, 0, 5), entry("en1", 172, 15, 0, 5),
        entry("en1", 172, 31, 255, 1)},
       {"172.16.0.5", "172.31.255.1"},
       {"172.16.0.5", "172.31.255.1"}},
      {"shared range comes after every private address",
       {entry("en0", 100, 64, 0, 1), entry("en1", 10, 0, 0, 7)},
       {"10.0.0.7", "100.64.0.1"},
       {"10.0.0.7", "100.64.0.1"}},
      {"shared range bounds",
       {entry("tun0", 100, 128, 0, 1), entry("tun0", 100, 63, 0, 1), entry("tun0", 100, 127, 9, 9)},
       {"100.127.9.9"},
       {"100.127.9.9"}},
      {"Linux card names",
       {entry("eth0", 10, 1, 1, 1), entry("wlp2s0", 192, 168, 0, 9), entry("enp3s0", 172, 20, 0, 1),
        entry("e", 10, 9, 9, 9), entry("docker0", 172, 17, 0, 1), entry("virbr0", 192, 168, 122, 1)},
       {"172.20.0.1"},
       {"10.1.1.1", "192.168.0.9", "172.20.0.1"}},
      {"duplicates are kept",
       {entry("en0", 192, 168, 1, 2), entry("en1", 192, 168, 1, 2)},
       {"192.168.1.2", "192.168.1.2"},
       {"192.168.1.2", "192.168.1.2"}},
      {"public and link-local left out", {entry("en0", 8, 8, 8, 8), entry("en0", 169, 254, 1, 1)}, {}, {}},
      {"no entries", {}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sort_reachable(c.entries, InterfaceNaming::Apple), c.apple) << c.what;
    EXPECT_EQ(sort_reachable(c.entries, InterfaceNaming::Linux), c.linux_naming) << c.what;
  }
}

// The result depends on the machine running the test, and an empty list passes too.
TEST(ReachableAddresses, NeverListsLoopback) {
  for (const auto& a : reachable_addresses()) {
    EXPECT_FALSE(a.starts_with("127.")) << a;
  }
}

}  // namespace
}  // namespace corvel::host
