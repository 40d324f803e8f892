#pragma once
// A frame lost past the encoder (a failed or unreadable output, a frame over
// the size limit, a bad Annex B record) is recovered with a key frame: the
// frames encoded against it are held back until one comes. The cast gives up
// only when that fails: the two key frames sent after the loss are lost too,
// or 60 frames come out of the encoder without a key frame among them.
#include <cstdint>
#include <optional>
#include <string>

namespace pelorin {

class LostFrameRecovery {
 public:
  static constexpr int kKeyFrameAttempts = 2;
  static constexpr int kHeldBackLimit = 60;

  // Frames are held back until a key frame.
  bool awaitingKeyFrame() const { return awaiting_; }

  // Frame `identifier` was lost with `message`; `lastSubmitted` is the newest
  // frame the encoder has been given. The message to report once recovery
  // has failed (once per loss).
  std::optional<std::string> lost(std::uint64_t identifier, std::uint64_t lastSubmitted, const std::string& message);
  // A good frame that is not a key frame came while one is awaited.
  std::optional<std::string> heldBack();
  // A good key frame went out.
  void recovered() { *this = LostFrameRecovery(); }

 private:
  std::optional<std::string> givingUp();

  bool awaiting_ = false;
  bool reported_ = false;
  int failedKeyFrames_ = 0;
  int heldBack_ = 0;
  // Frames up to this one were given to the encoder before the latest loss
  // was known: they are not the key frames sent to recover from it.
  std::uint64_t sentBeforeLoss_ = 0;
  std::string message_;
};

}  // namespace pelorin
