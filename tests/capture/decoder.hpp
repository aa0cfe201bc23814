// Decoding our frames again with libavcodec, as a device would.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstdint>
#include <vector>

#include "corvel/core/wire/h264.hpp"
#include "corvel/core/wire/protocol.hpp"

namespace corvel::host::testing {

// Frames in Annex B form, as a decoder or an .h264 file takes them.
inline std::vector<std::uint8_t> annex_b(const core::VideoFrame& frame) {
  std::vector<std::uint8_t> out;
  auto put = [&out](const std::uint8_t* p, std::size_t n) {
    static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
    out.insert(out.end(), kStart, kStart + 4);
    out.insert(out.end(), p, p + n);
  };
  if (frame.header.keyframe) {
    put(frame.header.sps.data(), frame.header.sps.size());
    put(frame.header.pps.data(), frame.header.pps.size());
  }
  core::h264::NalWalker walker(frame.data);
  while (const auto unit = walker.next()) put(unit->bytes.data(), unit->bytes.size());
  return out;
}

// Decodes frames and keeps the last picture as packed RGB.
class Decoder {
 public:
  Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_ = avcodec_alloc_context3(codec);
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(context_, codec, nullptr);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes one frame; false when the decoder gave no picture for it.
  bool decode(const core::VideoFrame& frame) {
    auto bytes = annex_b(frame);
    packet_->data = bytes.data();
    packet_->size = static_cast<int>(bytes.size());
    if (avcodec_send_packet(context_, packet_) < 0) return false;
    bool got = false;
    while (avcodec_receive_frame(context_, frame_) == 0) {
      got = true;
      keep_rgb();
    }
    return got;
  }

  int width = 0;
  int height = 0;
  std::vector<double> rgb;  // r, g, b per pixel

 private:
  void keep_rgb() {
    width = frame_->width;
    height = frame_->height;
    rgb.assign(static_cast<std::size_t>(width * height * 3), 0.0);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const double Y = 1.164 * (frame_->data[0][y * frame_->linesize[0] + x] - 16);
        const double U = frame_->data[1][(y / 2) * frame_->linesize[1] + x / 2] - 128;
        const double V = frame_->data[2][(y / 2) * frame_->linesize[2] + x / 2] - 128;
        double* px = &rgb[static_cast<std::size_t>((y * width + x) * 3)];
        px[0] = Y + 1.596 * V;
        px[1] = Y - 0.392 * U - 0.813 * V;
        px[2] = Y + 2.017 * U;
      }
    }
  }

  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

}  // namespace corvel::host::testing
