/*
 * Asks the capture service for its content and hands the model a converted copy. The answer is
 * posted to the main queue before anything looks at it, and conversion and completion both run
 * there. An error becomes an empty result with its description; a success carries an empty error
 * text.
 */
#include "model/capture_source_listing.h"

#include <utility>
#include <variant>

namespace pelorin {

namespace {

Rect rectOf(const platform::CaptureRect& r) { return Rect{double(r.x), double(r.y), double(r.width), double(r.height)}; }

}  // namespace

CaptureSourceListing::CaptureSourceListing(std::shared_ptr<platform::CaptureService> service, base::MainQueue& queue)
    : service_(std::move(service)), queue_(queue) {}

ShareableContent CaptureSourceListing::converted(const platform::ShareableContent& content) {
  ShareableContent result;
  result.displays.reserve(content.displays.size());
  for (const platform::ShareableDisplay& display : content.displays) {
    // An empty uuid becomes nullopt, so the model need not treat the empty string as an identity.
    result.displays.push_back({display.displayID,
                               display.uuid.empty() ? std::nullopt : std::optional<std::string>(display.uuid),
                               rectOf(display.frame)});
  }
  result.windows.reserve(content.windows.size());
  for (const platform::ShareableWindow& window : content.windows) {
    ShareableWindow converted;
    converted.windowID = window.windowID;
    converted.title = window.title;
    // A window without an owning application is still listed, with its application left unset.
    if (window.owningApplication) {
      converted.application =
          OwningApplication{window.owningApplication->processID, window.owningApplication->applicationName};
    }
    converted.frame = rectOf(window.frame);
    result.windows.push_back(std::move(converted));
  }
  return result;
}

void CaptureSourceListing::shareableContent(Completion completion) {
  // Taken by the first answer, so a backend answering twice cannot run it again.
  auto pending = std::make_shared<Completion>(std::move(completion));
  service_->shareableContent(
      /*excludingDesktopWindows=*/true, /*onScreenWindowsOnly=*/true,
      [&queue = queue_, pending](platform::CaptureService::ContentResult result) {
        queue.post([pending, result = std::move(result)]() mutable {
          if (!*pending) return;
          // The slot is emptied before the call, so a second answer stops at the check above even
          // if the completion has not returned yet. The slot is read and cleared only on the
          // queue, which is why it needs no lock.
          Completion completion = std::exchange(*pending, nullptr);
          if (auto* error = std::get_if<platform::CaptureError>(&result)) {
            completion(std::nullopt, error->description);
          } else {
            completion(converted(std::get<platform::ShareableContent>(result)), "");
          }
        });
      });
}

}  // namespace pelorin
