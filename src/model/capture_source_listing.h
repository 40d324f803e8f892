#pragma once
// The model's source listing read from the capture service: desktop windows
// and windows off screen left out, the answer handed over on the main queue.
#include <memory>

#include "base/main_queue.h"
#include "model/source_listing.h"
#include "platform/capture/capture_service.h"

namespace pelorin {

class CaptureSourceListing final : public SourceListing {
 public:
  // The service answers on a thread of its own; `queue` must outlive every
  // answer still due.
  CaptureSourceListing(std::shared_ptr<platform::CaptureService> service, base::MainQueue& queue);

  void shareableContent(Completion completion) override;

  // The capture platform's content in the model's terms.
  static ShareableContent converted(const platform::ShareableContent& content);

 private:
  std::shared_ptr<platform::CaptureService> service_;
  base::MainQueue& queue_;
};

}  // namespace pelorin
