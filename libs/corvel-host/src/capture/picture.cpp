#include "corvel/host/capture/picture.hpp"

namespace corvel::host {

namespace {

std::size_t i420_bytes(std::uint32_t width, std::uint32_t height) {
  return std::size_t{width} * height * 3 / 2;
}

}  // namespace

const char* to_string(PictureKind kind) {
  switch (kind) {
    case PictureKind::I420:
      return "I420";
    case PictureKind::Nv12:
      return "NV12";
    case PictureKind::Bgrx:
      return "BGRx";
    case PictureKind::Rgbx:
      return "RGBx";
    case PictureKind::DmaBuf:
      return "DMA-BUF";
    case PictureKind::CvPixelBuffer:
      return "CVPixelBuffer";
  }
  return "unknown";
}

I420Picture::I420Picture(std::uint32_t width, std::uint32_t height)
    : Picture(PictureKind::I420, width, height), data_(i420_bytes(width, height)) {
  set_planes();
}

I420Picture::I420Picture(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> storage,
                         std::weak_ptr<PicturePool> pool)
    : Picture(PictureKind::I420, width, height), data_(std::move(storage)), pool_(std::move(pool)) {
  set_planes();
}

void I420Picture::set_planes() {
  planes_[0] = Plane{y(), stride_y()};
  planes_[1] = Plane{u(), stride_uv()};
  planes_[2] = Plane{v(), stride_uv()};
}

I420Picture::~I420Picture() {
  if (auto pool = pool_.lock()) pool->give_back(std::move(data_));
}

std::shared_ptr<PicturePool> PicturePool::create(std::uint32_t width, std::uint32_t height,
                                                 std::size_t capacity) {
  return std::shared_ptr<PicturePool>(new PicturePool(width, height, capacity));
}

PicturePool::PicturePool(std::uint32_t width, std::uint32_t height, std::size_t capacity)
    : width_(width), height_(height), capacity_(capacity) {
  spare_.reserve(capacity);
}

std::unique_ptr<I420Picture> PicturePool::take() {
  std::vector<std::uint8_t> storage;
  {
    std::lock_guard lock(lock_);
    if (!spare_.empty()) {
      storage = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  if (storage.empty()) storage.resize(i420_bytes(width_, height_));
  return std::unique_ptr<I420Picture>(new I420Picture(width_, height_, std::move(storage), weak_from_this()));
}

std::size_t PicturePool::spare() const {
  std::lock_guard lock(lock_);
  return spare_.size();
}

void PicturePool::give_back(std::vector<std::uint8_t> storage) {
  {
    std::lock_guard lock(lock_);
    if (spare_.size() < capacity_) {
      spare_.push_back(std::move(storage));
      return;
    }
  }
  // One too many: `storage` is freed here, outside the lock.
}

}  // namespace corvel::host
