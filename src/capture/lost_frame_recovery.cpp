/*
 * Counts the recoveries that fail after a lost frame and returns the latest message, once, when
 * either count reaches its limit.
 */
#include "capture/lost_frame_recovery.h"

namespace pelorin {

std::optional<std::string> LostFrameRecovery::lost(std::uint64_t identifier, std::uint64_t lastSubmitted,
                                                   const std::string& message) {
  message_ = message;
  if (!awaiting_) {
    awaiting_ = true;
    sentBeforeLoss_ = lastSubmitted;
    return std::nullopt;
  }
  // Frames already in the encoder at the loss are not recovery attempts.
  if (identifier > sentBeforeLoss_) {
    failedKeyFrames_ += 1;
    // Say frame 10 was the newest when 8 was lost: losing 9 counts nothing, losing 11 counts one
    // and moves the mark.
    sentBeforeLoss_ = lastSubmitted;
  }
  return givingUp();
}

std::optional<std::string> LostFrameRecovery::heldBack() {
  if (!awaiting_) return std::nullopt;
  heldBack_ += 1;
  return givingUp();
}

std::optional<std::string> LostFrameRecovery::givingUp() {
  if (reported_ || (failedKeyFrames_ < kKeyFrameAttempts && heldBack_ < kHeldBackLimit)) return std::nullopt;
  reported_ = true;
  return message_;
}

}  // namespace pelorin
