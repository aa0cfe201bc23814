// What the endpoint's UDP socket does differently per operating system. One
// implementation per OS, chosen by the build: udp_linux.cpp (generic
// segmentation offload, path MTU discovery, batched receives) and
// udp_posix.cpp (plain sendmsg and recvfrom for other POSIX systems). Everything else goes through Asio.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// Room for the datagrams one receive call takes: `kSlots` slots that each
// hold the largest UDP payload. The storage is left uninitialised, so only
// the pages the kernel writes into become resident.
struct ReceiveSlots {
  static constexpr std::size_t kSlots = 16;
  static constexpr std::size_t kSlotSize = 65536;

  struct Datagram {
    std::size_t size = 0;
    asio::ip::udp::endpoint from;
  };

  std::unique_ptr<std::uint8_t[]> storage{new std::uint8_t[kSlots * kSlotSize]};
  std::array<Datagram, kSlots> received;

  std::uint8_t* slot(std::size_t i) { return storage.get() + i * kSlotSize; }
};

// Receives what waits on the non-blocking `socket`, up to `slots.kSlots`
// datagrams, in one system call where the system allows it, and returns how
// many: datagram i is `slots.received[i]` in `slots.slot(i)`. Fewer than
// `kSlots` means none was left waiting (or `error` says why the call failed;
// would_block when none waited at all).
std::size_t receive_datagrams(asio::ip::udp::socket& socket, ReceiveSlots& slots, std::error_code& error);

}  // namespace corvel::core::transport::detail::udp_io
