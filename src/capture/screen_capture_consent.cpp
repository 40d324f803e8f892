// The user's consent to share, asked before a session shows anything
// elsewhere: where the system asks in a dialog of its own, the session waits
// for the answer before the TV gets a thing.
#include <memory>
#include <mutex>
#include <utility>

#include "capture/screen_capture.h"
#include "capture/screen_capture_link.h"

namespace pelorin {

using platform::CaptureError;

// What the answers of one askConsent() add up to; they may come on any thread.
struct ScreenCapture::ConsentTally {
  std::mutex mutex;
  std::size_t waiting = 0;  // filters not answered yet
  bool asking = false;      // askConsent() has returned
  bool told = false;        // the caller heard the outcome
  std::optional<CaptureError> refusal;
};

bool ScreenCapture::askConsent(const std::vector<platform::ContentFilter>& filters,
                               std::function<void(std::optional<CaptureError>)> answered) {
  auto tally = std::make_shared<ConsentTally>();
  tally->waiting = filters.size();
  auto answer = std::make_shared<std::function<void(std::optional<CaptureError>)>>(std::move(answered));
  const auto tell = [answer, queue = mainQueue_, link = weakLink_](std::optional<CaptureError> refusal) {
    queue->post([answer, link, refusal = std::move(refusal)] {
      auto kept = link.lock();
      if (kept && kept->capture) (*answer)(refusal);
    });
  };
  // The caller hears the outcome once every filter agreed, or at the first
  // refusal, unless the capture went meanwhile.
  const auto settle = [tally, tell](std::optional<CaptureError> error) {
    std::lock_guard lock(tally->mutex);
    if (tally->waiting > 0) --tally->waiting;
    if (error && !tally->refusal) tally->refusal = std::move(error);
    if (!tally->told && tally->asking && (tally->waiting == 0 || tally->refusal)) {
      tally->told = true;
      tell(tally->refusal);
    }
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
    tell(tally->refusal);
  }
  return true;
}

}  // namespace pelorin
