// The wire codec's cost per message and per video frame.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvel/core/wire/protocol.hpp"

namespace {

using namespace corvel::core;

// Times encoding, decoding and framing of small fixed messages, and encoding of one large video
// frame, with no network involved. Each input is built before its timing loop, so only the codec
// call and the release of its result are measured, and DoNotOptimize keeps the compiler from
// dropping a result that nobody reads. The decode runs feed on bytes that encode itself produced.
// The frame run has a plain vector copy of equal size beside it, and the gap between the two is
// the codec's own cost.
HostMessage welcome() {
  return HostMessage::Welcome{"Studio Mac", 1920, 1080, {"192.168.1.20", "100.64.1.9"}};
}
ClientMessage pointer_move() { return ClientMessage::Input{InputEvent::PointerMove{3.5F, -1.25F}}; }

template <class M>
void encode_message(benchmark::State& state, const M& message) {
  for (auto _ : state) {
    auto body = encode(message);
    benchmark::DoNotOptimize(body);
  }
}

template <class M>
void decode_message(benchmark::State& state, const M& message) {
  // Encoded once, ahead of the loop, so the decode timing holds no encoding work.
  const std::vector<std::uint8_t> body = encode(message).value();
  for (auto _ : state) {
    auto decoded = decode<M>(body);
    benchmark::DoNotOptimize(decoded);
  }
}

void BM_EncodeWelcome(benchmark::State& state) { encode_message(state, welcome()); }
void BM_DecodeWelcome(benchmark::State& state) { decode_message(state, welcome()); }
void BM_EncodePointerMove(benchmark::State& state) { encode_message(state, pointer_move()); }
void BM_DecodePointerMove(benchmark::State& state) { decode_message(state, pointer_move()); }

// Framing adds the 4-byte prefix in the same buffer.
void BM_FrameWelcome(benchmark::State& state) {
  const HostMessage message = welcome();
  for (auto _ : state) {
    auto framed = frame_message(message);
    benchmark::DoNotOptimize(framed);
  }
}

VideoFrame frame_of(std::size_t payload) {
  VideoFrame frame;
  frame.header = FrameHeader{42, 700'000, false, 1920, 1080, {}, {}};
  frame.data.assign(payload, 0x5A);
  return frame;
}

void BM_EncodeFrame(benchmark::State& state) {
  const VideoFrame frame = frame_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto content = encode_frame(frame);
    benchmark::DoNotOptimize(content);
  }
  // Counts payload bytes only, not the encoded header, so the rate can be compared directly with
  // BM_AllocateAndCopy.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The floor for `encode_frame`: one allocation and one copy of the payload.
void BM_AllocateAndCopy(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    std::vector<std::uint8_t> copy(payload.begin(), payload.end());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_EncodeWelcome);
BENCHMARK(BM_DecodeWelcome);
BENCHMARK(BM_EncodePointerMove);
BENCHMARK(BM_DecodePointerMove);
BENCHMARK(BM_FrameWelcome);
BENCHMARK(BM_EncodeFrame)->Arg(100'000);
// Keep this size equal to the one for BM_EncodeFrame, or the copy stops being its floor.
BENCHMARK(BM_AllocateAndCopy)->Arg(100'000);

}  // namespace

BENCHMARK_MAIN();
