#include "corvel/host/service/port_holder.hpp"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace corvel::host {

namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

std::vector<std::uint64_t> udp_socket_inodes(std::string_view table, std::uint16_t port) {
  // "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode"
  // "  12: 00000000:BAAC 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 43512 2 ..."
  std::vector<std::uint64_t> inodes;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned local_port = 0;
    const std::string_view hex = std::string_view(local).substr(colon + 1);
    if (std::from_chars(hex.data(), hex.data() + hex.size(), local_port, 16).ec != std::errc{}) continue;
    std::uint64_t number = 0;
    if (std::from_chars(inode.data(), inode.data() + inode.size(), number).ec != std::errc{}) continue;
    if (local_port == port && number != 0) inodes.push_back(number);
  }
  return inodes;
}

bool is_corvel_program(std::string_view program) {
  return program == "corvel" || program.starts_with("corvel-");
}

std::optional<PortHolder> udp_port_holder(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> sockets;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    for (const std::uint64_t inode : udp_socket_inodes(read_text(table), port))
      sockets.push_back(fmt::format("socket:[{}]", inode));
  }
  if (sockets.empty()) return std::nullopt;
  std::error_code ec;
  for (std::filesystem::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    const std::string name = proc->path().filename().string();
    int pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{} || pid <= 0) continue;
    std::error_code fd_ec;
    for (std::filesystem::directory_iterator fd(proc->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end;
         fd.increment(fd_ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(fd->path(), link_ec).string();
      if (link_ec) continue;
      for (const std::string& socket : sockets) {
        if (target != socket) continue;
        std::string program = read_text(proc->path() / "comm");
        while (!program.empty() && (program.back() == '\n' || program.back() == '\r')) program.pop_back();
        return PortHolder{pid, std::move(program)};
      }
    }
  }
  return std::nullopt;
}

std::string port_in_use_text(std::uint16_t port, const std::optional<PortHolder>& holder) {
  if (!holder) return fmt::format("UDP port {} is in use by another program", port);
  const bool self = holder->pid == static_cast<int>(::getpid());
  if (is_corvel_program(holder->program)) {
    return fmt::format("UDP port {} is in use by {} of Corvel ({}, process {})", port,
                       self ? "this copy" : "another copy", holder->program, holder->pid);
  }
  return fmt::format("UDP port {} is in use by another program ({}, process {})", port,
                     holder->program.empty() ? "unnamed" : holder->program, holder->pid);
}

}  // namespace corvel::host
