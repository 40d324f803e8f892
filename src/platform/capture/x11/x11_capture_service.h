#pragma once
// Screen capture on an X server through XCB.
//
// Displays are RandR monitors, named by their name atom as the display
// service names them. Windows are the window manager's _NET_CLIENT_LIST.
// Each stream runs on its own thread with its own connection: displays are
// read with MIT-SHM, a window through Composite (that window alone is
// redirected while the stream runs). The XFixes pointer is drawn when the
// configuration shows it. Pictures leave only when DAMAGE reports a change
// (or the drawn pointer moved), no closer than the minimum frame interval,
// and while the consumer holds fewer than queueDepth pictures.
//
// Sound, when a sound system is given: a recording of what the default
// output plays (it cannot leave this program's own sound out).
// Not possible here: excluded windows are painted black over their whole
// frame whatever covers them.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/audio_system.h"
#include "platform/capture/capture_service.h"

namespace pelorin::platform {

class X11CaptureService final : public CaptureService {
 public:
  // `displayName` as for xcb_connect (empty: $DISPLAY). Without `sound`,
  // streams refuse sound outputs.
  explicit X11CaptureService(std::string displayName = {}, std::shared_ptr<audio::AudioSystem> sound = nullptr);
  ~X11CaptureService() override;

  void shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                        std::function<void(ContentResult)> completion) override;
  std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                            std::weak_ptr<StreamDelegate> delegate) override;

  // Reads the content now, on the calling thread. Desktop windows are the
  // desktop's background, docks and panels (by _NET_WM_WINDOW_TYPE).
  ContentResult readContent(bool onScreenWindowsOnly, bool excludingDesktopWindows = false);

 private:
  struct Reader;
  std::string displayName_;
  std::shared_ptr<audio::AudioSystem> sound_;
  // The content readers; the destructor waits for those still running, so
  // no completion runs once the service is gone (nor, in a process that is
  // ending, after the queue it posts to).
  std::mutex readersMutex_;
  std::vector<std::unique_ptr<Reader>> readers_;
};

}  // namespace pelorin::platform
