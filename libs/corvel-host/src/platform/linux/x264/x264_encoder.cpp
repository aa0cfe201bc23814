#include "platform/linux/x264/x264_encoder.hpp"

#include <pthread.h>
#include <sched.h>

#include <cstdint>
// x264.h uses the fixed-width types without including <cstdint> itself.
#include <x264.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "corvel/core/system/thread.hpp"
#include "corvel/host/capture/encoder.hpp"
#include "corvel/host/platform/platform.hpp"

namespace corvel::host::x264 {

namespace {

// Skips the 4-byte length prefix x264 writes before every NAL unit.
std::vector<std::uint8_t> raw_nal(const x264_nal_t& nal) {
  const auto size = static_cast<std::size_t>(nal.i_payload);
  if (size <= 4) return {};
  return {nal.p_payload + 4, nal.p_payload + size};
}

class X264Encoder final : public Encoder {
 public:
  X264Encoder(x264_t* handle, const EncoderParams& params, std::vector<std::uint8_t> sps,
              std::vector<std::uint8_t> pps)
      : handle_(handle), params_(params), sps_(std::move(sps)), pps_(std::move(pps)) {}
  X264Encoder(const X264Encoder&) = delete;
  X264Encoder& operator=(const X264Encoder&) = delete;
  ~X264Encoder() override { x264_encoder_close(handle_); }

  core::Result<std::optional<EncodedSample>> encode(const Picture& picture, std::uint64_t timestamp_us,
                                                    bool force_keyframe) override {
    const auto planes = picture.planes();
    if (picture.kind() != PictureKind::I420 || planes.size() != 3 || picture.width() != params_.width ||
        picture.height() != params_.height || picture.colour() != params_.colour) {
      return core::fail(core::Error("encoding a frame: the image does not match the encoder"));
    }
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    for (int i = 0; i < 3; ++i) {
      in.img.plane[i] = planes[static_cast<std::size_t>(i)].data;
      in.img.i_stride[i] = planes[static_cast<std::size_t>(i)].stride;
    }
    in.i_type = force_keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    // x264 wants strictly increasing presentation times.
    auto pts = static_cast<std::int64_t>(timestamp_us);
    if (last_pts_ && pts <= *last_pts_) pts = *last_pts_ + 1;
    last_pts_ = pts;
    in.i_pts = pts;

    x264_nal_t* nals = nullptr;
    int nal_count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(handle_, &nals, &nal_count, &in, &out);
    if (size < 0) return core::fail(status_error("encoding a frame", size));
    if (size == 0 || nal_count <= 0) return std::optional<EncodedSample>();
    // With b_annexb = 0 each unit already carries its 4-byte big-endian
    // length, and x264 lays the units of one frame out back to back: the
    // frame is one copy of `size` bytes, into a buffer the sink then owns.
    EncodedSample sample;
    sample.data.assign(nals[0].p_payload, nals[0].p_payload + size);
    // Only a keyframe carries the parameter sets; other frames need no copy of them.
    if (std::any_of(nals, nals + nal_count,
                    [](const x264_nal_t& nal) { return nal.i_type == NAL_SLICE_IDR; })) {
      sample.sps = sps_;
      sample.pps = pps_;
    }
    return std::optional<EncodedSample>(std::move(sample));
  }

 private:
  x264_t* handle_;
  EncoderParams params_;
  std::vector<std::uint8_t> sps_;
  std::vector<std::uint8_t> pps_;
  std::optional<std::int64_t> last_pts_;
};

int to_int(std::uint32_t v) { return static_cast<int>(std::min<std::uint32_t>(v, 0x7fffffff)); }

// The CPUs this process may run on (its affinity mask, as containers and
// taskset set it), not the machine's count.
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(std::thread::hardware_concurrency(), 1u);
}

// The matrix_coefficients and video_full_range_flag the stream's VUI carries.
int colour_matrix(ColourMatrix matrix) { return matrix == ColourMatrix::Bt709 ? 1 : 6; }

}  // namespace

core::Result<std::unique_ptr<Encoder>> open_x264_encoder(const EncoderParams& params,
                                                         const X264Tuning& tuning) {
  x264_param_t p;
  if (const int s = x264_param_default_preset(&p, tuning.preset, "zerolatency"); s < 0) {
    return core::fail(status_error("setting an encoder property", s));
  }
  p.i_log_level = X264_LOG_NONE;
  p.i_width = to_int(params.width);
  p.i_height = to_int(params.height);
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = std::max<std::uint32_t>(params.frame_rate, 1);
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = 1000000;
  // Sliced threads (zerolatency): x264's own choice is 1.5 threads per core,
  // 22 slices on a 15-core machine, where waking and joining them cost more
  // than they save (16.7 ms of CPU per 1080p frame against 6.4 ms with 4;
  // docs/benchmarks.md). Up to four slices keep a frame's latency low, and
  // never more than the CPUs the process may use.
  p.i_threads = to_int(std::clamp(usable_cpus(), 1u, 4u));
  p.i_keyint_max = to_int(std::max<std::uint32_t>(params.keyframe_interval, 1));
  p.i_scenecut_threshold = 0;  // keyframes only on schedule or on request
  p.i_bframe = 0;
  p.rc.i_lookahead = 0;
  p.i_sync_lookahead = 0;
  p.rc.i_rc_method = X264_RC_ABR;
  const int kbits = to_int(std::max<std::uint32_t>(params.bit_rate / 1000, 1));
  p.rc.i_bitrate = kbits;
  p.rc.i_vbv_max_bitrate = kbits;
  // About two frames of buffer: bounded frame sizes, low latency.
  p.rc.i_vbv_buffer_size = std::max(kbits * 2 / to_int(std::max<std::uint32_t>(params.frame_rate, 1)), 1);
  if (tuning.high_tools) {
    p.b_cabac = 1;
    p.analyse.b_transform_8x8 = 1;
  }
  p.b_annexb = 0;
  p.b_repeat_headers = 0;
  p.b_aud = 0;
  // The pictures' matrix and range (BT.601 in limited range from the
  // software conversion); primaries and transfer stay unspecified (the
  // desktop's own, normally sRGB).
  p.vui.i_colmatrix = colour_matrix(params.colour.matrix);
  p.vui.b_fullrange = params.colour.range == ColourRange::Full ? 1 : 0;
  if (const int s = x264_param_apply_profile(&p, "high"); s < 0) {
    return core::fail(status_error("setting an encoder property", s));
  }
  // x264 starts its worker threads here, and a thread takes its creator's
  // name: name them as the encoder's for the system's tools.
  char caller[16] = {};
  const bool named = ::pthread_getname_np(::pthread_self(), caller, sizeof caller) == 0;
  core::name_current_thread("corvel-x264");
  x264_t* handle = x264_encoder_open(&p);
  if (named) core::name_current_thread(caller);
  if (handle == nullptr) return core::fail(status_error("creating the H.264 encoder", -1));

  x264_nal_t* nals = nullptr;
  int nal_count = 0;
  if (const int s = x264_encoder_headers(handle, &nals, &nal_count); s < 0) {
    x264_encoder_close(handle);
    return core::fail(status_error("preparing the encoder", s));
  }
  std::vector<std::uint8_t> sps;
  std::vector<std::uint8_t> pps;
  for (int i = 0; i < nal_count; ++i) {
    if (nals[i].i_type == NAL_SPS) sps = raw_nal(nals[i]);
    if (nals[i].i_type == NAL_PPS) pps = raw_nal(nals[i]);
  }
  return std::unique_ptr<Encoder>(
      std::make_unique<X264Encoder>(handle, params, std::move(sps), std::move(pps)));
}

}  // namespace corvel::host::x264
