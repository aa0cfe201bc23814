// A raw capture of one Mutter screen cast stream: a PipeWire consumer on its
// node, on a PipeWire loop thread of its own ("corvel-pipewire").
//
// It offers what Mutter hands out in memory (MemFd or MemPtr buffers of
// BGRx, BGRA, RGBx or RGBA), at any size or, for a virtual monitor, at one
// fixed size (Mutter makes the monitor the size the consumer offers as
// fixed). Each buffer is copied out at once into the capture's own storage
// and handed back, so an encoder that falls behind never holds Mutter's
// buffers; only the newest copy is kept. Mutter sends buffers only when the
// screen changes: a still screen costs nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "corvel/host/capture/screen_capture.hpp"

namespace corvel::host::gnome {

class PipeWireCapture final : public ScreenCapture {
 public:
  // A capture of the PipeWire node `node`; with `fixed_size` only that size
  // is offered. `keep` is held for as long as the capture lives (what the
  // stream belongs to).
  PipeWireCapture(std::uint32_t node, std::optional<std::pair<std::uint32_t, std::uint32_t>> fixed_size,
                  std::shared_ptr<void> keep = nullptr);
  ~PipeWireCapture() override;
  PipeWireCapture(const PipeWireCapture&) = delete;
  PipeWireCapture& operator=(const PipeWireCapture&) = delete;

  // Connects to PipeWire and waits (5 s at most) until the stream's format
  // is agreed.
  core::Result<void> start() override;
  core::Result<bool> wait_for_change(Clock::time_point deadline) override;
  void interrupt() override;
  core::Result<std::optional<Grab>> grab() override;

  // Ends the capture from outside (Mutter went away, the session closed):
  // the next `wait_for_change` fails with `error`. Any thread.
  void end(core::Error error);

  // The size agreed with Mutter; none before `start`.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size() const;

  struct Loop;  // the PipeWire side, private to the source file

 private:
  friend struct Loop;
  // Called on the PipeWire thread with each buffer's pixels.
  void deliver(const std::uint8_t* pixels, int stride, std::uint32_t width, std::uint32_t height, PictureKind kind);
  void agreed(std::uint32_t width, std::uint32_t height, PictureKind kind);

  const std::uint32_t node_;
  const std::optional<std::pair<std::uint32_t, std::uint32_t>> fixed_size_;
  std::shared_ptr<void> keep_;
  std::unique_ptr<Loop> loop_;

  // Storage filled on the PipeWire thread (no lock: that thread only).
  std::vector<std::uint8_t> incoming_;

  // The frame lock: the newest copy, what the capture's state is.
  mutable std::mutex frame_lock_;
  std::condition_variable changed_;
  std::vector<std::uint8_t> ready_;
  bool fresh_ = false;
  bool interrupted_ = false;
  std::optional<core::Error> ended_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size_;
  std::uint32_t ready_width_ = 0;
  std::uint32_t ready_height_ = 0;
  PictureKind ready_kind_ = PictureKind::Bgrx;
  PictureKind kind_ = PictureKind::Bgrx;

  // The grab's own copy (the capture loop's thread only), valid until the next grab.
  std::vector<std::uint8_t> held_;
  std::uint32_t held_width_ = 0;
  std::uint32_t held_height_ = 0;
  PictureKind held_kind_ = PictureKind::Bgrx;
};

}  // namespace corvel::host::gnome
