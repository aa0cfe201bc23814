#include "corvel/host/capture/capture.hpp"

#include <algorithm>
#include <cmath>

namespace corvel::host {

namespace {

std::size_t i420_bytes(std::uint32_t width, std::uint32_t height) {
  return std::size_t{width} * height * 3 / 2;
}

}  // namespace

I420Image::I420Image(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), data_(i420_bytes(width, height)) {}

I420Image::I420Image(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> storage,
                     std::weak_ptr<PicturePool> pool)
    : width_(width), height_(height), data_(std::move(storage)), pool_(std::move(pool)) {}

I420Image::~I420Image() {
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

std::unique_ptr<I420Image> PicturePool::take() {
  std::vector<std::uint8_t> storage;
  {
    std::lock_guard lock(lock_);
    if (!spare_.empty()) {
      storage = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  if (storage.empty()) storage.resize(i420_bytes(width_, height_));
  return std::unique_ptr<I420Image>(new I420Image(width_, height_, std::move(storage), weak_from_this()));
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

double long_side_scale(std::uint32_t width, std::uint32_t height, std::uint32_t long_side) {
  const std::uint32_t longest = std::max({width, height, std::uint32_t{1}});
  return static_cast<double>(long_side) / static_cast<double>(longest);
}

std::pair<std::uint32_t, std::uint32_t> picture_size(std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t pixel_scale, std::uint32_t max_dimension) {
  const std::uint32_t w = pixel_scale * std::max<std::uint32_t>(width, 1);
  const std::uint32_t h = pixel_scale * std::max<std::uint32_t>(height, 1);
  const double scale = std::min(1.0, long_side_scale(w, h, max_dimension));
  auto side = [scale](std::uint32_t s) {
    // std::round rounds halves away from zero.
    const auto scaled = static_cast<std::uint32_t>(std::round(scale * static_cast<double>(s)));
    const std::uint32_t even = scaled & ~std::uint32_t{1};
    return even <= 2 ? std::uint32_t{2} : even;
  };
  return {side(w), side(h)};
}

}  // namespace corvel::host
