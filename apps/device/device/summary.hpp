// What one run of the device client saw, and its one-line JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvel::device {

// The JSON keys, in the order they are written:
//   "ok"                 true when the run ended normally (exit status 0)
//   "error"              why the run failed (connection, timeout, I/O), or null
//   "denied"             the host's `DenyReason` ("Rejected", "TimedOut", …), or null
//   "confirmationCode"   the code shown while pairing, or null
//   "paired"             whether this run paired and stored a new secret
//   "hostName", "width", "height"   from `Welcome` (null without one)
//   "welcomeMs"          from starting to dial until `Welcome` arrived, or null
//   "firstFrameMs"       from starting to dial until the first valid frame, or null
//   "frames"             valid frames received
//   "keyframes"          of which keyframes
//   "resets"             frame streams the host reset (abandoned frames)
//   "stopped"            frame streams this client stopped (--stop-stream-after)
//   "incomplete"         frame streams cut off by the connection's end or their deadline
//   "invalidFrames"      frames that failed to decode or to pass the checks
//   "firstInvalid"       why the first invalid frame was refused, or null
//   "bytes"              stream bytes of the valid frames (prefix, header, payload)
//   "fps"                valid frames per second between `Welcome` and the end
//   "durationMs"         from starting to dial until the end of the run
//   "closeCode"          the application close code, or null (not closed that way)
//   "closeReason"        its reason text ("" for none)
//   "closedByHost"       whether the host closed the connection
//   "close"              how the connection ended, in words, or null
//   "annexBFrames"       frames written to the --out file
struct Summary {
  std::optional<std::string> error;
  std::optional<std::string> denied;
  std::optional<std::string> confirmation_code;
  bool paired = false;
  std::optional<std::string> host_name;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<double> welcome_ms;
  std::optional<double> first_frame_ms;
  std::uint64_t frames = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t resets = 0;
  std::uint64_t stopped = 0;
  std::uint64_t incomplete = 0;
  std::uint64_t invalid_frames = 0;
  std::optional<std::string> first_invalid;
  std::uint64_t bytes = 0;
  double fps = 0;
  double duration_ms = 0;
  std::optional<std::uint64_t> close_code;
  std::string close_reason;
  bool closed_by_host = false;
  std::optional<std::string> close;
  std::uint64_t annex_b_frames = 0;

  // A run is good when nothing failed, nobody denied us and every frame was valid.
  bool ok() const noexcept { return !error && !denied && invalid_frames == 0; }
  // The process exit status: 0 good, 3 denied, 4 invalid frames, 1 any other failure.
  int exit_status() const noexcept;
  // One line of compact JSON, no newline.
  std::string to_json() const;
};

}  // namespace corvel::device
