#include "picture.hpp"

#include <chrono>
#include <cstdio>

#include "viewer/latency_pattern.hpp"

namespace corvel::viewer {

StreamPicture::~StreamPicture() {
  if (texture_ != nullptr) SDL_DestroyTexture(texture_);
}

void StreamPicture::restart(int width, int height) {
  remote_width_ = width;
  remote_height_ = height;
  decoder_ = std::make_unique<Decoder>();
}

StreamPicture::Decoded StreamPicture::decode(const core::VideoFrame& frame, bool read_pattern) {
  using Clock = std::chrono::steady_clock;
  Decoded out;
  const auto start = Clock::now();
  out.outcome = decoder_->decode(frame);
  out.decode_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (out.outcome.kind == DecodeOutcome::Kind::Picture) {
    changed_ = true;
    if (read_pattern) {
      // A host on this machine that streams a screen showing the latency
      // pattern (bench_capture --animate --latency-pattern) at its own size.
      const auto picture = decoder_->picture();
      out.painted_us =
          latency::read(picture->planes[0], picture->strides[0], picture->width, picture->height).time_us;
    }
  }
  return out;
}

StreamPicture::Upload StreamPicture::upload(SDL_Renderer* renderer) {
  Upload out;
  if (!changed_) return out;
  changed_ = false;
  const auto picture = decoder_ ? decoder_->picture() : std::nullopt;
  if (!picture) return out;
  if (texture_ == nullptr || texture_width_ != picture->width || texture_height_ != picture->height) {
    if (texture_ != nullptr) SDL_DestroyTexture(texture_);
    texture_ = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING, picture->width,
                                 picture->height);
    if (texture_ == nullptr) {
      std::fprintf(stderr, "corvel-viewer: cannot make a texture: %s\n", SDL_GetError());
      return out;
    }
    texture_width_ = picture->width;
    texture_height_ = picture->height;
    // A host that fits its screen to the window sends pictures of a new size
    // with its screen: the pointer maps to the picture's size from now on.
    remote_width_ = picture->width;
    remote_height_ = picture->height;
    out.resized = true;
  }
  SDL_UpdateYUVTexture(texture_, nullptr, picture->planes[0], picture->strides[0], picture->planes[1],
                       picture->strides[1], picture->planes[2], picture->strides[2]);
  out.uploaded = true;
  return out;
}

Rect StreamPicture::placement(int width, int height) const {
  const int pw = texture_width_ > 0 ? texture_width_ : remote_width_;
  const int ph = texture_height_ > 0 ? texture_height_ : remote_height_;
  return letterbox(width, height, pw, ph);
}

}  // namespace corvel::viewer
