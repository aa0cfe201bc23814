// Framed control messages over an asynchronous byte stream: each message is
// its body length as 4 bytes, big-endian, then the body. Header-only, because
// it needs Asio's coroutine support, which the codec itself stays free of.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "corvel/core/error.hpp"
#include "corvel/core/wire/protocol.hpp"
#include "corvel/core/async/stream.hpp"

namespace corvel::core {

// Reads one framed message. Returns it, "none" when the stream ended before a
// whole prefix arrived (a clean end, also after 1 to 3 prefix bytes), `Io` when
// the stream fails or ends inside a body, `TooLarge` with the announced size
// when the prefix exceeds `MAX_MESSAGE_LEN` (the body is left unread), and
// `Decode` when the body is malformed (its bytes are consumed). Never reads
// past the message. Has no deadline of its own.
template <Message M>
asio::awaitable<Result<std::optional<M>, CodecError>> read_message(ByteReader& reader) {
  MessageReader<M> framing;
  for (;;) {
    const std::span<std::uint8_t> into = framing.buffer();
    Result<std::size_t> read = co_await reader.read_some(into);
    if (!read) co_return fail(CodecError(CodecError::Io{std::move(read).error()}));
    if (*read == 0) co_return framing.end_of_stream();
    if (auto outcome = framing.commit(*read < into.size() ? *read : into.size()))
      co_return std::move(*outcome);
  }
}

// Writes one message with its prefix in a single write. `TooLarge` (the body
// size) when the body exceeds `MAX_MESSAGE_LEN` and `Decode` when the message
// cannot be encoded, both before anything is written; `Io` when the write
// fails. `message` must live until the returned operation completes (await it
// at once).
template <Message M>
asio::awaitable<Result<void, CodecError>> write_message(ByteWriter& writer, const M& message) {
  auto framed = frame_message(message);
  if (!framed) co_return fail(std::move(framed).error());
  Result<void> written = co_await writer.write_all(*framed);
  if (!written) co_return fail(CodecError(CodecError::Io{std::move(written).error()}));
  co_return Result<void, CodecError>();
}

}  // namespace corvel::core
