#pragma once
// Screen capture on a Wayland desktop through the screen-cast portal
// (xdg-desktop-portal) and PipeWire.
//
// A Wayland program may neither list windows nor choose what it shares: the
// system asks the user in its own dialog at each stream's start, unless a
// restore token from an earlier choice lets it skip the question. Displays
// are the compositor's outputs as a Wayland client sees them; the one
// window entry stands for "the window the user picks in the system's
// dialog". Each stream has its own portal session, its own PipeWire thread
// loop and a control thread that watches the session:
// - the user declining the dialog fails the start with kCaptureUserDeclined,
//   the portal's own refusal with kCaptureSharingRefused (both final);
// - the user stopping the sharing from the desktop ends it with kCaptureUserStopped;
// - the portal leaving the bus, PipeWire failing, or the stream staying
//   paused longer than kStalledStreamLimit (a compositor that died only
//   pauses it) ends it with kCaptureConnectionInterrupted.
//
// The pointer: streams ask for it as metadata where the portal offers that
// (the pointer overlay reads it through portalPointer()), and draw it into
// the picture themselves while the configuration shows it; with portals that
// only embed it, the compositor draws it and the overlay gets no pointer.
// No sound: sound comes from the sound system's own tap.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capture/capture_service.h"
#include "platform/capture/portal/portal_virtual_monitor.h"
#include "platform/pointer/portal/portal_pointer.h"

namespace pelorin::platform {

// A stream that stays paused (or never starts streaming) this long has lost
// its compositor or portal.
inline constexpr std::chrono::milliseconds kStalledStreamLimit{3000};

// The restore tokens of earlier choices, by the key of what was shared.
class PortalConsentStore {
 public:
  virtual ~PortalConsentStore() = default;
  // Any thread. Empty when none.
  virtual std::string token(const std::string& key) = 0;
  virtual void remember(const std::string& key, const std::string& token) = 0;
};

// Kept in memory for the life of the process.
class MemoryConsentStore final : public PortalConsentStore {
 public:
  std::string token(const std::string& key) override;
  void remember(const std::string& key, const std::string& token) override;

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> tokens_;
};

struct PortalConsent;
class PortalConsentDesk;

class PortalCaptureService final : public CaptureService {
 public:
  // The window entry of shareable content: the system's own chooser.
  static constexpr std::uint32_t kChooserWindowID = 0xFFFFFFFFu;

  struct Options {
    // The session bus ("unix:path=…"); empty: the environment's.
    std::string busAddress;
    // The Wayland display to list outputs from; empty: $WAYLAND_DISPLAY.
    std::string waylandDisplay;
    std::shared_ptr<PortalConsentStore> consent = std::make_shared<MemoryConsentStore>();
    // Longest wait for the user's answer in the system's dialog.
    std::chrono::milliseconds choiceLimit = std::chrono::minutes(10);
    // The display service's virtual monitors: a display among them is
    // captured from the monitor's own stream, without a session of its own.
    std::shared_ptr<VirtualMonitors> virtualMonitors;
  };

  explicit PortalCaptureService(Options options);
  ~PortalCaptureService() override;

  void shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                        std::function<void(ContentResult)> completion) override;
  std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                            std::weak_ptr<StreamDelegate> delegate) override;
  // Opens the portal's session on a thread of its own: the dialog, unless a
  // kept token answers. A yes keeps the session open for the next stream of
  // the same consent key; letting the request go after a yes closes the
  // unused session. An open dialog stays the user's to answer: a question let
  // go is asked again by asking the same while it is open (its answer goes to
  // the new asker), and when the service goes it is handed to a keeper
  // process that outlives this one until the answer (answer_keeper.h).
  std::shared_ptr<ConsentRequest> askConsent(const ContentFilter& filter, ConsentCompletion completion) override;

  // Reads the content now, on the calling thread.
  ContentResult readContent();
  // The pointer of the streams that carry it as metadata.
  std::shared_ptr<PortalPointer> portalPointer() const { return pointer_; }
  // The key under which a filter's restore token is kept.
  static std::string consentKey(const ContentFilter& filter);

 private:
  struct Reader;
  Options options_;
  std::shared_ptr<PortalPointer> pointer_ = std::make_shared<PortalPointer>();
  std::mutex readersMutex_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::shared_ptr<PortalConsentDesk> desk_;
  std::mutex consentsMutex_;
  std::vector<std::shared_ptr<PortalConsent>> consents_;
};

}  // namespace pelorin::platform
