/*
 * Holds back frames after a refusal or loss until a keyframe arrives, asking for one only once per
 * gap.
 */
#include "corvel/host/capture/source.hpp"

namespace corvel::host {

bool FrameGate::admit(bool keyframe, const std::function<bool()>& offer,
                      const std::function<void()>& request_keyframe) {
  // The lock is held during both callbacks, so other callers wait for them.
  std::lock_guard lock(gate_lock_);
  if (keyframe) {
    // Cleared before the offer, so a refused keyframe triggers a new request.
    waiting_for_keyframe_ = false;
  } else if (waiting_for_keyframe_) {
    return false;
  }
  if (offer()) return true;
  if (!waiting_for_keyframe_) {
    waiting_for_keyframe_ = true;
    request_keyframe();
  }
  return false;
}

void FrameGate::mark_lost(const std::function<void()>& request_keyframe) {
  std::lock_guard lock(gate_lock_);
  if (!waiting_for_keyframe_) {
    waiting_for_keyframe_ = true;
    request_keyframe();
  }
}

bool FrameGate::waiting_for_keyframe() const {
  std::lock_guard lock(gate_lock_);
  return waiting_for_keyframe_;
}

}  // namespace corvel::host
