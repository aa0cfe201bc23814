// A video source for the benchmarks that measure the host: a thread that hands
// a copy of a ready-made frame to the sink at a fixed interval, so that all
// the CPU it spends beyond sleeping is the frame callback's.
//
// Header-only: bench/CMakeLists.txt makes every bench/*.cpp a program of its
// own, and this folder is not globbed.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "corvel/host/capture/source.hpp"

namespace corvel::bench {

// A 1920×1080 keyframe of `bytes` bytes, with parameter sets.
inline core::VideoFrame ready_keyframe(std::size_t bytes) {
  core::VideoFrame frame;
  frame.header.keyframe = true;
  frame.header.width = 1920;
  frame.header.height = 1080;
  frame.header.sps = {0x67, 0x64, 0x00, 0x28};
  frame.header.pps = {0x68, 0xee, 0x3c, 0xb0};
  frame.data.assign(bytes, 0x65);
  return frame;
}

struct Pace {
  core::VideoFrame keyframe;           // what is handed over, a copy each time
  std::chrono::microseconds interval;  // from one frame to the next; the first goes at `start`
  std::uint64_t keyframe_every = 1;    // frames from one keyframe to the next: the others are
                                       // `keyframe` as a delta frame (no parameter sets)
  bool silent = false;                 // hands over nothing at all
};

// Frame `seq` (from 0) carries that sequence number and seq × interval as its
// timestamp. A requested keyframe is the next frame.
class PacedSource final : public host::VideoSource {
 public:
  explicit PacedSource(Pace pace) : pace_(std::move(pace)) {
    pace_.keyframe_every = std::max<std::uint64_t>(pace_.keyframe_every, 1);
    delta_ = pace_.keyframe;
    delta_.header.keyframe = false;
    delta_.header.sps.clear();
    delta_.header.pps.clear();
  }
  ~PacedSource() override { stop(); }

  std::pair<std::uint32_t, std::uint32_t> video_size() const override {
    return {pace_.keyframe.header.width, pace_.keyframe.header.height};
  }
  core::Result<void> start(host::FrameSink sink) override {
    if (pace_.silent) return core::Result<void>();
    thread_ = std::thread([this, sink = std::move(sink)] {
      auto next = std::chrono::steady_clock::now();
      for (std::uint64_t seq = 0;; ++seq) {
        {
          std::unique_lock lock(mutex_);
          if (cv_.wait_until(lock, next, [&] { return stopping_; })) return;
        }
        next += pace_.interval;
        const bool key = keyframe_.exchange(false) || seq % pace_.keyframe_every == 0;
        core::VideoFrame frame = key ? pace_.keyframe : delta_;
        frame.header.sequence = seq;
        frame.header.timestamp_us = seq * static_cast<std::uint64_t>(pace_.interval.count());
        (*sink)(std::move(frame));
      }
    });
    return core::Result<void>();
  }
  void request_keyframe() override { keyframe_ = true; }
  void set_paused(bool) override {}
  core::Result<void> set_viewport(const core::Viewport&) override { return core::Result<void>(); }
  void stop() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Pace pace_;
  core::VideoFrame delta_;
  std::atomic<bool> keyframe_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace corvel::bench
