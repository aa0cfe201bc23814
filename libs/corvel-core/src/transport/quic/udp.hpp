// What the endpoint's UDP socket does differently per operating system. One
// implementation per OS, chosen by the build: udp_linux.cpp (generic
// segmentation offload, path MTU discovery) and udp_posix.cpp (plain sendmsg
// for other POSIX systems). Everything else goes through Asio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>

#include <asio/ip/udp.hpp>

namespace corvel::core::transport::detail::udp_io {

// Opens `socket` for `protocol` with a descriptor that is close-on-exec from
// the start, so no child process started by any thread inherits the port.
std::error_code open_socket(asio::ip::udp::socket& socket, const asio::ip::udp& protocol);

// Sets the options QUIC wants on a freshly bound socket. Each option only
// helps, so one the system refuses is left out without an error.
void tune_socket(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& bound);

enum class SendStatus {
  sent,         // every datagram went out, or was dropped the way UDP drops
  would_block,  // the socket's buffer is full; the rest of the datagrams are lost
  unsupported,  // the system cannot send segmented; nothing was sent (`error` says why)
  failed,       // the system refused a datagram (`error` says why); the others were tried
};

struct SendResult {
  SendStatus status = SendStatus::sent;
  std::error_code error;
};

// Sends `size` bytes of back-to-back datagrams of `segment` bytes each (the
// last may be shorter) to `to`, in one system call where the system allows
// it. `socket` is non-blocking.
SendResult send_segments(asio::ip::udp::socket& socket, const std::uint8_t* data, std::size_t size,
                         std::size_t segment, const asio::ip::udp::endpoint& to);

}  // namespace corvel::core::transport::detail::udp_io
