#include "platform/linux/gnome/pipewire_capture.hpp"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstring>
#include <string>

#include "corvel/core/log.hpp"

namespace corvel::host::gnome {

namespace {

// How long the stream may take to agree on a format with Mutter.
constexpr std::int64_t kStartLimitNs = 5'000'000'000;
// The largest size offered when any size will do.
constexpr std::uint32_t kMaxSide = 16384;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = core::log::get("gnome");
  return log;
}

std::optional<PictureKind> kind_of(spa_video_format format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx:
    case SPA_VIDEO_FORMAT_BGRA:
      return PictureKind::Bgrx;
    case SPA_VIDEO_FORMAT_RGBx:
    case SPA_VIDEO_FORMAT_RGBA:
      return PictureKind::Rgbx;
    default:
      return std::nullopt;
  }
}

// The formats offered: raw video in memory, 32-bit packed, the size fixed
// or any, any frame rate.
const spa_pod* build_enum_format(spa_pod_builder& b, std::optional<std::pair<std::uint32_t, std::uint32_t>> fixed) {
  spa_pod_frame object{};
  spa_pod_frame choice{};
  spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
  spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
  spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
  spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
  spa_pod_builder_id(&b, SPA_VIDEO_FORMAT_BGRx);  // the preferred one first
  for (const auto format : {SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA})
    spa_pod_builder_id(&b, format);
  spa_pod_builder_pop(&b, &choice);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
  if (fixed) {
    spa_pod_builder_rectangle(&b, fixed->first, fixed->second);
  } else {
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_rectangle(&b, 1920, 1080);
    spa_pod_builder_rectangle(&b, 1, 1);
    spa_pod_builder_rectangle(&b, kMaxSide, kMaxSide);
    spa_pod_builder_pop(&b, &choice);
  }
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
  spa_pod_builder_fraction(&b, 0, 1);
  spa_pod_builder_fraction(&b, 0, 1);
  spa_pod_builder_fraction(&b, 1000, 1);
  spa_pod_builder_pop(&b, &choice);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

}  // namespace

struct PipeWireCapture::Loop {
  PipeWireCapture* owner = nullptr;
  pw_thread_loop* thread = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook core_listener{};
  spa_hook stream_listener{};
  pw_core_events core_events{};
  pw_stream_events stream_events{};
  // Written on the PipeWire thread under its lock.
  bool agreed = false;
  bool streaming = false;
  std::string failure;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PictureKind kind = PictureKind::Bgrx;

  static void on_core_error(void* data, uint32_t id, int, int res, const char* message) {
    auto* loop = static_cast<Loop*>(data);
    if (id != PW_ID_CORE) return;
    loop->failure = std::string("PipeWire: ") + (message != nullptr ? message : std::strerror(-res));
    loop->owner->end(core::Error(loop->failure));
    pw_thread_loop_signal(loop->thread, false);
  }

  static void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* loop = static_cast<Loop*>(data);
    logger()->debug("screen cast stream: {}", pw_stream_state_as_string(state));
    if (state == PW_STREAM_STATE_STREAMING) loop->streaming = true;
    if (state == PW_STREAM_STATE_ERROR) {
      loop->failure = std::string("the screen cast stream failed: ") + (error != nullptr ? error : "unknown error");
      loop->owner->end(core::Error(loop->failure));
    } else if (state == PW_STREAM_STATE_UNCONNECTED && loop->streaming) {
      loop->failure = "Mutter ended the screen cast stream";
      loop->owner->end(core::Error(loop->failure));
    }
    pw_thread_loop_signal(loop->thread, false);
  }

  static void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
    auto* loop = static_cast<Loop*>(data);
    if (param == nullptr || id != SPA_PARAM_Format) return;
    uint32_t media_type = 0;
    uint32_t media_subtype = 0;
    spa_video_info_raw info{};
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
        media_subtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &info) < 0)
      return;
    const auto kind = kind_of(info.format);
    if (!kind || info.size.width == 0 || info.size.height == 0) {
      loop->failure = "Mutter offered a picture format we do not take";
      loop->owner->end(core::Error(loop->failure));
      pw_thread_loop_signal(loop->thread, false);
      return;
    }
    loop->width = info.size.width;
    loop->height = info.size.height;
    loop->kind = *kind;
    loop->owner->agreed(loop->width, loop->height, loop->kind);

    // Buffers in memory (no DMA-BUF), with the header that marks corrupted ones.
    std::uint8_t storage[512];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const spa_pod* params[2];
    spa_pod_frame object{};
    spa_pod_frame choice{};
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_dataType, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Flags, 0);
    spa_pod_builder_int(&b, (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr));
    spa_pod_builder_pop(&b, &choice);
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
    spa_pod_builder_prop(&b, SPA_PARAM_META_type, 0);
    spa_pod_builder_id(&b, SPA_META_Header);
    spa_pod_builder_prop(&b, SPA_PARAM_META_size, 0);
    spa_pod_builder_int(&b, static_cast<int32_t>(sizeof(spa_meta_header)));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
    pw_stream_update_params(loop->stream, params, 2);
    loop->agreed = true;
    pw_thread_loop_signal(loop->thread, false);
  }

  static void on_process(void* data) {
    auto* loop = static_cast<Loop*>(data);
    // Only the newest buffer counts; older ones go straight back.
    pw_buffer* newest = nullptr;
    while (pw_buffer* next = pw_stream_dequeue_buffer(loop->stream)) {
      if (newest != nullptr) pw_stream_queue_buffer(loop->stream, newest);
      newest = next;
    }
    if (newest == nullptr) return;
    const spa_buffer* buffer = newest->buffer;
    const auto* header = static_cast<const spa_meta_header*>(
        spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
    const bool corrupted = header != nullptr && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0;
    if (!corrupted && buffer->n_datas > 0 && loop->width > 0) {
      const spa_data& d = buffer->datas[0];
      const std::size_t row = std::size_t{loop->width} * 4;
      const std::size_t stride = d.chunk != nullptr && d.chunk->stride > 0 ? static_cast<std::size_t>(d.chunk->stride) : row;
      const std::size_t offset = d.chunk != nullptr && d.maxsize > 0 ? d.chunk->offset % d.maxsize : 0;
      const bool in_memory = d.type == SPA_DATA_MemFd || d.type == SPA_DATA_MemPtr;
      const bool fits = offset + stride * (loop->height - 1) + row <= d.maxsize && stride >= row;
      if (in_memory && d.data != nullptr && d.chunk != nullptr && d.chunk->size > 0 && fits) {
        loop->owner->deliver(static_cast<const std::uint8_t*>(d.data) + offset, static_cast<int>(stride), loop->width,
                             loop->height, loop->kind);
      }
    }
    pw_stream_queue_buffer(loop->stream, newest);
  }
};

PipeWireCapture::PipeWireCapture(std::uint32_t node, std::optional<std::pair<std::uint32_t, std::uint32_t>> fixed_size,
                                 std::shared_ptr<void> keep)
    : node_(node), fixed_size_(fixed_size), keep_(std::move(keep)) {}

PipeWireCapture::~PipeWireCapture() {
  if (!loop_) return;
  if (loop_->thread != nullptr) {
    pw_thread_loop_lock(loop_->thread);
    if (loop_->stream != nullptr) {
      pw_stream_disconnect(loop_->stream);
      pw_stream_destroy(loop_->stream);
    }
    if (loop_->core != nullptr) pw_core_disconnect(loop_->core);
    pw_thread_loop_unlock(loop_->thread);
    pw_thread_loop_stop(loop_->thread);
  }
  if (loop_->context != nullptr) pw_context_destroy(loop_->context);
  if (loop_->thread != nullptr) pw_thread_loop_destroy(loop_->thread);
}

core::Result<void> PipeWireCapture::start() {
  static std::once_flag initialised;
  std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
  const auto unavailable = [](const std::string& why) {
    return core::fail(core::Error("screen capture unavailable: " + why));
  };
  loop_ = std::make_unique<Loop>();
  Loop& loop = *loop_;
  loop.owner = this;
  // The loop's name is its thread's name.
  loop.thread = pw_thread_loop_new("corvel-pipewire", nullptr);
  if (loop.thread == nullptr) return unavailable("no PipeWire loop");
  loop.context = pw_context_new(pw_thread_loop_get_loop(loop.thread), nullptr, 0);
  if (loop.context == nullptr) return unavailable("no PipeWire context");
  if (pw_thread_loop_start(loop.thread) < 0) return unavailable("the PipeWire thread did not start");

  pw_thread_loop_lock(loop.thread);
  loop.core = pw_context_connect(loop.context, nullptr, 0);
  if (loop.core == nullptr) {
    pw_thread_loop_unlock(loop.thread);
    return unavailable(std::string("cannot connect to PipeWire: ") + std::strerror(errno));
  }
  loop.core_events.version = PW_VERSION_CORE_EVENTS;
  loop.core_events.error = &Loop::on_core_error;
  // The listener macro casts as C does.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
  pw_core_add_listener(loop.core, &loop.core_listener, &loop.core_events, &loop);
#pragma GCC diagnostic pop
  loop.stream = pw_stream_new(loop.core, "corvel-capture",
                              pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (loop.stream == nullptr) {
    pw_thread_loop_unlock(loop.thread);
    return unavailable("cannot make a PipeWire stream");
  }
  loop.stream_events.version = PW_VERSION_STREAM_EVENTS;
  loop.stream_events.state_changed = &Loop::on_state_changed;
  loop.stream_events.param_changed = &Loop::on_param_changed;
  loop.stream_events.process = &Loop::on_process;
  pw_stream_add_listener(loop.stream, &loop.stream_listener, &loop.stream_events, &loop);

  std::uint8_t storage[1024];
  spa_pod_builder b{};
  spa_pod_builder_init(&b, storage, sizeof storage);
  const spa_pod* params[] = {build_enum_format(b, fixed_size_)};
  const int connected = pw_stream_connect(
      loop.stream, PW_DIRECTION_INPUT, node_,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                   PW_STREAM_FLAG_DONT_RECONNECT),
      params, 1);
  if (connected < 0) {
    pw_thread_loop_unlock(loop.thread);
    return unavailable(std::string("cannot connect to the screen cast stream: ") + std::strerror(-connected));
  }
  timespec until{};
  pw_thread_loop_get_time(loop.thread, &until, kStartLimitNs);
  while (!loop.agreed && loop.failure.empty()) {
    if (pw_thread_loop_timed_wait_full(loop.thread, &until) != 0) break;
  }
  const bool agreed_now = loop.agreed;
  const std::string failure = loop.failure;
  pw_thread_loop_unlock(loop.thread);
  if (!failure.empty()) return unavailable(failure);
  if (!agreed_now) return unavailable("Mutter's screen cast stream agreed no format within 5 s");
  return {};
}

void PipeWireCapture::agreed(std::uint32_t width, std::uint32_t height, PictureKind kind) {
  std::lock_guard lock(frame_lock_);
  size_ = std::pair{width, height};
  kind_ = kind;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> PipeWireCapture::size() const {
  std::lock_guard lock(frame_lock_);
  return size_;
}

void PipeWireCapture::deliver(const std::uint8_t* pixels, int stride, std::uint32_t width, std::uint32_t height,
                              PictureKind kind) {
  const std::size_t row = std::size_t{width} * 4;
  incoming_.resize(row * height);
  if (static_cast<std::size_t>(stride) == row) {
    std::memcpy(incoming_.data(), pixels, row * height);
  } else {
    for (std::uint32_t y = 0; y < height; ++y)
      std::memcpy(incoming_.data() + row * y, pixels + static_cast<std::size_t>(stride) * y, row);
  }
  {
    std::lock_guard lock(frame_lock_);
    incoming_.swap(ready_);
    ready_width_ = width;
    ready_height_ = height;
    ready_kind_ = kind;
    fresh_ = true;
  }
  changed_.notify_all();
}

core::Result<bool> PipeWireCapture::wait_for_change(Clock::time_point deadline) {
  std::unique_lock lock(frame_lock_);
  changed_.wait_until(lock, deadline, [this] { return fresh_ || interrupted_ || ended_.has_value(); });
  if (ended_) return core::fail(*ended_);
  interrupted_ = false;
  return fresh_;
}

void PipeWireCapture::interrupt() {
  {
    std::lock_guard lock(frame_lock_);
    interrupted_ = true;
  }
  changed_.notify_all();
}

void PipeWireCapture::end(core::Error error) {
  {
    std::lock_guard lock(frame_lock_);
    if (!ended_) ended_ = std::move(error);
  }
  changed_.notify_all();
}

core::Result<std::optional<Grab>> PipeWireCapture::grab() {
  {
    std::lock_guard lock(frame_lock_);
    if (ended_) return core::fail(*ended_);
    if (fresh_) {
      ready_.swap(held_);
      held_width_ = ready_width_;
      held_height_ = ready_height_;
      held_kind_ = ready_kind_;
      fresh_ = false;
    }
  }
  if (held_.empty()) return std::optional<Grab>{};
  Grab grab;
  grab.picture = std::make_unique<PackedPicture>(held_kind_, held_width_, held_height_, held_.data(),
                                                 static_cast<int>(held_width_ * 4));
  return std::optional<Grab>(std::move(grab));
}

}  // namespace corvel::host::gnome
