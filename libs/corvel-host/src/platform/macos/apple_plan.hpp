// What the macOS layer hands to Apple's frameworks, as plain values: the
// capture stream's configuration, the encoder's session properties and its
// output slot, the virtual display's descriptor, and the mirroring
// arrangement of the display helper. Built and tested on every system; the
// Objective-C++ files beside this one only copy these values into framework
// calls.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvel/core/error.hpp"
#include "corvel/host/capture/capture.hpp"
#include "corvel/host/capture/h264.hpp"

namespace corvel::host::macos {

// The application's reverse-DNS identifier: the bundle identifier, and the
// prefix of the dispatch queues' labels.
inline constexpr std::string_view kBundleId = "app.corvel.host";
inline constexpr std::string_view kCaptureQueueLabel = "app.corvel.host.capture";
inline constexpr std::string_view kDisplayQueueLabel = "app.corvel.host.display";

// --- Screen capture -----------------------------------------------------------

// '420v': 8-bit bi-planar Y'CbCr 4:2:0, video range.
inline constexpr std::uint32_t kPixelFormat420v = 0x34323076;
// `SCStreamOutputTypeScreen`, and the `SCFrameStatus` of a complete frame.
inline constexpr std::int64_t kOutputTypeScreen = 0;
inline constexpr std::int64_t kFrameStatusComplete = 0;

// An `SCStreamConfiguration`: these settings, every other left at its default.
struct StreamConfiguration {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixel_format = kPixelFormat420v;
  std::int64_t queue_depth = 4;
  bool shows_cursor = true;
  // minimumFrameInterval = CMTimeMake(value, timescale).
  std::int64_t frame_interval_value = 1;
  std::int32_t frame_interval_timescale = 0;

  bool operator==(const StreamConfiguration&) const = default;
};
StreamConfiguration stream_configuration(const StreamSettings& settings);

// Whether a delivered sample is worth keeping: a screen sample whose first
// attachment carries the frame status "complete" (idle, blank, suspended and
// started samples are not).
bool keep_sample(std::int64_t output_type, std::optional<std::int64_t> frame_status);

// --- H.264 encoder ------------------------------------------------------------

inline constexpr std::uint32_t kCodecAvc1 = 0x61766331;

// The compression session's properties, in the order they are set.
enum class SessionProperty {
  RealTime,               // true
  AllowFrameReordering,   // false
  ProfileLevel,           // H.264 High, automatic level
  AverageBitRate,         // bit rate, signed 32-bit
  ExpectedFrameRate,      // frame rate, signed 32-bit
  MaxKeyFrameInterval,    // keyframe interval in frames, signed 32-bit
};
struct PropertySetting {
  SessionProperty key;
  std::int32_t value = 0;  // booleans as 0 and 1; unused for the profile level

  bool operator==(const PropertySetting&) const = default;
};
std::vector<PropertySetting> session_properties(const EncoderParams& params);

// A presentation time for the session: `value` over `timescale`.
struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
  bool operator==(const MediaTime&) const = default;
};
MediaTime presentation_time(std::uint64_t timestamp_us);

// Where the session's output callback leaves the result of the frame just
// submitted ("encoder output lock"): an encoded sample, a failure status, or
// nothing for a dropped frame. Each store replaces what was there; `take`
// empties the slot.
class EncoderOutput {
 public:
  void store_sample(EncodedSample sample);
  void store_failure(std::int32_t status);
  void store_nothing();
  // Nothing when the slot is empty; "the encoder reported status N" for a failure.
  core::Result<std::optional<EncodedSample>> take();

 private:
  std::mutex mutex_;
  std::optional<std::variant<EncodedSample, std::int32_t>> result_;
};

// --- Virtual displays (display helper) -----------------------------------------

// The private classes, in the order they are looked up.
inline constexpr std::array<const char*, 4> kVirtualDisplayClasses = {
    "CGVirtualDisplayDescriptor", "CGVirtualDisplay", "CGVirtualDisplaySettings", "CGVirtualDisplayMode"};

struct Chromaticity {
  double x = 0;
  double y = 0;
  bool operator==(const Chromaticity&) const = default;
};

// A `CGVirtualDisplayDescriptor` with its settings and its one mode for a
// display of `width` × `height` points.
struct VirtualDisplayDescriptor {
  std::string name = "Corvel";
  std::uint32_t vendor_id = 0x4352;
  std::uint32_t product_id = 0x434C;
  std::uint32_t serial_num = 0;
  std::uint32_t max_pixels_wide = 0;
  std::uint32_t max_pixels_high = 0;
  double width_mm = 0;  // 110 mode units per inch
  double height_mm = 0;
  Chromaticity red{0.64, 0.33};  // Rec. 709 primaries, D65 white
  Chromaticity green{0.30, 0.60};
  Chromaticity blue{0.15, 0.06};
  Chromaticity white{0.3127, 0.3290};
  bool hidpi = true;
  std::uint32_t mode_width = 0;
  std::uint32_t mode_height = 0;
  double refresh_rate = 60.0;
};
VirtualDisplayDescriptor virtual_display_descriptor(std::uint32_t width, std::uint32_t height);

// Waits until `id` is among the displays `list` reports: checks at once, then
// every `poll`; a listing error only means trying again. "the display did not
// appear" once `limit` has passed.
core::Result<void> wait_until_listed(const std::function<core::Result<std::vector<std::uint32_t>>()>& list,
                                      std::uint32_t id, std::chrono::milliseconds limit,
                                      std::chrono::milliseconds poll);

// Where a real display stood before mirroring began (origin truncated toward zero).
struct Placement {
  std::uint32_t display = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Placement&) const = default;
};

// CoreGraphics' display configuration, one transaction at a time: `begin`
// opens it, `complete` applies it for this application only (it ends with the
// process), `cancel` drops it. Statuses are `CGError` values, 0 for success.
class DisplayConfigurator {
 public:
  virtual ~DisplayConfigurator() = default;
  virtual core::Result<std::vector<std::uint32_t>, std::int32_t> active_displays() = 0;
  // The origin of the display's bounds in global coordinates (points).
  virtual std::pair<double, double> origin(std::uint32_t display) = 0;
  virtual std::int32_t begin() = 0;
  virtual std::int32_t set_origin(std::uint32_t display, std::int32_t x, std::int32_t y) = 0;
  // `master` 0 ends the display's mirroring.
  virtual std::int32_t mirror(std::uint32_t display, std::uint32_t master) = 0;
  virtual void cancel() = 0;
  virtual std::int32_t complete() = 0;
};

// Every real display mirroring the virtual one, which becomes the main
// display at (0, 0); `stop` puts the displays back where they stood.
class Mirroring {
 public:
  // Errors: "listing displays: ", "begin: ", "configuring mirroring: ",
  // "applying mirroring: ", each followed by the status.
  static core::Result<Mirroring> start(DisplayConfigurator& displays, std::uint32_t virtual_id);
  // Failures are warnings: "couldn't begin restoring the displays",
  // "restoring the displays: " + status.
  void stop(DisplayConfigurator& displays) &&;

  const std::vector<Placement>& placements() const { return placements_; }

 private:
  explicit Mirroring(std::vector<Placement> placements) : placements_(std::move(placements)) {}
  std::vector<Placement> placements_;
};

// --- System integration ------------------------------------------------------------

inline constexpr std::string_view kPowerAssertionType = "PreventUserIdleSystemSleep";
inline constexpr std::uint32_t kPowerAssertionLevelOn = 255;
// The error of a refused power assertion.
core::Error power_assertion_error(std::int32_t status);

// `SMAppServiceStatusEnabled`.
inline constexpr std::int64_t kLoginItemEnabled = 1;

// `NSApplicationActivationPolicyRegular` / `…Accessory`.
inline constexpr std::int64_t activation_policy(bool show_in_dock) { return show_in_dock ? 0 : 1; }

// The link that opens a pane of System Settings' privacy section.
inline constexpr std::string_view kScreenRecordingPane = "Privacy_ScreenCapture";
inline constexpr std::string_view kAccessibilityPane = "Privacy_Accessibility";
std::string privacy_settings_link(std::string_view anchor);

// The computer name from `scutil --get ComputerName`'s output: trimmed of
// Unicode white space, each remaining no-break space made a plain space;
// none when the output is not UTF-8 or nothing is left.
std::optional<std::string> computer_name(std::string_view scutil_output);

}  // namespace corvel::host::macos
