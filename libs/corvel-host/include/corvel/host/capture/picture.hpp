// Pictures as a capture hands them to an encoder: each says what it is (its
// kind: planar I420 in memory today, NV12, packed RGB, a DMA-BUF or a
// CVPixelBuffer where a backend hands those) and how its colour is coded, so
// that the encoder can check what it is given and write the colour into the
// stream, without knowing which capture made it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace corvel::host {

// What a picture's pixels are.
enum class PictureKind : std::uint8_t {
  I420,           // planar 8-bit Y'CbCr 4:2:0: Y, Cb, Cr planes
  Nv12,           // Y plane, then interleaved CbCr
  Bgrx,           // packed 32-bit, bytes B, G, R, X (or A) in memory
  Rgbx,           // packed 32-bit, bytes R, G, B, X (or A) in memory
  DmaBuf,         // a Linux DMA-BUF (its handle in `native_handle`)
  CvPixelBuffer,  // an Apple CVPixelBufferRef (its handle in `native_handle`)
};

const char* to_string(PictureKind kind);

// The Y'CbCr matrix and range a picture's values are coded with; an encoder
// writes them into the stream's colour description. RGB pictures carry the
// coding their conversion will use.
enum class ColourMatrix : std::uint8_t { Bt601, Bt709 };
enum class ColourRange : std::uint8_t { Limited, Full };
struct Colour {
  ColourMatrix matrix = ColourMatrix::Bt601;
  ColourRange range = ColourRange::Limited;

  bool operator==(const Colour&) const = default;
};
// What the software conversion (libyuv's ARGB to I420) produces.
inline constexpr Colour kBt601Limited{ColourMatrix::Bt601, ColourRange::Limited};

// One plane of a picture in memory.
struct Plane {
  std::uint8_t* data = nullptr;
  int stride = 0;  // bytes from one row to the next
};

// A captured picture, owned. Releasing it releases what holds its pixels.
class Picture {
 public:
  Picture(PictureKind kind, std::uint32_t width, std::uint32_t height, Colour colour = kBt601Limited)
      : kind_(kind), width_(width), height_(height), colour_(colour) {}
  virtual ~Picture() = default;
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  PictureKind kind() const { return kind_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  Colour colour() const { return colour_; }

  // The planes of a picture in memory, in the kind's order; empty for kinds
  // that live elsewhere.
  virtual std::span<const Plane> planes() const { return {}; }
  // The platform's handle of a picture that lives outside our memory.
  virtual void* native_handle() const { return nullptr; }
  // Whether the pixels belong to the capture and stay valid only until its
  // next grab (a shared-memory grab, a compositor's buffer): such a picture
  // is copied before it leaves the capture's thread.
  virtual bool borrowed() const { return false; }

  // When the capture took the picture (monotonic clock).
  std::chrono::steady_clock::time_point captured_at = std::chrono::steady_clock::now();

 private:
  PictureKind kind_;
  std::uint32_t width_;
  std::uint32_t height_;
  Colour colour_;
};

class PicturePool;

// A planar 8-bit Y'CbCr 4:2:0 picture in memory (BT.601, limited range),
// even-sized. Produced by captures that convert in software and by the test
// pattern.
class I420Picture final : public Picture {
 public:
  I420Picture(std::uint32_t width, std::uint32_t height);
  // A picture taken from a pool gives its storage back to it, if the pool is still there.
  ~I420Picture() override;

  std::uint8_t* y() { return data_.data(); }
  std::uint8_t* u() { return y() + luma_size(); }
  std::uint8_t* v() { return u() + chroma_size(); }
  const std::uint8_t* y() const { return data_.data(); }
  const std::uint8_t* u() const { return y() + luma_size(); }
  const std::uint8_t* v() const { return u() + chroma_size(); }
  int stride_y() const { return static_cast<int>(width()); }
  int stride_uv() const { return static_cast<int>(width() / 2); }

  std::span<const Plane> planes() const override { return planes_; }

 private:
  friend class PicturePool;
  I420Picture(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> storage,
              std::weak_ptr<PicturePool> pool);
  void set_planes();

  std::size_t luma_size() const { return std::size_t{width()} * height(); }
  std::size_t chroma_size() const { return luma_size() / 4; }

  std::vector<std::uint8_t> data_;
  std::weak_ptr<PicturePool> pool_;
  Plane planes_[3];
};

// A packed 32-bit picture over memory that someone else owns for as long as
// the picture is used (a capture's grab buffer): `borrowed`.
class PackedPicture final : public Picture {
 public:
  PackedPicture(PictureKind kind, std::uint32_t width, std::uint32_t height, std::uint8_t* pixels, int stride)
      : Picture(kind, width, height), plane_{pixels, stride} {}
  std::span<const Plane> planes() const override { return {&plane_, 1}; }
  bool borrowed() const override { return true; }

 private:
  Plane plane_;
};

// Recycles the storage of I420 pictures of one size, so that a capture does
// not allocate a fresh picture (3 MB at 1080p: a mapping, its page faults and
// its zeroing) for every frame. A picture taken from the pool gives its
// storage back when it is released, on whichever thread releases it: the
// capture's slot when a newer picture replaces it, the encoder when it lets go
// of the one it holds. The pool keeps at most `capacity` spare pictures and
// frees the rest; pictures may outlive it. Safe from any thread: the "pool
// lock" is held only to move a buffer in or out, and never with another lock.
class PicturePool : public std::enable_shared_from_this<PicturePool> {
 public:
  static std::shared_ptr<PicturePool> create(std::uint32_t width, std::uint32_t height, std::size_t capacity);
  PicturePool(const PicturePool&) = delete;
  PicturePool& operator=(const PicturePool&) = delete;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // A picture of the pool's size: a spare one (its content whatever it held
  // last) or, when none is spare, a new one.
  std::unique_ptr<I420Picture> take();
  // How many pictures wait to be taken again.
  std::size_t spare() const;

 private:
  friend class I420Picture;
  PicturePool(std::uint32_t width, std::uint32_t height, std::size_t capacity);
  void give_back(std::vector<std::uint8_t> storage);

  const std::uint32_t width_;
  const std::uint32_t height_;
  const std::size_t capacity_;
  mutable std::mutex lock_;
  std::vector<std::vector<std::uint8_t>> spare_;
};

}  // namespace corvel::host
