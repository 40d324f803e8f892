// The one-time measurement of this computer's 4K encoder, started by the 4K
// refresh when nothing is cached and the TV could show 4K at 60.
#include <chrono>

#include "base/log.h"
#include "capture/ultra_hd_encoder_probe.h"
#include "model/cast_model.h"
#include "model/printf_text.h"

namespace pelorin {

base::Task<> CastModel::measureEncoder(std::uint64_t run) {
  try {
    co_await base::sleep(std::chrono::seconds(2));
  } catch (const base::TaskCancelled&) {
    // The checks below tell.
  }
  auto cancelled = [&] { return encoderProbeRun_ != run; };
  if (cancelled() || busy_ || stopping_) {
    if (!cancelled()) encoderProbe_ = {};
    co_return;
  }
  std::optional<UltraHDEncoderCapacity> capacity;
  if (UltraHDEncoderProbe::macIsCalm(systemInfo_)) {
    try {
      capacity = co_await measureUltraHDEncoder_();
    } catch (const base::TaskCancelled&) {
    }
  }
  if (cancelled()) co_return;
  encoderProbe_ = {};
  if (busy_ || !capacity) co_return;
  base::log(printfText("Orvanta: encodeur 4K mesuré : %d i/s (médiane %.1f ms, p95 %.1f ms ; 1080p %.1f ms)",
                       {capacity->frameRate, capacity->ultraHDMedianMilliseconds, capacity->ultraHDP95Milliseconds,
                        capacity->fullHDMedianMilliseconds}));
  UltraHDEncoderProbe::store(*capacity, defaults_);
  refreshUltraHD();
}

void CastModel::cancelEncoderProbe() {
  if (!encoderProbe_) return;
  encoderProbe_.cancel();
  encoderProbe_ = {};
  ++encoderProbeRun_;
}

}  // namespace pelorin
