#pragma once
// A virtual monitor of the desktop through the screen-cast portal's virtual
// source: the compositor makes the monitor when its stream is consumed, at
// exactly the size the consumer asks for, resizes it when asked another,
// and removes it when the stream and its portal session close (also when
// this process dies: the session is tied to our bus connection).
//
// The display service owns the monitor (the display lives as long as this
// object); the capture of that display takes its pictures with attach(),
// found by display number in VirtualMonitors.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/capture/portal/pipewire_video_stream.h"
#include "platform/capture/portal/portal_screen_cast.h"

namespace pelorin::platform {

class PortalVirtualMonitor {
 public:
  struct Request {
    std::string busAddress;  // empty: the environment's session bus
    // Source types to ask for: kPortalVirtual, with kPortalMonitor added
    // where the portal restores virtual streams without advertising them.
    std::uint32_t types = kPortalVirtual;
    std::string restoreToken;
    int width = 1920, height = 1080;
    int maxFramesPerSecond = 60;
  };

  // Nothing, with the reason in `whyNot`, when the portal made no virtual
  // stream (a refusal, a dialog answered otherwise, no portal) or PipeWire
  // could not take it. Blocks up to `limit` for the portal's answers.
  static std::unique_ptr<PortalVirtualMonitor> open(const Request& request, std::chrono::milliseconds limit,
                                                    std::string& whyNot);
  // Closes the stream and the session: the compositor removes the monitor.
  // Consumers then see the stream fail.
  void close();
  ~PortalVirtualMonitor();
  PortalVirtualMonitor(const PortalVirtualMonitor&) = delete;
  PortalVirtualMonitor& operator=(const PortalVirtualMonitor&) = delete;

  // The token under which the portal keeps this choice (empty: none).
  const std::string& restoreToken() const { return restoreToken_; }
  bool metadataCursor() const { return metadataCursor_; }
  // Asks the compositor for a monitor of this size from now on.
  bool resize(int width, int height);
  // The size the stream last agreed with the compositor, if any.
  std::optional<std::pair<int, int>> streamSize() const;

  // The one consumer of the pictures (a capture stream); pictures that come
  // with none are given back at once. A new consumer first hears the
  // stream's current state.
  void attach(const void* consumer, PipeWireVideoStream::Handlers handlers);
  void detach(const void* consumer);

  // Whether the session ended under us (the user stopped the sharing, or
  // the portal left the bus).
  PortalScreenCast::Ended ended() const { return ended_; }

 private:
  PortalVirtualMonitor() = default;
  void watchSession();

  mutable std::mutex closeMutex_;
  std::unique_ptr<PortalScreenCast> portal_;
  std::unique_ptr<PipeWireVideoStream> video_;
  std::string restoreToken_;
  bool metadataCursor_ = false;
  std::thread watcher_;
  std::atomic<bool> closing_{false};
  std::atomic<PortalScreenCast::Ended> ended_{PortalScreenCast::Ended::no};

  std::mutex consumerMutex_;
  const void* consumer_ = nullptr;
  PipeWireVideoStream::Handlers handlers_;
  PipeWireVideoStream::State state_ = PipeWireVideoStream::State::connecting;
};

// The virtual monitors of this process by display number: the display
// service adds and removes them, the capture looks them up.
class VirtualMonitors {
 public:
  void add(std::uint32_t displayID, std::shared_ptr<PortalVirtualMonitor> monitor);
  void remove(std::uint32_t displayID);
  std::shared_ptr<PortalVirtualMonitor> find(std::uint32_t displayID);

 private:
  std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<PortalVirtualMonitor>> monitors_;
};

}  // namespace pelorin::platform
