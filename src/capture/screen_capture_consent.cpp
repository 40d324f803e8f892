// The user's consent to share, asked before a session shows anything
// elsewhere: where the system asks in a dialog of its own, the session waits
// for the answer before the TV gets a thing.
#include "capture/screen_capture.h"

#include <memory>
#include <mutex>

namespace pelorin {

using platform::CaptureError;

bool ScreenCapture::askConsent(const std::vector<platform::ContentFilter>& filters,
                               std::function<void(std::optional<CaptureError>)> answered) {
  // What the filters' answers add up to; completions may come on any thread.
  struct Tally {
    std::mutex mutex;
    std::size_t waiting = 0;
    bool asking = false;  // askConsent() has returned
    bool told = false;
    std::optional<CaptureError> refusal;
  };
  auto tally = std::make_shared<Tally>();
  tally->waiting = filters.size();
  auto answer = std::make_shared<std::function<void(std::optional<CaptureError>)>>(std::move(answered));
  // Once every filter answered, or at the first refusal: the caller hears it
  // on the main queue, unless the capture went meanwhile.
  const auto settle = [tally, answer, queue = mainQueue_, link = weakLink_](std::optional<CaptureError> error) {
    std::lock_guard lock(tally->mutex);
    if (tally->waiting > 0) --tally->waiting;
    if (error && !tally->refusal) tally->refusal = std::move(error);
    if (tally->told || !tally->asking || (tally->waiting > 0 && !tally->refusal)) return;
    tally->told = true;
    queue->post([answer, link, refusal = tally->refusal] {
      auto kept = link.lock();
      if (kept && kept->capture) (*answer)(refusal);
    });
  };
  for (const platform::ContentFilter& filter : filters) {
    if (auto request = service_->askConsent(filter, settle)) consents_.push_back(std::move(request));
  }
  std::lock_guard lock(tally->mutex);
  // Everything answered on the spot and agreed: nothing was asked.
  if (tally->waiting == 0 && !tally->refusal) return false;
  tally->asking = true;
  if (tally->waiting == 0 || tally->refusal) {
    tally->told = true;
    mainQueue_->post([answer, link = weakLink_, refusal = tally->refusal] {
      auto kept = link.lock();
      if (kept && kept->capture) (*answer)(refusal);
    });
  }
  return true;
}

}  // namespace pelorin
