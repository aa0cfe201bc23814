// Who holds a UDP port that the host could not bind: found through the
// kernel's socket tables (/proc/net/udp, /proc/net/udp6) and the open files
// of the processes this user may look into. Best effort: a process of another
// user, or a system without /proc, leaves the holder unknown.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::host {

struct PortHolder {
  int pid = 0;
  std::string program;  // the process's name (its comm)
};

// The socket inodes bound to local UDP port `port` in the text of
// /proc/net/udp or /proc/net/udp6.
std::vector<std::uint64_t> udp_socket_inodes(std::string_view table, std::uint16_t port);

// Whether a process named `program` is one of Corvel's own.
bool is_corvel_program(std::string_view program);

// The process holding UDP port `port`, looking for at most `limit`; none when
// it cannot be told.
std::optional<PortHolder> udp_port_holder(std::uint16_t port,
                                          std::chrono::milliseconds limit = std::chrono::milliseconds(300));

// The sentence for a port already in use: its number and whether Corvel or
// another program holds it ("UDP port 47820 is in use by another copy of
// Corvel (corvel-host, process 4242)").
std::string port_in_use_text(std::uint16_t port, const std::optional<PortHolder>& holder);

}  // namespace corvel::host
