#include "viewer/decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <fmt/format.h>

#include "corvel/core/wire/h264.hpp"

namespace corvel::viewer {

struct Decoder::Av {
  AVCodecContext* context = nullptr;
  AVFrame* decoded = nullptr;  // what the decoder just gave
  AVFrame* shown = nullptr;    // the last good picture, referenced
  AVPacket* packet = nullptr;

  Av() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return;
    context = avcodec_alloc_context3(codec);
    if (context == nullptr) return;
    // No threads at all (1 is the caller's thread alone): frame threads
    // would hold each picture back by one frame per thread.
    context->thread_count = 1;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->flags2 |= AV_CODEC_FLAG2_FAST;
    if (avcodec_open2(context, codec, nullptr) < 0) avcodec_free_context(&context);
    decoded = av_frame_alloc();
    shown = av_frame_alloc();
    packet = av_packet_alloc();
  }
  ~Av() {
    av_packet_free(&packet);
    av_frame_free(&shown);
    av_frame_free(&decoded);
    avcodec_free_context(&context);
  }
  bool ready() const {
    return context != nullptr && decoded != nullptr && shown != nullptr && packet != nullptr;
  }
};

Decoder::Decoder() : av_(std::make_unique<Av>()) {}
Decoder::~Decoder() = default;

namespace {

void append_unit(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> unit) {
  static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
  out.insert(out.end(), kStart, kStart + 4);
  out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace

DecodeOutcome Decoder::decode(const core::VideoFrame& frame) {
  DecodeOutcome out;
  const auto& header = frame.header;
  // A keyframe with sequence 0 starts a new capture (after a refit); any
  // other step that is not +1 lost frames on the way.
  const bool gap =
      last_sequence_ && !(header.keyframe && header.sequence == 0) && header.sequence != *last_sequence_ + 1;
  last_sequence_ = header.sequence;
  // A keyframe after the gap decodes on its own: nothing was lost for it.
  if (gap && synced_ && !header.keyframe) {
    synced_ = false;
    asked_ = true;
    out.request_keyframe = true;
    out.reason = fmt::format("frames lost before sequence {}", header.sequence);
  }
  if (!header.keyframe && !synced_) {
    // The chain is broken: ask once per break (a stream that starts without
    // a keyframe counts as one).
    if (!asked_) out.request_keyframe = true;
    asked_ = true;
    ++skipped_;
    out.kind = DecodeOutcome::Kind::Waiting;
    return out;
  }

  const auto fail = [&](std::string reason) {
    ++failures_;
    out.kind = DecodeOutcome::Kind::Failed;
    out.request_keyframe = synced_ || header.keyframe || !asked_;
    asked_ = true;
    synced_ = false;
    out.reason = std::move(reason);
    return out;
  };
  if (!av_->ready()) return fail("no H.264 decoder");

  buffer_.clear();
  if (header.keyframe) {
    append_unit(buffer_, header.sps);
    append_unit(buffer_, header.pps);
  }
  core::h264::NalWalker walker(frame.data);
  while (const auto unit = walker.next()) {
    if (!unit->bytes.empty()) append_unit(buffer_, unit->bytes);
  }
  if (walker.end() != core::h264::NalWalkEnd::Complete)
    return fail(fmt::format("sequence {}: malformed access unit", header.sequence));
  const std::size_t size = buffer_.size();
  buffer_.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);

  AVPacket* packet = av_->packet;
  packet->data = buffer_.data();
  packet->size = static_cast<int>(size);
  if (header.keyframe)
    packet->flags |= AV_PKT_FLAG_KEY;
  else
    packet->flags &= ~AV_PKT_FLAG_KEY;
  const int sent = avcodec_send_packet(av_->context, packet);
  packet->data = nullptr;
  packet->size = 0;
  if (sent < 0) return fail(fmt::format("sequence {}: the decoder refused the frame", header.sequence));
  bool got = false;
  while (avcodec_receive_frame(av_->context, av_->decoded) == 0) {
    const bool broken =
        (av_->decoded->decode_error_flags != 0) || (av_->decoded->flags & AV_FRAME_FLAG_CORRUPT);
    if (broken || av_->decoded->format != AV_PIX_FMT_YUV420P) {
      av_frame_unref(av_->decoded);
      return fail(fmt::format("sequence {}: damaged picture", header.sequence));
    }
    av_frame_unref(av_->shown);
    av_frame_move_ref(av_->shown, av_->decoded);
    got = true;
  }
  if (!got) return fail(fmt::format("sequence {}: no picture", header.sequence));
  synced_ = true;
  asked_ = false;
  have_picture_ = true;
  ++pictures_;
  out.kind = DecodeOutcome::Kind::Picture;
  return out;
}

std::optional<Picture> Decoder::picture() const {
  if (!have_picture_) return std::nullopt;
  Picture p;
  p.width = av_->shown->width;
  p.height = av_->shown->height;
  for (int i = 0; i < 3; ++i) {
    p.planes[i] = av_->shown->data[i];
    p.strides[i] = av_->shown->linesize[i];
  }
  return p;
}

}  // namespace corvel::viewer
