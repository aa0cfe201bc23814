#include "platform/macos/apple_plan.hpp"

#include <cmath>
#include <thread>

#include "corvel/core/log.hpp"
#include "corvel/core/utf8.hpp"

namespace corvel::host::macos {

namespace {

auto logger() { return core::log::get("display"); }

std::string status_text(std::int32_t status) { return std::to_string(status); }

}  // namespace

StreamConfiguration stream_configuration(const StreamSettings& settings) {
  StreamConfiguration config;
  config.width = settings.width;
  config.height = settings.height;
  config.frame_interval_timescale = static_cast<std::int32_t>(settings.frame_rate);
  return config;
}

bool keep_sample(std::int64_t output_type, std::optional<std::int64_t> frame_status) {
  return output_type == kOutputTypeScreen && frame_status == kFrameStatusComplete;
}

std::vector<PropertySetting> session_properties(const EncoderParams& params) {
  return {
      {SessionProperty::RealTime, 1},
      {SessionProperty::AllowFrameReordering, 0},
      {SessionProperty::ProfileLevel, 0},
      {SessionProperty::AverageBitRate, static_cast<std::int32_t>(params.bit_rate)},
      {SessionProperty::ExpectedFrameRate, static_cast<std::int32_t>(params.frame_rate)},
      {SessionProperty::MaxKeyFrameInterval, static_cast<std::int32_t>(params.keyframe_interval)},
  };
}

MediaTime presentation_time(std::uint64_t timestamp_us) {
  return {static_cast<std::int64_t>(timestamp_us), 1'000'000};
}

void EncoderOutput::store_sample(EncodedSample sample) {
  std::lock_guard lock(mutex_);
  result_ = std::move(sample);
}

void EncoderOutput::store_failure(std::int32_t status) {
  std::lock_guard lock(mutex_);
  result_ = status;
}

void EncoderOutput::store_nothing() {
  std::lock_guard lock(mutex_);
  result_.reset();
}

core::Result<std::optional<EncodedSample>> EncoderOutput::take() {
  std::optional<std::variant<EncodedSample, std::int32_t>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(result_);
  }
  if (!taken) return std::optional<EncodedSample>();
  if (const auto* status = std::get_if<std::int32_t>(&*taken)) {
    return core::fail(core::Error("the encoder reported status " + status_text(*status)));
  }
  return std::optional<EncodedSample>(std::get<EncodedSample>(std::move(*taken)));
}

VirtualDisplayDescriptor virtual_display_descriptor(std::uint32_t width, std::uint32_t height) {
  VirtualDisplayDescriptor d;
  d.serial_num = (width * 10007U + height) | 1U;
  d.max_pixels_wide = 2 * width;
  d.max_pixels_high = 2 * height;
  d.width_mm = static_cast<double>(width) * 25.4 / 110.0;
  d.height_mm = static_cast<double>(height) * 25.4 / 110.0;
  d.mode_width = width;
  d.mode_height = height;
  return d;
}

core::Result<void> wait_until_listed(const std::function<core::Result<std::vector<std::uint32_t>>()>& list,
                                     std::uint32_t id, std::chrono::milliseconds limit,
                                     std::chrono::milliseconds poll) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - start >= limit) {
      return core::fail(core::Error("the display did not appear"));
    }
    if (auto ids = list()) {
      for (const std::uint32_t listed : *ids) {
        if (listed == id) return {};
      }
    }
    std::this_thread::sleep_for(poll);
  }
}

core::Result<Mirroring> Mirroring::start(DisplayConfigurator& displays, std::uint32_t virtual_id) {
  auto active = displays.active_displays();
  if (!active) return core::fail(core::Error("listing displays: " + status_text(active.error())));
  std::vector<Placement> placements;
  for (const std::uint32_t id : *active) {
    if (id == virtual_id) continue;
    const auto [x, y] = displays.origin(id);
    placements.push_back(
        {id, static_cast<std::int32_t>(std::trunc(x)), static_cast<std::int32_t>(std::trunc(y))});
  }
  if (const std::int32_t status = displays.begin(); status != 0) {
    return core::fail(core::Error("begin: " + status_text(status)));
  }
  std::int32_t status = displays.set_origin(virtual_id, 0, 0);
  for (std::size_t i = 0; status == 0 && i < placements.size(); ++i) {
    status = displays.mirror(placements[i].display, virtual_id);
  }
  if (status != 0) {
    displays.cancel();
    return core::fail(core::Error("configuring mirroring: " + status_text(status)));
  }
  if (const std::int32_t applied = displays.complete(); applied != 0) {
    return core::fail(core::Error("applying mirroring: " + status_text(applied)));
  }
  return Mirroring(std::move(placements));
}

void Mirroring::stop(DisplayConfigurator& displays) && {
  const std::vector<Placement> placements = std::move(placements_);
  if (displays.begin() != 0) {
    logger()->warn("couldn't begin restoring the displays");
    return;
  }
  for (const Placement& p : placements) {
    displays.mirror(p.display, 0);
    displays.set_origin(p.display, p.x, p.y);
  }
  if (const std::int32_t status = displays.complete(); status != 0) {
    logger()->warn("restoring the displays: {}", status);
  }
}

core::Error power_assertion_error(std::int32_t status) {
  return core::Error("the power assertion failed with status " + status_text(status));
}

std::string privacy_settings_link(std::string_view anchor) {
  return "x-apple.systempreferences:com.apple.preference.security?" + std::string(anchor);
}

std::optional<std::string> computer_name(std::string_view scutil_output) {
  return core::tidy_name(scutil_output);
}

}  // namespace corvel::host::macos
