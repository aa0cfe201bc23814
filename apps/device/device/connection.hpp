// The device's side of one connection to a host, step by step: dial (pinning
// the host's certificate fingerprint) and open the control stream, send the
// hello, then read the host's messages and frames and send messages, each
// wait bounded by a deadline, and close. The corvel-device session and the
// tests that play a device use it alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "corvel/core/error.hpp"
#include "corvel/core/transport/connection.hpp"
#include "corvel/core/wire/protocol.hpp"

namespace corvel::device {

using core::transport::Clock;
using core::transport::Deadline;

// A hello that asks to pair with a pairing link's one-time token.
core::ClientHello pairing_hello(std::string device_id, std::string device_name, std::string token,
                                std::optional<core::Viewport> viewport = std::nullopt);
// A hello that presents the secret an earlier pairing gave.
core::ClientHello secret_hello(std::string device_id, std::string device_name, std::string secret,
                               std::optional<core::Viewport> viewport = std::nullopt);

// What became of one frame stream.
struct FrameReceived {
  core::VideoFrame frame;
  std::size_t size = 0;  // bytes on the stream
};
struct FrameUndecodable {  // ended but did not decode, or grew too long (then stopped)
  std::string reason;
};
struct FrameReset {};     // the host reset it
struct FrameIncomplete {  // failed otherwise, or the deadline passed (then stopped)
  std::string reason;
};
using FrameOutcome = std::variant<FrameReceived, FrameUndecodable, FrameReset, FrameIncomplete>;

// Reads one frame stream (one frame, then the stream's end) within `deadline`.
asio::awaitable<FrameOutcome> read_frame(core::transport::RecvStream& stream, Deadline deadline);

class DeviceConnection {
 public:
  // Connects to `remote`, accepting only a host whose certificate has
  // `fingerprint`, and opens the control stream, both within `deadline`.
  // Errors read "connecting to <address>: …" or "opening the control stream: …".
  static asio::awaitable<core::Result<DeviceConnection>> dial(asio::ip::udp::endpoint remote,
                                                              std::string fingerprint, Deadline deadline);

  // Sends `hello` (see pairing_hello and secret_hello) as the first message.
  asio::awaitable<core::Result<void, core::CodecError>> send_hello(core::ClientHello hello);
  asio::awaitable<core::Result<void, core::CodecError>> send(const core::ClientMessage& message);

  // The host's next message on the control stream; none once the host ended
  // its half; an error when the stream failed, held no valid message, or
  // `deadline` passed (the stream is then of no further use).
  asio::awaitable<core::Result<std::optional<core::HostMessage>, core::CodecError>> next_message(
      Deadline deadline);

  // The next frame stream the host opens; an error when the connection ended
  // or `deadline` passed first. Read it with `read_frame`.
  asio::awaitable<core::Result<std::shared_ptr<core::transport::RecvStream>>> next_frame_stream(
      Deadline deadline);
  // The next frame, read whole from its own stream within `deadline`; an
  // error when no stream came or it did not carry a whole, valid frame.
  asio::awaitable<core::Result<core::VideoFrame>> next_frame(Deadline deadline);

  // Ends the device's half of the control stream, as at the end of a session.
  asio::awaitable<core::Result<void>> finish();
  // Closes the connection with an application code; `wait_closed` then
  // learns how it ended.
  void close(std::uint64_t code = 0, std::string_view reason = {});
  asio::awaitable<core::Result<core::transport::CloseInfo>> wait_closed(Deadline deadline);
  std::optional<core::transport::CloseInfo> close_info() const;
  bool is_closed() const;

  // The transport below, for tests that act beneath the messages (partial
  // writes, raw reads, stream codes).
  const std::shared_ptr<core::transport::Connection>& connection() const { return conn_; }
  const core::transport::BidiStream& control() const { return control_; }

 private:
  DeviceConnection(std::shared_ptr<core::transport::Connection> conn, core::transport::BidiStream control)
      : conn_(std::move(conn)), control_(std::move(control)) {}

  std::shared_ptr<core::transport::Connection> conn_;
  core::transport::BidiStream control_;
};

}  // namespace corvel::device
