/*
 * Compares each arriving image's time stamp with the last picture sent: on time it leaves at once,
 * early it sets waiting and arms one delayed send for the current generation. Each departure must
 * be reported through sent, which advances generation and so voids a send still pending.
 */
#include "displays/picture_pacer.h"

#include <algorithm>

namespace pelorin {
namespace {

std::uint64_t nonNegative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

}  // namespace

std::uint64_t PicturePacer::intervalFor(std::int64_t frameRate) {
  return 1'000'000'000ull / static_cast<std::uint64_t>(std::max<std::int64_t>(1, frameRate));
}

void PicturePacer::reset(std::int64_t frameRate) { *this = PicturePacer{intervalFor(frameRate)}; }

PicturePacer::Decision PicturePacer::arrival(std::int64_t at, std::int64_t now) {
  if (!last) return SendNow{};
  std::uint64_t t = nonNegative(at);
  std::uint64_t n = nonNegative(now);
  std::uint64_t due = *last + interval;
  // At 30 pictures a second, an image up to 4.17 ms before its due time still counts as on time.
  if (t < due - interval / 8) {
    waiting = true;
    if (scheduled) return AlreadyScheduled{};
    scheduled = true;
    std::uint64_t deadline = due + interval / 2;
    return SendLater{deadline > n ? deadline - n : 0, generation};
  }
  return SendNow{};
}

bool PicturePacer::delayedSendFires(std::int64_t forGeneration) {
  if (forGeneration != generation) return false;
  scheduled = false;
  return waiting;
}

void PicturePacer::sent(std::int64_t timestamp) {
  last = std::max(last.value_or(0), nonNegative(timestamp));
  scheduled = false;
  waiting = false;
  ++generation;
}

}  // namespace pelorin
