// The stream's picture in the viewer's window (SDL2): the decoder of the
// current connection's stream, and the YUV texture its latest picture is
// uploaded to. The texture stays when a connection ends, so the last picture
// stays in sight while the link reconnects.
#pragma once

#include <SDL.h>

#include <memory>
#include <optional>

#include "viewer/decoder.hpp"
#include "viewer/input_map.hpp"

namespace corvel::viewer {

class StreamPicture {
 public:
  StreamPicture() = default;
  ~StreamPicture();
  StreamPicture(const StreamPicture&) = delete;
  StreamPicture& operator=(const StreamPicture&) = delete;

  // A new connection starts a new stream, of pictures `width` x `height`.
  void restart(int width, int height);
  bool streaming() const noexcept { return decoder_ != nullptr; }

  struct Decoded {
    DecodeOutcome outcome;
    double decode_ms = 0;
    // The time the latency pattern in the new picture says it was painted.
    std::optional<std::uint64_t> painted_us;
  };
  // Decodes `frame` (only while streaming); with `read_pattern`, reads the
  // latency pattern from a new picture.
  Decoded decode(const core::VideoFrame& frame, bool read_pattern);

  // Puts a new picture into the texture. `uploaded`: there was one to show;
  // `resized`: the host's picture took a new size with it.
  struct Upload {
    bool uploaded = false;
    bool resized = false;
  };
  Upload upload(SDL_Renderer* renderer);

  SDL_Texture* texture() const noexcept { return texture_; }
  int texture_width() const noexcept { return texture_width_; }
  int texture_height() const noexcept { return texture_height_; }
  // The host's picture size that the pointer maps to.
  int remote_width() const noexcept { return remote_width_; }
  int remote_height() const noexcept { return remote_height_; }
  // Where the picture sits in a window of `width` x `height`.
  Rect placement(int width, int height) const;

 private:
  std::unique_ptr<Decoder> decoder_;
  bool changed_ = false;  // a picture is waiting for the texture
  SDL_Texture* texture_ = nullptr;
  int texture_width_ = 0;
  int texture_height_ = 0;
  int remote_width_ = 0;
  int remote_height_ = 0;
};

}  // namespace corvel::viewer
