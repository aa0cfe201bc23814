// Drives the control-stream reader over arbitrary bytes delivered in chunks
// that the input chooses, then ends the stream. Input layout: one byte k
// (taken modulo 16), then k chunk sizes (one byte each, 0 read as 1, used in
// turn and repeated; none means one chunk of everything), then the stream.
// The reader may only produce messages, `Decode` and `TooLarge` while fed,
// and "none" or (when the stream ends inside a body) `Io` at the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "corvel/core/wire/protocol.hpp"

using namespace corvel::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  if (input.empty()) return 0;
  const std::size_t chunk_count = input[0] % 16;
  if (input.size() < 1 + chunk_count) return 0;
  const std::span<const std::uint8_t> chunks = input.subspan(1, chunk_count);
  std::span<const std::uint8_t> stream = input.subspan(1 + chunk_count);

  MessageReader<ClientMessage> reader;
  std::size_t next = 0;
  while (!stream.empty()) {
    std::size_t length = stream.size();
    if (!chunks.empty()) {
      length = chunks[next] == 0 ? 1 : chunks[next];
      next = (next + 1) % chunks.size();
      if (length > stream.size()) length = stream.size();
    }
    std::span<const std::uint8_t> chunk = stream.first(length);
    stream = stream.subspan(length);
    while (!chunk.empty()) {
      if (reader.buffer().empty() || reader.buffer().size() > MAX_MESSAGE_LEN) std::abort();
      const std::size_t before = chunk.size();
      auto outcome = reader.feed(chunk);
      if (chunk.size() == before) std::abort();  // every feed makes progress
      if (!outcome) continue;
      if (outcome->ok()) {
        if (!outcome->value().has_value()) std::abort();  // "none" only at the end
        continue;
      }
      const CodecError& error = outcome->error();
      if (error.is<CodecError::TooLarge>()) {
        if (error.get_if<CodecError::TooLarge>()->size <= MAX_MESSAGE_LEN) std::abort();
        return 0;  // the stream is no longer aligned on a message
      }
      if (!error.is<CodecError::Decode>()) std::abort();
    }
  }
  auto end = reader.end_of_stream();
  if (!end.ok() && !end.error().is<CodecError::Io>()) std::abort();
  if (end.ok() && end.value().has_value()) std::abort();
  return 0;
}
