// Linux: generic segmentation offload (one sendmsg with UDP_SEGMENT for a run
// of equal-sized datagrams), path MTU discovery with the don't-fragment bit,
// and receives in batches (recvmmsg).
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <asio/error.hpp>

#include "transport/quic/udp.hpp"

namespace corvel::core::transport::detail::udp_io {

std::error_code open_socket(asio::ip::udp::socket& socket, const asio::ip::udp& protocol) {
  const int fd = ::socket(protocol.family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return {errno, std::system_category()};
  std::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

void tune_socket(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& bound) {
  if (bound.address().is_v4()) {
    // Path MTU probes only mean something when datagrams are not fragmented.
    int value = IP_PMTUDISC_DO;
    ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &value, sizeof value);
  }
}

SendResult send_segments(asio::ip::udp::socket& socket, const std::uint8_t* data, std::size_t size,
                         std::size_t segment, const asio::ip::udp::endpoint& to) {
  iovec iov{const_cast<std::uint8_t*>(data), size};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto seg = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  for (;;) {
    const ssize_t n = ::sendmsg(socket.native_handle(), &msg, 0);
    if (n >= 0) return {};
    const int e = errno;
    if (e == EINTR) continue;
    const std::error_code error(e, std::system_category());
    if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) return {SendStatus::would_block, error};
    // Kernels without UDP_SEGMENT, or devices that cannot checksum it.
    if (e == EIO || e == EINVAL || e == ENOPROTOOPT || e == EOPNOTSUPP)
      return {SendStatus::unsupported, error};
    return {SendStatus::failed, error};
  }
}

std::size_t receive_datagrams(asio::ip::udp::socket& socket, ReceiveSlots& slots, std::error_code& error) {
  std::array<iovec, ReceiveSlots::kSlots> iov{};
  std::array<sockaddr_storage, ReceiveSlots::kSlots> names{};
  std::array<mmsghdr, ReceiveSlots::kSlots> msgs{};
  for (std::size_t i = 0; i < ReceiveSlots::kSlots; ++i) {
    iov[i] = {slots.slot(i), ReceiveSlots::kSlotSize};
    msgs[i].msg_hdr.msg_name = &names[i];
    msgs[i].msg_hdr.msg_namelen = sizeof names[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int n = 0;
  for (;;) {
    n = ::recvmmsg(socket.native_handle(), msgs.data(), ReceiveSlots::kSlots, 0, nullptr);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    error.assign(errno, asio::error::get_system_category());  // as Asio's own calls report it
    return 0;
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    auto& d = slots.received[i];
    const std::size_t namelen = std::min<std::size_t>(msgs[i].msg_hdr.msg_namelen, d.from.capacity());
    d.size = msgs[i].msg_len;
    std::memcpy(d.from.data(), &names[i], namelen);
    d.from.resize(namelen);
  }
  return static_cast<std::size_t>(n);
}

}  // namespace corvel::core::transport::detail::udp_io
