/*
 * Turns the record of a finished run into a process exit status and a single JSON line. Optional
 * values pass through or_null so that every key is present in the output, and the times and the
 * frame rate are rounded by tenths first.
 */
#include "device/summary.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace corvel::device {

namespace {

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Milliseconds to a tenth, for stable output.
double tenths(double value) { return std::round(value * 10.0) / 10.0; }
// Keeps an absent time absent, so that or_null writes null and not 0.
std::optional<double> tenths(const std::optional<double>& value) {
  if (!value) return std::nullopt;
  return tenths(*value);
}

}  // namespace

// The order decides when several apply: a run with both an error and invalid frames returns 1, not
// 4. A zero here must agree with ok().
int Summary::exit_status() const noexcept {
  if (error) return 1;
  if (denied) return 3;
  if (invalid_frames != 0) return 4;
  return 0;
}

std::string Summary::to_json() const {
  nlohmann::ordered_json j;
  j["ok"] = ok();
  j["error"] = or_null(error);
  j["denied"] = or_null(denied);
  j["confirmationCode"] = or_null(confirmation_code);
  j["paired"] = paired;
  j["hostName"] = or_null(host_name);
  j["width"] = or_null(width);
  j["height"] = or_null(height);
  // For example, 12.34 is written as 12.3.
  j["welcomeMs"] = or_null(tenths(welcome_ms));
  j["firstFrameMs"] = or_null(tenths(first_frame_ms));
  j["frames"] = frames;
  j["keyframes"] = keyframes;
  j["resets"] = resets;
  j["stopped"] = stopped;
  j["incomplete"] = incomplete;
  j["invalidFrames"] = invalid_frames;
  j["firstInvalid"] = or_null(first_invalid);
  j["bytes"] = bytes;
  j["fps"] = tenths(fps);
  j["durationMs"] = tenths(duration_ms);
  j["closeCode"] = or_null(close_code);
  j["closeReason"] = close_reason;
  j["closedByHost"] = closed_by_host;
  j["close"] = or_null(close);
  j["annexBFrames"] = annex_b_frames;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace corvel::device
