#include "platform/linux/wlroots/screencopy_capture.hpp"

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/linux/wlroots/wayland.hpp"

namespace corvel::host::wlroots {

namespace {

constexpr std::uint32_t kFourccXbgr8888 = 0x34324258;  // 'XB24'
constexpr std::uint32_t kFourccAbgr8888 = 0x34324241;  // 'AB24'
// Copies the compositor may fail in a row (an output changing mode) before
// the capture gives up.
constexpr int kMaxFailedCopies = 8;

std::optional<PictureKind> kind_of(std::uint32_t format) {
  switch (format) {
    case WL_SHM_FORMAT_XRGB8888:
    case WL_SHM_FORMAT_ARGB8888:
      return PictureKind::Bgrx;
    case kFourccXbgr8888:
    case kFourccAbgr8888:
      return PictureKind::Rgbx;
    default:
      return std::nullopt;
  }
}

struct BufferShape {
  std::uint32_t format = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;

  bool operator==(const BufferShape&) const = default;
};

// One wl_shm buffer over a memfd of our own, kept for as long as the
// compositor asks for the same shape.
class ShmBuffer {
 public:
  ShmBuffer() = default;
  ~ShmBuffer() { release(); }
  ShmBuffer(const ShmBuffer&) = delete;
  ShmBuffer& operator=(const ShmBuffer&) = delete;

  const BufferShape& shape() const { return shape_; }
  wl_buffer* buffer() const { return buffer_; }
  std::uint8_t* pixels() const { return static_cast<std::uint8_t*>(data_); }

  core::Result<void> make(wl_shm* shm, const BufferShape& shape) {
    if (buffer_ != nullptr && shape == shape_) return {};
    release();
    const std::size_t size = std::size_t{shape.stride} * shape.height;
    const int fd = memfd_create("corvel-screencopy", MFD_CLOEXEC);
    if (fd < 0) return core::fail(core::Error("cannot make a capture buffer", core::Error::system(errno)));
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
      const int err = errno;
      close(fd);
      return core::fail(core::Error("cannot size a capture buffer", core::Error::system(err)));
    }
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
      const int err = errno;
      close(fd);
      return core::fail(core::Error("cannot map a capture buffer", core::Error::system(err)));
    }
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(size));
    buffer_ = wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(shape.width),
                                        static_cast<std::int32_t>(shape.height), static_cast<std::int32_t>(shape.stride),
                                        shape.format);
    wl_shm_pool_destroy(pool);
    close(fd);
    data_ = data;
    size_ = size;
    shape_ = shape;
    return {};
  }

  void release() {
    if (buffer_ != nullptr) wl_buffer_destroy(buffer_);
    if (data_ != nullptr) munmap(data_, size_);
    buffer_ = nullptr;
    data_ = nullptr;
    size_ = 0;
    shape_ = {};
  }

 private:
  wl_buffer* buffer_ = nullptr;
  void* data_ = nullptr;
  std::size_t size_ = 0;
  BufferShape shape_;
};

class ScreencopyCapture final : public ScreenCapture {
 public:
  explicit ScreencopyCapture(std::string output_name) : output_name_(std::move(output_name)) {}

  ~ScreencopyCapture() override {
    if (frame_ != nullptr) screencopy_frame_destroy(frame_);
    for (auto& buffer : buffers_) buffer.release();
    connection_.reset();
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  core::Result<void> start() override {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return core::fail(core::Error("cannot make an event fd", core::Error::system(errno)));
    auto connection = Connection::open();
    if (!connection) return core::fail(std::move(connection).error().context("screen capture unavailable"));
    connection_ = std::move(connection).value();
    const auto output = connection_->output_named(output_name_);
    if (!output) return core::fail(core::Error("screen capture unavailable: no output named " + output_name_));
    output_id_ = output->id;
    output_ = connection_->output_proxy(output_id_);
    return {};
  }

  core::Result<bool> wait_for_change(Clock::time_point deadline) override {
    if (ready_ >= 0 && !grabbed_) return true;
    for (;;) {
      if (connection_->output_removed(output_id_)) {
        return core::fail(core::Error("the captured output " + output_name_ + " went away"));
      }
      if (frame_ == nullptr) request_frame();
      if (state_ == State::Described) {
        if (auto copied = copy(); !copied) return core::fail(std::move(copied).error());
      }
      if (state_ == State::Ready) {
        finish_frame();
        ready_ = filling_;
        filling_ ^= 1;
        grabbed_ = false;
        failures_ = 0;
        return true;
      }
      if (state_ == State::Failed) {
        finish_frame();
        if (++failures_ > kMaxFailedCopies) {
          return core::fail(core::Error("the compositor failed " + std::to_string(failures_) +
                                        " copies of " + output_name_ + " in a row"));
        }
        continue;
      }
      if (take_wake() || Clock::now() >= deadline) return false;
      if (auto pumped = connection_->pump(deadline, wake_fd_); !pumped) {
        return core::fail(std::move(pumped).error().context("screen capture of " + output_name_ + " ended"));
      }
    }
  }

  void interrupt() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wake_fd_, &one, sizeof one);
  }

  core::Result<std::optional<Grab>> grab() override {
    if (wl_display_get_error(connection_->display()) != 0) return core::fail(connection_->lost());
    if (ready_ < 0) return std::optional<Grab>();
    const auto& buffer = buffers_[static_cast<std::size_t>(ready_)];
    const auto& shape = buffer.shape();
    std::uint8_t* pixels = buffer.pixels();
    int stride = static_cast<int>(shape.stride);
    if (ready_inverted_) {
      // Rows bottom-up: the last row first, walking backwards.
      pixels += std::size_t{shape.stride} * (shape.height - 1);
      stride = -stride;
    }
    grabbed_ = true;
    Grab grab;
    grab.picture = std::make_unique<PackedPicture>(*kind_of(shape.format), shape.width, shape.height, pixels, stride);
    return std::optional<Grab>(std::move(grab));
  }

 private:
  enum class State { Idle, Offered, Described, Copying, Ready, Failed };

  static void on_buffer(void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t width,
                        std::uint32_t height, std::uint32_t stride) {
    auto* self = static_cast<ScreencopyCapture*>(data);
    if (!self->offered_ && kind_of(format)) self->offered_ = BufferShape{format, width, height, stride};
    if (self->state_ == State::Idle) self->state_ = State::Offered;
  }
  static void on_flags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
    static_cast<ScreencopyCapture*>(data)->inverted_ = (flags & kScreencopyFlagYInvert) != 0;
  }
  static void on_ready(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {
    static_cast<ScreencopyCapture*>(data)->state_ = State::Ready;
  }
  static void on_failed(void* data, zwlr_screencopy_frame_v1*) {
    static_cast<ScreencopyCapture*>(data)->state_ = State::Failed;
  }
  static void on_damage(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t,
                        std::uint32_t) {}
  static void on_linux_dmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {}
  static void on_buffer_done(void* data, zwlr_screencopy_frame_v1*) {
    auto* self = static_cast<ScreencopyCapture*>(data);
    if (self->state_ == State::Idle || self->state_ == State::Offered) self->state_ = State::Described;
  }

  static constexpr ScreencopyFrameListener kListener = {on_buffer, on_flags,        on_ready,      on_failed,
                                                         on_damage, on_linux_dmabuf, on_buffer_done};

  void request_frame() {
    offered_.reset();
    inverted_ = false;
    state_ = State::Idle;
    frame_ = screencopy_capture_output(connection_->screencopy(), true, output_);
    screencopy_frame_add_listener(frame_, &kListener, this);
  }

  void finish_frame() {
    screencopy_frame_destroy(frame_);
    frame_ = nullptr;
    if (state_ == State::Ready) ready_inverted_ = inverted_;
    state_ = State::Idle;
  }

  // Copies the described frame into the buffer being filled.
  core::Result<void> copy() {
    if (!offered_) {
      return core::fail(core::Error(
          "screen capture unavailable: the compositor offers no 32-bit RGB shared-memory buffer for " +
          output_name_));
    }
    auto& buffer = buffers_[static_cast<std::size_t>(filling_)];
    if (auto made = buffer.make(connection_->shm(), *offered_); !made) return made;
    // The first copy takes the screen as it is; the later ones wait for it
    // to change.
    if (copied_once_) {
      screencopy_frame_copy_with_damage(frame_, buffer.buffer());
    } else {
      screencopy_frame_copy(frame_, buffer.buffer());
      copied_once_ = true;
    }
    state_ = State::Copying;
    return {};
  }

  bool take_wake() {
    std::uint64_t count = 0;
    return read(wake_fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
  }

  std::string output_name_;
  std::unique_ptr<Connection> connection_;
  std::uint32_t output_id_ = 0;
  wl_output* output_ = nullptr;
  int wake_fd_ = -1;

  zwlr_screencopy_frame_v1* frame_ = nullptr;  // the frame in flight
  State state_ = State::Idle;
  std::optional<BufferShape> offered_;
  bool inverted_ = false;
  bool copied_once_ = false;
  int failures_ = 0;

  std::array<ShmBuffer, 2> buffers_;
  int filling_ = 0;   // the buffer the frame in flight copies into
  int ready_ = -1;    // the buffer of the latest finished copy
  bool ready_inverted_ = false;
  bool grabbed_ = false;
};

}  // namespace

std::unique_ptr<ScreenCapture> make_screencopy_capture(std::string output_name) {
  return std::make_unique<ScreencopyCapture>(std::move(output_name));
}

}  // namespace corvel::host::wlroots
