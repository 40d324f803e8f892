/*
 * Asks the portal for a virtual monitor, connects a video stream to the node it opens and keeps
 * both while consumers come and go. Frames, cursors and states pass under consumerMutex_ to the
 * consumer set by attach(). A watcher thread records the session's end in ended_, and close()
 * takes everything down in a fixed order under closeMutex_. VirtualMonitors is a locked table
 * through which monitors are shared by display ID.
 */
#include "platform/capture/portal/portal_virtual_monitor.h"

#include <utility>

namespace pelorin::platform {

// Each failure returns null with the reason in `whyNot`. Until the end the local `portal` owns the
// session, so an early return also closes it.
std::unique_ptr<PortalVirtualMonitor> PortalVirtualMonitor::open(const Request& request,
                                                                 std::chrono::milliseconds limit, std::string& whyNot) {
  auto portal = PortalScreenCast::connect(request.busAddress, whyNot);
  if (!portal) return nullptr;
  const auto properties = portal->properties();
  if (!properties) {
    whyNot = "no screen-cast portal on the session bus";
    return nullptr;
  }
  std::unique_ptr<PortalVirtualMonitor> monitor(new PortalVirtualMonitor);
  PortalSourceRequest sources;
  sources.types = request.types;
  // Metadata is preferred, then embedded: modes 7 pick 4, modes 3 pick 2, and modes 1 keep the
  // default, hidden.
  if (properties->cursorModes & kPortalCursorMetadata) {
    sources.cursorMode = kPortalCursorMetadata;
  } else if (properties->cursorModes & kPortalCursorEmbedded) {
    sources.cursorMode = kPortalCursorEmbedded;
  }
  monitor->metadataCursor_ = sources.cursorMode == kPortalCursorMetadata;
  // Restore tokens came with version 4 of the interface; an older portal gets mode 0 and no token.
  sources.persistMode = properties->version >= 4 ? 2 : 0;
  if (properties->version >= 4) sources.restoreToken = request.restoreToken;
  const std::atomic<bool> never{false};
  // No dialog is waited for longer than the portal's answers: a portal that
  // asks the user about a virtual monitor offers real ones instead.
  if (auto failure = portal->open(sources, never, limit, limit)) {
    whyNot = *failure == PortalFailure::declined ? "the portal's dialog was declined"
             : *failure == PortalFailure::unreachable ? "the screen-cast portal did not answer"
                                                      : "the screen-cast portal refused the virtual source";
    return nullptr;
  }
  // front() is valid because open() refuses an answer without streams.
  const PortalStream& stream = portal->streams().front();
  if (portal->streams().size() != 1 || (stream.sourceType != 0 && stream.sourceType != kPortalVirtual)) {
    whyNot = "the screen-cast portal shared something else than a virtual monitor";
    return nullptr;
  }
  monitor->restoreToken_ = portal->restoreToken();

  PipeWireVideoStream::Request pipeWire;
  // From here on the portal object no longer closes this descriptor.
  pipeWire.fd = portal->takePipeWireFd();
  pipeWire.node = stream.node;
  pipeWire.width = request.width;
  pipeWire.height = request.height;
  pipeWire.fixedSize = true;
  pipeWire.maxFramesPerSecond = request.maxFramesPerSecond;
  // The handlers and the watcher keep this raw pointer. It stays valid because the destructor runs
  // close(), which joins the watcher and drops the stream before the members go.
  PortalVirtualMonitor* self = monitor.get();
  PipeWireVideoStream::Handlers handlers;
  handlers.frame = [self](const PipeWireFrame& frame, std::int64_t& retryAfter) {
    // Held during the consumer's call, so a detach() from another thread returns only after that
    // call has ended.
    std::lock_guard lock(self->consumerMutex_);
    if (self->handlers_.frame) return self->handlers_.frame(frame, retryAfter);
    // Kept for the consumer to come: a still monitor sends no other.
    retryAfter = 20'000'000;
    return false;
  };
  handlers.cursor = [self](const CursorMetadata& cursor) {
    std::lock_guard lock(self->consumerMutex_);
    if (self->handlers_.cursor) self->handlers_.cursor(cursor);
  };
  handlers.state = [self](PipeWireVideoStream::State state) {
    std::lock_guard lock(self->consumerMutex_);
    // Remembered even without a consumer, so that attach() can pass it on.
    self->state_ = state;
    if (self->handlers_.state) self->handlers_.state(state);
  };
  monitor->video_ = PipeWireVideoStream::open(pipeWire, std::move(handlers), whyNot);
  if (!monitor->video_) return nullptr;
  // Set before the thread starts, because watchSession() uses portal_ without a lock.
  monitor->portal_ = std::move(portal);
  monitor->watcher_ = std::thread([self] { self->watchSession(); });
  return monitor;
}

void PortalVirtualMonitor::watchSession() {
  while (!closing_) {
    // The short wait bounds how long close() has to wait for the join.
    const auto ended = portal_->watch(std::chrono::milliseconds(50));
    if (ended != PortalScreenCast::Ended::no) {
      ended_ = ended;
      return;
    }
  }
}

void PortalVirtualMonitor::close() {
  std::lock_guard lock(closeMutex_);
  closing_ = true;
  // Joined before portal_ is dropped, since the watcher is still using it.
  if (watcher_.joinable()) watcher_.join();
  // The stream first: no picture reaches a consumer after this.
  video_.reset();
  portal_.reset();
  // Taken only now: a handler still running needs this lock, so holding it while the stream is
  // dropped could block both.
  std::lock_guard consumer(consumerMutex_);
  state_ = PipeWireVideoStream::State::failed;
  if (handlers_.state) handlers_.state(state_);
}

PortalVirtualMonitor::~PortalVirtualMonitor() { close(); }

bool PortalVirtualMonitor::resize(int width, int height) {
  std::lock_guard lock(closeMutex_);
  // After close() there is no stream, and the answer is false.
  return video_ && video_->resize(width, height);
}

std::optional<std::pair<int, int>> PortalVirtualMonitor::streamSize() const {
  std::lock_guard lock(closeMutex_);
  return video_ ? video_->negotiatedSize() : std::nullopt;
}

void PortalVirtualMonitor::attach(const void* consumer, PipeWireVideoStream::Handlers handlers) {
  std::lock_guard lock(consumerMutex_);
  consumer_ = consumer;
  handlers_ = std::move(handlers);
  // A late consumer learns the current state at once, before attach() returns.
  if (handlers_.state) handlers_.state(state_);
}

void PortalVirtualMonitor::detach(const void* consumer) {
  std::lock_guard lock(consumerMutex_);
  // If A attached and B then replaced it, a late detach by A must not remove B's handlers.
  if (consumer_ != consumer) return;
  consumer_ = nullptr;
  handlers_ = {};
}

void VirtualMonitors::add(std::uint32_t displayID, std::shared_ptr<PortalVirtualMonitor> monitor) {
  std::lock_guard lock(mutex_);
  monitors_[displayID] = std::move(monitor);
}

void VirtualMonitors::remove(std::uint32_t displayID) {
  std::lock_guard lock(mutex_);
  // Drops only the table's share: whoever got the monitor from find() keeps it alive.
  monitors_.erase(displayID);
}

std::shared_ptr<PortalVirtualMonitor> VirtualMonitors::find(std::uint32_t displayID) {
  std::lock_guard lock(mutex_);
  auto found = monitors_.find(displayID);
  return found == monitors_.end() ? nullptr : found->second;
}

}  // namespace pelorin::platform
