/*
 * Drives one connection from the device's end over the core transport. `dial` makes the connection
 * and then opens its control stream, and the object holds both from then on. The hello goes out
 * first on that stream, and later messages in either direction share it. Video takes another path:
 * a frame arrives on a one-way stream of its own, which `read_frame` gathers up to its end before
 * decoding. Failures come back as values, not exceptions, with context added where several steps
 * share one error type.
 */
#include "device/connection.hpp"

#include <span>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "corvel/core/async/message_io.hpp"
#include "corvel/core/transport/endpoint.hpp"

namespace corvel::device {

using core::ClientMessage;
using core::Error;
using core::HostMessage;
using core::transport::TransportErrc;

// The token travels as the `Pair` credential. The other fields are filled just as in
// `secret_hello`, so a field added to the hello has to be set in both.
core::ClientHello pairing_hello(std::string device_id, std::string device_name, std::string token,
                                std::optional<core::Viewport> viewport) {
  core::ClientHello hello;
  hello.device_id = std::move(device_id);
  hello.device_name = std::move(device_name);
  hello.credential = core::Credential::Pair{std::move(token)};
  hello.viewport = viewport;
  return hello;
}

core::ClientHello secret_hello(std::string device_id, std::string device_name, std::string secret,
                               std::optional<core::Viewport> viewport) {
  core::ClientHello hello;
  hello.device_id = std::move(device_id);
  hello.device_name = std::move(device_name);
  hello.credential = core::Credential::Secret{std::move(secret)};
  hello.viewport = viewport;
  return hello;
}

// Nothing is decoded until the stream ends, because the end of the stream is what marks the end of
// the frame. `deadline` covers the whole stream, not each read, so a slow trickle of bytes cannot
// extend it. The caller keeps `stream` alive until the result is in.
asio::awaitable<FrameOutcome> read_frame(core::transport::RecvStream& stream, Deadline deadline) {
  std::vector<std::uint8_t> content;
  for (;;) {
    const std::size_t filled = content.size();
    // Opens 64 KiB of room behind the bytes already held; the resize after the read cuts it back
    // to what really arrived.
    content.resize(filled + 64 * 1024);
    auto read = co_await stream.read_some(std::span(content).subspan(filled), deadline);
    if (!read) {
      // A reset is told apart from other failures, and only a timeout needs `stop`, since the host
      // may still be sending then.
      if (read.error().has_code(TransportErrc::stream_reset)) co_return FrameReset{};
      if (read.error().has_code(TransportErrc::timed_out)) stream.stop(0);
      co_return FrameIncomplete{read.error().display()};
    }
    content.resize(filled + *read);
    // A read of zero bytes is the end of the stream, so `content` now holds everything that was
    // sent.
    if (*read == 0) {
      auto frame = core::decode_frame(content);
      if (!frame) co_return FrameUndecodable{frame.error().text()};
      co_return FrameReceived{std::move(*frame), content.size()};
    }
    // Checked after each read, so the buffer passes the limit by at most one 64 KiB step before
    // the stream is stopped.
    if (content.size() > core::MAX_FRAME_LEN) {
      stream.stop(0);
      co_return FrameUndecodable{fmt::format("more than {} bytes", core::MAX_FRAME_LEN)};
    }
  }
}

asio::awaitable<core::Result<DeviceConnection>> DeviceConnection::dial(asio::ip::udp::endpoint remote,
                                                                       std::string fingerprint,
                                                                       Deadline deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto conn = co_await core::transport::connect(executor, remote, std::move(fingerprint), deadline);
  if (!conn) {
    co_return core::fail(std::move(conn).error().context(
        fmt::format("connecting to {}", core::transport::format_address(remote))));
  }
  // Uses the same deadline as the connect, so time spent there is no longer available here.
  auto control = co_await (*conn)->open_bidi(deadline);
  if (!control) co_return core::fail(std::move(control).error().context("opening the control stream"));
  co_return DeviceConnection(std::move(*conn), std::move(*control));
}

asio::awaitable<core::Result<void, core::CodecError>> DeviceConnection::send_hello(core::ClientHello hello) {
  // A named message: g++ 12 mishandles class temporaries inside co_await expressions.
  const ClientMessage message = ClientMessage::Hello{std::move(hello)};
  // `send` takes a reference, and the named message stays in this coroutine's frame until the
  // write is done.
  co_return co_await send(message);
}

asio::awaitable<core::Result<void, core::CodecError>> DeviceConnection::send(const ClientMessage& message) {
  co_return co_await core::write_message<ClientMessage>(*control_.writer, message);
}

asio::awaitable<core::Result<std::optional<HostMessage>, core::CodecError>> DeviceConnection::next_message(
    Deadline deadline) {
  // The reader carries the deadline into every read that `read_message` makes, so one limit holds
  // for the whole message.
  core::transport::BoundedReader reader(*control_.reader, deadline);
  co_return co_await core::read_message<HostMessage>(reader);
}

asio::awaitable<core::Result<std::shared_ptr<core::transport::RecvStream>>>
DeviceConnection::next_frame_stream(Deadline deadline) {
  co_return co_await conn_->accept_uni(deadline);
}

asio::awaitable<core::Result<core::VideoFrame>> DeviceConnection::next_frame(Deadline deadline) {
  auto stream = co_await next_frame_stream(deadline);
  if (!stream) co_return core::fail(std::move(stream).error().context("waiting for a frame stream"));
  // `stream` owns the stream while `read_frame` works on a plain reference to it. Waiting and
  // reading share one deadline.
  FrameOutcome outcome = co_await read_frame(**stream, deadline);
  if (auto* received = std::get_if<FrameReceived>(&outcome)) co_return std::move(received->frame);
  if (auto* bad = std::get_if<FrameUndecodable>(&outcome))
    co_return core::fail(Error("bad frame: " + bad->reason));
  if (auto* cut = std::get_if<FrameIncomplete>(&outcome))
    co_return core::fail(Error("frame cut off: " + cut->reason));
  // Reached only for `FrameReset`; a new alternative in `FrameOutcome` would be reported as a
  // reset unless it gets its own branch above.
  co_return core::fail(Error("frame stream reset"));
}

asio::awaitable<core::Result<void>> DeviceConnection::finish() {
  co_return co_await control_.writer->finish();
}

void DeviceConnection::close(std::uint64_t code, std::string_view reason) { conn_->close(code, reason); }

asio::awaitable<core::Result<core::transport::CloseInfo>> DeviceConnection::wait_closed(Deadline deadline) {
  co_return co_await conn_->wait_closed(deadline);
}

std::optional<core::transport::CloseInfo> DeviceConnection::close_info() const { return conn_->close_info(); }

bool DeviceConnection::is_closed() const { return conn_->is_closed(); }

}  // namespace corvel::device
