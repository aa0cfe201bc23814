// Other POSIX systems: no segmentation offload, so a run of datagrams leaves
// with one plain sendmsg each; the don't-fragment bit where the system has it.
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "transport/quic/udp.hpp"

namespace corvel::core::transport::detail::udp_io {

std::error_code open_socket(asio::ip::udp::socket& socket, const asio::ip::udp& protocol) {
  // Without SOCK_CLOEXEC the flag follows the socket's creation; the host
  // starts its child processes only after its endpoint is open.
  std::error_code ec;
  socket.open(protocol, ec);
  if (ec) return ec;
  if (::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
    ec.assign(errno, std::system_category());
    socket.close();
  }
  return ec;
}

void tune_socket(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& bound) {
#if defined(IP_DONTFRAG)
  if (bound.address().is_v4()) {
    // Path MTU probes only mean something when datagrams are not fragmented.
    int value = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_DONTFRAG, &value, sizeof value);
  }
#else
  (void)socket;
  (void)bound;
#endif
}

SendResult send_segments(asio::ip::udp::socket& socket, const std::uint8_t* data, std::size_t size,
                         std::size_t segment, const asio::ip::udp::endpoint& to) {
  SendResult result;
  for (std::size_t at = 0; at < size; at += segment) {
    iovec iov{const_cast<std::uint8_t*>(data + at), std::min(segment, size - at)};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.data());
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    for (;;) {
      if (::sendmsg(socket.native_handle(), &msg, 0) >= 0) break;
      const int e = errno;
      if (e == EINTR) continue;
      const std::error_code error(e, std::system_category());
      if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) return {SendStatus::would_block, error};
      result = {SendStatus::failed, error};
      break;
    }
  }
  return result;
}

std::size_t receive_datagrams(asio::ip::udp::socket& socket, ReceiveSlots& slots, std::error_code& error) {
  std::size_t n = 0;
  while (n < ReceiveSlots::kSlots) {
    auto& d = slots.received[n];
    const std::size_t size =
        socket.receive_from(asio::buffer(slots.slot(n), ReceiveSlots::kSlotSize), d.from, 0, error);
    if (error) break;
    d.size = size;
    ++n;
  }
  return n;
}

}  // namespace corvel::core::transport::detail::udp_io
