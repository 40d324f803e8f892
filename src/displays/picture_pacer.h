#pragma once
// Decides, for each tile image that arrives, whether a joined picture leaves
// now, later or not at all, so pictures leave at the frame rate although
// tiles arrive unevenly. Times are nanoseconds of the host clock.
#include <cstdint>
#include <optional>
#include <variant>

namespace pelorin {

struct PicturePacer {
  struct SendNow {
    bool operator==(const SendNow&) const = default;
  };
  // Send after delay nanoseconds, only while the pacer's generation is still this one.
  struct SendLater {
    std::uint64_t delay = 0;
    std::int64_t generation = 0;
    bool operator==(const SendLater&) const = default;
  };
  struct AlreadyScheduled {
    bool operator==(const AlreadyScheduled&) const = default;
  };
  using Decision = std::variant<SendNow, SendLater, AlreadyScheduled>;

  static constexpr std::uint64_t kDefaultInterval = 33'333'333;

  std::uint64_t interval = kDefaultInterval;
  // Presentation time of the last picture sent.
  std::optional<std::uint64_t> last;
  // A delayed send is pending.
  bool scheduled = false;
  // An image came early and waits for the next picture.
  bool waiting = false;
  // Pictures sent so far; a delayed send is void once this moves on.
  std::int64_t generation = 0;

  bool operator==(const PicturePacer&) const = default;

  // 10^9 ÷ frame rate; a rate below 1 counts as 1.
  static std::uint64_t intervalFor(std::int64_t frameRate);

  // At capture start: the frame rate's interval and nothing sent yet.
  void reset(std::int64_t frameRate);
  void setFrameRate(std::int64_t frameRate) { interval = intervalFor(frameRate); }

  // Negative times count as 0.
  Decision arrival(std::int64_t at, std::int64_t now);
  // Whether a delayed send of that generation still sends a picture; clears
  // scheduled when it is still current.
  bool delayedSendFires(std::int64_t forGeneration);
  // A picture with this time stamp has left.
  void sent(std::int64_t timestamp);
};

}  // namespace pelorin
