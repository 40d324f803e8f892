/*
 * Captures a monitor or a single window from an X server, with optional sound, and lists what can
 * be captured. A started stream runs one thread with its own connection that waits out the frame
 * interval, reads events, grabs through shared memory, blacks out excluded windows, draws the
 * pointer, converts to NV12 and posts to the outputs. Callers reach that thread through the
 * configuration, the dirty flag and the halting flag, under one mutex; the X state is the capture
 * thread's own. Sound has a second mutex, taken first when both are needed. Listings run on
 * threads and connections of their own.
 */
#include "platform/capture/x11/x11_capture_service.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <utility>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/capture/nv12_conversion.h"
#include "platform/capture/picture_damage.h"
#include "platform/display/display_server.h"
#include "platform/x11/xcb_connect.h"
#include "platform/x11/xcb_reply.h"

namespace pelorin::platform {
namespace {

// One client connection to the X server, closed on destruction. A null reply can mean a refused
// request as well as a dead connection, so callers that care tell them apart with
// xcb_connection_has_error().
struct Connection {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  explicit Connection(const std::string& name) {
    c = connectToX(name.empty() ? nullptr : name.c_str());
    if (xcb_connection_has_error(c) == 0) {
      // The root of the first screen is the one used. After a failed connection root stays 0,
      // which ok() refuses too.
      root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    }
  }
  ~Connection() { xcb_disconnect(c); }
  bool ok() const { return xcb_connection_has_error(c) == 0 && root != 0; }

  // The 0 for only_if_exists lets the server create an unknown atom, so XCB_ATOM_NONE comes back
  // when the request failed, not when the name is new.
  xcb_atom_t atom(const char* name) {
    auto reply = own(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                           nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }
  std::string atomName(xcb_atom_t atom) {
    auto reply = own(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
    if (!reply) return {};
    return std::string(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
  }
  // The property's bytes; nothing when absent.
  std::optional<std::string> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type, std::uint32_t longs = 4096) {
    // `longs` counts 32-bit units: the default of 4096 reads at most 16384 bytes and the rest is
    // cut off. When the property exists with another type than the one asked for, the server names
    // the real type and sends no bytes, so the result is an empty string rather than nothing.
    auto reply = own(xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, type, 0, longs), nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
  }
};

struct Monitor {
  xcb_atom_t name = 0;
  std::string nameText;
  bool hasOutput = false;
  CaptureRect frame;
};

// The 1 asks for active monitors only. nameText stays empty because resolving an atom costs
// another round trip; readContent() fills it in, while the capture loop gets by with comparing
// atoms.
std::optional<std::vector<Monitor>> monitorsOf(Connection& connection) {
  auto reply = own(xcb_randr_get_monitors_reply(connection.c, xcb_randr_get_monitors(connection.c, connection.root, 1),
                                                nullptr));
  if (!reply) return std::nullopt;
  std::vector<Monitor> monitors;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
    monitors.push_back({it.data->name, {}, xcb_randr_monitor_info_outputs_length(it.data) > 0,
                        {it.data->x, it.data->y, it.data->width, it.data->height}});
  }
  return monitors;
}

// Place and size in root coordinates. The position in the geometry is relative to the parent,
// which is a window manager's frame once the window is reparented, so the window's own origin is
// translated to the root instead. Nothing comes back when either request fails, which callers take
// as the window being gone.
std::optional<CaptureRect> windowFrame(Connection& connection, xcb_window_t window) {
  auto geometry = own(xcb_get_geometry_reply(connection.c, xcb_get_geometry(connection.c, window), nullptr));
  if (!geometry) return std::nullopt;
  auto place = own(xcb_translate_coordinates_reply(
      connection.c, xcb_translate_coordinates(connection.c, window, connection.root, 0, 0), nullptr));
  if (!place) return std::nullopt;
  return CaptureRect{place->dst_x, place->dst_y, geometry->width, geometry->height};
}

std::uint64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// A shared-memory segment attached to the server: owner-only, and marked for
// removal as soon as both sides hold it, so it cannot outlive us.
class SharedImage {
 public:
  ~SharedImage() { release(); }
  // Provides at least `bytes`, keeping a segment that is already large enough. After a 1920x1080
  // grab (8294400 bytes) a 1280x720 one (3686400) reuses the memory, while 2560x1440 (14745600)
  // replaces it. Since a replacement changes both, segment() and data() are to be read after this
  // call. On failure nothing is held and the next call tries again.
  bool prepare(xcb_connection_t* c, std::size_t bytes) {
    if (bytes <= size_ && memory_) return true;
    release();
    connection_ = c;
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    segment_ = xcb_generate_id(c);
    // The checked request waits for the server's verdict, so the server has attached or refused by
    // the time the segment is marked for removal below.
    auto error = own(xcb_request_check(c, xcb_shm_attach_checked(c, segment_, static_cast<std::uint32_t>(id), 0)));
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
      shmdt(address);
      segment_ = 0;
      return false;
    }
    memory_ = static_cast<std::uint8_t*>(address);
    size_ = bytes;
    return true;
  }
  xcb_shm_seg_t segment() const { return segment_; }
  std::uint8_t* data() const { return memory_; }

 private:
  // memory_ alone says whether a segment is held, so a second call does nothing. The flush sends
  // the detach now; left in the buffer, it would keep the server attached until some later request
  // went out.
  void release() {
    if (!memory_) return;
    xcb_shm_detach(connection_, segment_);
    xcb_flush(connection_);
    shmdt(memory_);
    memory_ = nullptr;
    size_ = 0;
  }
  xcb_connection_t* connection_ = nullptr;
  xcb_shm_seg_t segment_ = 0;
  std::uint8_t* memory_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

// --- The stream ---

class X11CaptureStream final : public CaptureStream, public std::enable_shared_from_this<X11CaptureStream> {
 public:
  X11CaptureStream(std::string displayName, ContentFilter filter, StreamConfiguration configuration,
                   std::weak_ptr<StreamDelegate> delegate, std::shared_ptr<audio::AudioSystem> sound)
      : displayName_(std::move(displayName)),
        filter_(std::move(filter)),
        sound_(std::move(sound)),
        configuration_(configuration),
        delegate_(std::move(delegate)) {}

  ~X11CaptureStream() override { halt(); }

  // The output is held weakly but its queue by plain address, so the queue must outlive its use by
  // the stream. Without an audio system a sound output is refused here already, by throwing, not
  // at the start.
  void addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type, base::SerialQueue& queue) override {
    if (type == StreamOutputType::audio && !sound_) throw CaptureError::audioUnavailable();
    std::lock_guard lock(mutex_);
    (type == StreamOutputType::audio ? audioOutputs_ : outputs_).push_back({std::move(output), &queue});
  }

  void startCapture(Completion completion) override {
    {
      std::lock_guard lock(mutex_);
      // A thread whose run() has returned is still joinable. A stream that failed to start or
      // stopped by itself therefore counts as started until stopCapture() has taken its thread.
      if (thread_.joinable()) {
        completion(CaptureError::of(kCaptureStartWrongState));
        return;
      }
    }
    // Called between the two locked blocks, not inside one: updateSound() takes soundMutex_ and
    // then mutex_ itself. If sound cannot start, no capture thread is made.
    if (auto failure = updateSound(true)) {
      completion(failure);
      return;
    }
    std::lock_guard lock(mutex_);
    // Still true from an earlier halt(); left so, the new thread would leave the loop at its first
    // wait.
    halting_ = false;
    // The completion is called on the capture thread, once setUp() has succeeded or failed. The
    // thread holds a bare `this` and does not keep the stream alive; the destructor's halt() waits
    // for it, unless it runs on that very thread.
    thread_ = std::thread([this, completion = std::move(completion)]() mutable { run(std::move(completion)); });
  }

  // Also succeeds when the thread had already ended by itself, since it was still there to be
  // joined. A second stop in a row finds no thread and gets the wrong-state error.
  void stopCapture(Completion completion) override {
    const bool wasRunning = halt();
    completion(wasRunning ? std::nullopt : std::optional(CaptureError::of(kCaptureStopWrongState)));
  }

  // Setting dirty_ makes the loop take a picture with the new configuration even when nothing on
  // the source moves. Sound is switched on or off within the call. An error passed to the
  // completion is about sound only; the picture settings are stored by then.
  void updateConfiguration(const StreamConfiguration& configuration, Completion completion) override {
    {
      std::lock_guard lock(mutex_);
      configuration_ = configuration;
      dirty_ = true;
    }
    bool running;
    {
      std::lock_guard lock(mutex_);
      running = thread_.joinable() && !halting_;
    }
    completion(updateSound(running));
  }

 private:
  using Output = QueuedOutput;

  // The sound follows the configuration while the stream runs: a recording
  // of what the default output plays, handed to every sound output on the
  // queue of the first one.
  std::optional<CaptureError> updateSound(bool running) {
    if (!sound_) return std::nullopt;
    std::lock_guard guard(soundMutex_);
    std::vector<Output> outputs;
    bool wanted;
    {
      // A snapshot under mutex_, which is released before any call into the audio system, so the
      // capture thread is not held up by a recording that starts or stops.
      std::lock_guard lock(mutex_);
      outputs = audioOutputs_;
      wanted = running && configuration_.capturesAudio && !outputs.empty();
    }
    if (!wanted) {
      // Moving the recording out leaves recording_ null, so the next call that wants sound makes a
      // new one.
      if (auto recording = std::move(recording_)) recording->stop();
      return std::nullopt;
    }
    // A recording under way goes on with the outputs it copied when it was made; outputs added
    // since are not among them.
    if (recording_) return std::nullopt;
    base::SerialQueue* queue = outputs.front().queue;
    // The stream owns the recording, so a strong reference in the recording's callback would let
    // the stream keep itself alive.
    std::weak_ptr<X11CaptureStream> weak = weak_from_this();
    auto made = sound_->recordDefaultOutput(
        [queue](audio::AudioSystem::Task task) { queue->async(std::move(task)); },
        [weak, outputs](const audio::PcmPayload& pcm, std::optional<std::int64_t> host) {
          auto stream = weak.lock();
          if (!stream) return;
          CaptureSample sample;
          sample.valid = true;
          // Samples that come without a host time are stamped with the audio system's present
          // time.
          sample.presentationTime = base::MediaTime::fromNanoseconds(host.value_or(stream->sound_->hostNanos()));
          sample.audioFormat = audio::AudioFormat::standard(48000, 2);
          sample.pcm = pcm;
          for (const Output& output : outputs) {
            if (auto receiver = output.output.lock()) receiver->didOutputSample(*stream, sample, StreamOutputType::audio);
          }
        });
    // A true result from start() counts as failure. recording_ is set only after all three checks,
    // so a failed attempt leaves nothing behind to be stopped later, and the next call may try
    // again.
    if (!made.tap || made.tap->format() != audio::AudioFormat::standard(48000, 2) || made.tap->start()) {
      return CaptureError::audioUnavailable();
    }
    recording_ = std::move(made.tap);
    return std::nullopt;
  }

  // True when the thread was running.
  bool halt() {
    // Sound is stopped before mutex_ is taken, in keeping with the lock order.
    updateSound(false);
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      halting_ = true;
      // Moving the thread out under the lock gives it to one caller; another halt() at the same
      // moment finds none and returns false. The join comes after the lock is released, because
      // the loop needs mutex_ to see halting_.
      thread = std::move(thread_);
    }
    wake_.notify_all();
    if (!thread.joinable()) return false;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // a delegate released us from our own thread
    } else {
      thread.join();
    }
    return true;
  }

  bool halting() {
    std::lock_guard lock(mutex_);
    return halting_;
  }

  // The capture thread's body. The inner block closes the connection before the delegate is told
  // anything. A failed setUp() is reported through the completion alone, and a stop the caller
  // asked for is not reported to the delegate.
  void run(Completion completion) {
    std::optional<CaptureError> stopped;
    {
      Connection connection(displayName_);
      std::optional<CaptureError> failure = setUp(connection);
      completion(failure);
      if (!failure) stopped = loop(connection);
      tearDown(connection);
    }
    if (!stopped || halting()) return;
    // Last: the delegate may let go of this stream, here on its own thread.
    if (auto delegate = delegate_.lock()) delegate->didStopWithError(*this, *stopped);
  }

  // Returns nothing on success. Failing halfway is allowed: run() calls tearDown() in that case
  // too, which goes by damage_, pixmap_ and redirected_ to see what there is to undo.
  std::optional<CaptureError> setUp(Connection& connection) {
    if (!connection.ok()) return CaptureError::of(kCaptureConnectionInterrupted);
    auto* shm = xcb_get_extension_data(connection.c, &xcb_shm_id);
    auto* damage = xcb_get_extension_data(connection.c, &xcb_damage_id);
    auto* xfixes = xcb_get_extension_data(connection.c, &xcb_xfixes_id);
    if (!shm || !shm->present || !damage || !damage->present || !xfixes || !xfixes->present) {
      return CaptureError::of(kCaptureInternal);
    }
    // The server assigns extension event numbers, so the damage event is known only as an offset
    // from the extension's first one.
    damageEvent_ = damage->first_event + XCB_DAMAGE_NOTIFY;
    // These extensions want the client to announce its version before it uses their other
    // requests, so the calls matter although the answers are dropped.
    own(xcb_damage_query_version_reply(connection.c, xcb_damage_query_version(connection.c, 1, 1), nullptr));
    own(xcb_xfixes_query_version_reply(connection.c, xcb_xfixes_query_version(connection.c, 4, 0), nullptr));
    if (filter_.window) {
      auto* composite = xcb_get_extension_data(connection.c, &xcb_composite_id);
      if (!composite || !composite->present) return CaptureError::of(kCaptureInternal);
      own(xcb_composite_query_version_reply(connection.c, xcb_composite_query_version(connection.c, 0, 4), nullptr));
      window_ = filter_.window->windowID;
      if (!windowFrame(connection, window_)) return CaptureError::of(kCaptureContentGone);
      // Redirection keeps the window's contents in a pixmap of its own, so they can be read while
      // other windows cover it. In automatic mode the server still draws the window on the screen
      // as usual.
      auto error = own(xcb_request_check(
          connection.c, xcb_composite_redirect_window_checked(connection.c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
      if (error) return CaptureError::of(kCaptureInternal);
      redirected_ = true;
      // Told when the window goes.
      const std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
      xcb_change_window_attributes(connection.c, window_, XCB_CW_EVENT_MASK, &events);
    } else if (!filter_.display || !currentArea(connection)) {
      return CaptureError::of(kCaptureContentGone);
    }
    // Damage is followed on the window or, for a display, on the whole root. At the bounding-box
    // level the server reports again only when the damaged box grows, which is why readEvents()
    // empties the region after each round.
    damage_ = xcb_generate_id(connection.c);
    auto error = own(xcb_request_check(
        connection.c, xcb_damage_create_checked(connection.c, damage_, window_ ? window_ : connection.root,
                                                XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX)));
    if (error) return CaptureError::of(kCaptureInternal);
    // A new damage object first reports its whole drawable: start clean.
    xcb_damage_subtract(connection.c, damage_, XCB_NONE, XCB_NONE);
    // The round trip brings in the events caused so far, and the next line drops them. No change
    // is lost by that, as the first turn of loop() grabs whatever the events said.
    xcb_aux_sync(connection.c);
    while (auto* event = xcb_poll_for_event(connection.c)) std::free(event);
    return std::nullopt;
  }

  // Undoes what setUp() and the grabs created in the server. With a broken connection there is
  // nobody to send to, and the server frees a client's resources itself when the connection ends.
  void tearDown(Connection& connection) {
    if (!connection.ok()) return;
    if (damage_) xcb_damage_destroy(connection.c, damage_);
    if (pixmap_) xcb_free_pixmap(connection.c, pixmap_);
    if (redirected_) xcb_composite_unredirect_window(connection.c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    // The shared memory is let go here because its detach request goes out over this connection,
    // which closes right afterwards.
    image_.reset();
    xcb_aux_sync(connection.c);
  }

  // GetInputFocus serves only as a cheap request that has a reply. The server handles a client's
  // requests in order, so once the answer is here the earlier ones are done.
  static void xcb_aux_sync(xcb_connection_t* c) { free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

  // The display's area now; nothing when its monitor is gone.
  std::optional<CaptureRect> currentArea(Connection& connection) {
    auto monitors = monitorsOf(connection);
    if (!monitors) return std::nullopt;
    for (const Monitor& monitor : *monitors) {
      // displayID is the monitor's name atom, as readContent() hands it out. The display is read
      // without a test because this runs only when no window is captured, and setUp() has then
      // refused a filter without a display.
      if (monitor.name == filter_.display->displayID) return monitor.frame;
    }
    return std::nullopt;
  }

  // Touching the edge still counts as on screen: an area at x = 1920 with width 1080 fits a root
  // 3000 wide, but not one of 2999.
  static bool onScreen(Connection& connection, const CaptureRect& area) {
    auto root = own(xcb_get_geometry_reply(connection.c, xcb_get_geometry(connection.c, connection.root), nullptr));
    return root && area.x >= 0 && area.y >= 0 && area.x + area.width <= root->width &&
           area.y + area.height <= root->height;
  }

  // Returns nothing when halted, otherwise the error that ended the stream. The last area, pointer
  // and picture time are noted only after grabAndDeliver() went through, so a change met on a
  // skipped turn still counts as a change on the next.
  std::optional<CaptureError> loop(Connection& connection) {
    std::uint64_t lastPicture = 0;
    bool first = true;
    while (true) {
      StreamConfiguration configuration;
      {
        std::unique_lock lock(mutex_);
        configuration = configuration_;
        const std::uint64_t interval = intervalOf(configuration);
        const std::uint64_t now = monotonicNanoseconds();
        // At 60 pictures a second the interval is 16666666 ns. After a grab begun at 0, a turn at
        // 3 ms is due at 16.67 ms but wakes at 7 ms to read events; a turn at 15 ms waits the last
        // 1.67 ms and goes on to grab. Once the interval has passed, due lies 1 ms ahead, so a
        // still screen is polled about every millisecond instead of in a busy loop.
        const std::uint64_t due = first ? now : std::max(lastPicture + interval, now + 1'000'000);
        // Wait for the pacing interval, polling for changes in small steps.
        const std::uint64_t next = std::min(due, now + 4'000'000);
        // Only halt() notifies wake_. A new configuration or fresh damage is noticed when the wait
        // runs out, which the 4 ms limit keeps short.
        wake_.wait_for(lock, std::chrono::nanoseconds(next - now), [&] { return halting_; });
        if (halting_) return std::nullopt;
        if (monotonicNanoseconds() < due) {
          // Unlocked first because readEvents() may call markDirty(), which takes mutex_ itself.
          lock.unlock();
          if (auto failure = readEvents(connection)) return failure;
          continue;
        }
      }
      if (auto failure = readEvents(connection)) return failure;
      if (xcb_connection_has_error(connection.c)) return CaptureError::of(kCaptureConnectionInterrupted);

      // The content's area, which also tells whether it is still there.
      std::optional<CaptureRect> area =
          window_ ? windowFrame(connection, window_) : currentArea(connection);
      if (xcb_connection_has_error(connection.c)) return CaptureError::of(kCaptureConnectionInterrupted);
      if (!area || windowGone_) return CaptureError::of(kCaptureContentGone);

      // takeDirty() clears the flag, so the paths below that give up a changed turn set it again
      // with markDirty(). On the first turn it is not reached and the flag stays set for the turn
      // after.
      bool changed = first || takeDirty() || !(*area == lastArea_);
      auto cursor = own(xcb_xfixes_get_cursor_image_reply(connection.c, xcb_xfixes_get_cursor_image(connection.c),
                                                          nullptr));
      if (cursor) {
        // The image's top left corner is the pointer position less its hot spot. It is kept up to
        // date even when the pointer is not to be drawn, because readEvents() compares damage with
        // it.
        cursorArea_ = {cursor->x - cursor->xhot, cursor->y - cursor->yhot, cursor->width, cursor->height};
      }
      // Without a cursor grabAndDeliver() draws none, and pointer moves do not count as changes.
      if (!configuration.showsCursor) {
        cursor.reset();
      } else if (cursor && (cursor->x != lastCursorX_ || cursor->y != lastCursorY_ ||
                            cursor->cursor_serial != lastCursorSerial_)) {
        changed = true;
      }
      if (!changed) continue;
      // Checked before the costly grab: pictures that receivers still hold cannot be filled again,
      // and finding the pool empty later would end the stream with an error.
      if (heldPictures() >= std::max(1, configuration.queueDepth)) {
        markDirty();  // none free: skip this grab, keep the change for later
        continue;
      }
      // Paced from the grab's start: the grab and conversion take part of
      // the interval instead of adding to it.
      const std::uint64_t grabStart = monotonicNanoseconds();
      bool moved = false;
      if (auto failure = grabAndDeliver(connection, configuration, *area, cursor.get(), grabStart, moved)) {
        return failure;
      }
      if (moved) {
        markDirty();
        continue;
      }
      lastArea_ = *area;
      if (cursor) {
        lastCursorX_ = cursor->x;
        lastCursorY_ = cursor->y;
        lastCursorSerial_ = cursor->cursor_serial;
      }
      lastPicture = grabStart;
      first = false;
    }
  }

  // A missing, zero or negative interval falls back to 1'000'000'000 / 60 = 16666666 ns.
  static std::uint64_t intervalOf(const StreamConfiguration& configuration) {
    const base::MediaTime interval = configuration.minimumFrameInterval.rescaled(base::MediaTime::kNanoseconds);
    return interval.valid && interval.value > 0 ? static_cast<std::uint64_t>(interval.value) : 1'000'000'000u / 60;
  }

  // Takes in all waiting events without blocking and turns them into dirty_, changedRects_ and
  // windowGone_. It belongs to the capture thread and must be called without mutex_ held.
  std::optional<CaptureError> readEvents(Connection& connection) {
    while (auto* event = xcb_poll_for_event(connection.c)) {
      // The top bit marks an event that a client sent with SendEvent; masked off, such an event is
      // handled like the server's own.
      const std::uint8_t type = event->response_type & 0x7F;
      if (type == damageEvent_) {
        // The server's software pointer is taken off and put back around
        // every grab, which damages its rectangle: that alone is no change
        // (pointer moves are seen through XFixes).
        const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
        if (window_ || !within(notify->area, cursorArea_)) markDirty();
        // Kept even when it is only the pointer's rectangle: that causes no picture by itself, but
        // the next picture must convert those pixels again.
        changedRects_.push_back({notify->area.x, notify->area.y, notify->area.width, notify->area.height});
        if (changedRects_.size() > kMostChangedRects) {
          // Many small changes: the bounding box of them all.
          PictureDamage merged;
          merged.take(0);
          for (const CaptureRect& rect : changedRects_) merged.add(rect);
          changedRects_ = *merged.take(0);
          // Positions counted in changedRects_ before the merge mean nothing now; this tells
          // takeChangedRects() not to cut the list by them.
          changedRectsMerged_ = true;
        }
      } else if (type == XCB_DESTROY_NOTIFY || type == XCB_UNMAP_NOTIFY) {
        // Only destruction ends the stream; an unmapped window is merely marked as changed. These
        // events are selected in setUp() for a captured window, not for a display.
        windowGone_ = windowGone_ || type == XCB_DESTROY_NOTIFY;
        markDirty();
        stalePictures_.invalidate();
      } else if (type == XCB_CONFIGURE_NOTIFY) {
        markDirty();
        stalePictures_.invalidate();
      }
      std::free(event);
    }
    // Emptying the region lets the server report the next damage. The flush is needed because no
    // request with a reply follows here to push it out.
    if (damage_) xcb_damage_subtract(connection.c, damage_, XCB_NONE, XCB_NONE);
    xcb_flush(connection.c);
    if (xcb_connection_has_error(connection.c)) return CaptureError::of(kCaptureConnectionInterrupted);
    return std::nullopt;
  }

  // Until a pointer image has been read the area's width is 0 and nothing lies within it, so
  // damage then counts as a real change.
  static bool within(const xcb_rectangle_t& rect, const CaptureRect& area) {
    return area.width > 0 && rect.x >= area.x && rect.y >= area.y && rect.x + rect.width <= area.x + area.width &&
           rect.y + rect.height <= area.y + area.height;
  }

  void markDirty() {
    std::lock_guard lock(mutex_);
    dirty_ = true;
  }
  bool takeDirty() {
    std::lock_guard lock(mutex_);
    return std::exchange(dirty_, false);
  }

  // Drops the pictures nobody refers to any more and counts the rest, which are still with
  // receivers or waiting in their queues.
  int heldPictures() {
    held_.erase(std::remove_if(held_.begin(), held_.end(), [](const auto& w) { return w.expired(); }), held_.end());
    return static_cast<int>(held_.size());
  }

  // `moved`: the display's area changed before the grab; nothing was taken.
  // The picture is stamped with `grabStart`, when the screen looked so:
  // pictures are then exactly as far apart as the grabs.
  std::optional<CaptureError> grabAndDeliver(Connection& connection, const StreamConfiguration& configuration,
                                             const CaptureRect& area, const xcb_xfixes_get_cursor_image_reply_t* cursor,
                                             std::uint64_t grabStart, bool& moved) {
    const int width = area.width, height = area.height;
    // An empty area yields neither a picture nor an error, and the stream goes on.
    if (width <= 0 || height <= 0) return std::nullopt;
    if (!image_) image_ = std::make_unique<SharedImage>();
    if (!image_->prepare(connection.c, static_cast<std::size_t>(width) * height * 4)) {
      return CaptureError::of(kCaptureInternal);
    }
    xcb_drawable_t drawable = connection.root;
    int x = area.x, y = area.y;
    if (window_) {
      // A named pixmap keeps the size the window had when it was named; after a resize the window
      // draws into another one, so it has to be named again. pixmapSize_ holds the position too,
      // so a mere move also renews it.
      if (!pixmap_ || !(pixmapSize_ == area)) {
        if (pixmap_) xcb_free_pixmap(connection.c, pixmap_);
        pixmap_ = xcb_generate_id(connection.c);
        auto error = own(xcb_request_check(
            connection.c, xcb_composite_name_window_pixmap_checked(connection.c, window_, pixmap_)));
        if (error) {
          pixmap_ = 0;
          return CaptureError::of(kCaptureContentGone);
        }
        pixmapSize_ = area;
      }
      drawable = pixmap_;
      // The pixmap begins at the window's own corner, so the root offsets do not apply to it.
      x = y = 0;
    }
    changedRectsMerged_ = false;
    // Marks where the damage read before the grab ends. Rectangles that readEvents() adds after
    // the reply go behind this point and may be newer than the pixels.
    const std::size_t readBeforeGrab = changedRects_.size();
    xcb_generic_error_t* error = nullptr;
    auto reply = own(xcb_shm_get_image_reply(
        connection.c,
        xcb_shm_get_image(connection.c, drawable, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                          static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, image_->segment(), 0),
        &error));
    if (error) {
      const bool outside = error->error_code == XCB_MATCH;
      std::free(error);
      if (xcb_connection_has_error(connection.c)) return CaptureError::of(kCaptureConnectionInterrupted);
      if (window_) return CaptureError::of(kCaptureContentGone);
      // The rectangle was not on the screen. When the display's area is on
      // it now, a new layout landed between reading the area and the grab
      // (a screen resized or moved, the screen shrank): the next turn takes
      // the area as it is. A display lying off the screen ends the stream.
      // Area and screen are read in one grab of the server, so that no other
      // layout comes between the two.
      if (outside) {
        xcb_grab_server(connection.c);
        const std::optional<CaptureRect> now = currentArea(connection);
        const bool shown = now && onScreen(connection, *now);
        xcb_ungrab_server(connection.c);
        // Sent at once: an ungrab left in the buffer would keep the server closed to its other
        // clients.
        xcb_flush(connection.c);
        if (!now) return CaptureError::of(kCaptureContentGone);
        if (shown) {
          moved = true;
          return std::nullopt;
        }
      }
      return CaptureError::of(kCaptureInternal);
    }
    // Neither an error nor a reply means that the connection broke during the request.
    if (!reply) return CaptureError::of(kCaptureConnectionInterrupted);
    // The server answers after the events it sent before: what changed
    // before this grab is in these pixels and in the damage read now.
    if (auto failure = readEvents(connection)) return failure;
    std::uint8_t* pixels = image_->data();
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(width) * 4;
    std::vector<CaptureRect> changed = takeChangedRects(area, readBeforeGrab);
    // Windows are blacked out before the pointer is drawn, so the pointer stays visible over them.
    blackOutExcluded(connection, pixels, stride, area, changed);
    std::optional<CaptureRect> drawnCursor;
    if (cursor) {
      drawCursor(pixels, stride, area, *cursor);
      drawnCursor = CaptureRect{cursor->x - cursor->xhot - area.x, cursor->y - cursor->yhot - area.y, cursor->width,
                                cursor->height};
      changed.push_back(*drawnCursor);
    }
    // The place where the pointer was drawn last time has to be converted again, since this grab
    // shows what lay beneath it.
    if (drawnCursor_) changed.push_back(*drawnCursor_);
    drawnCursor_ = drawnCursor;

    if (!pool_ || pool_->width() != configuration.width || pool_->height() != configuration.height) {
      pool_ = video::PicturePool::make(configuration.width, configuration.height, std::max(1, configuration.queueDepth));
    }
    if (!pool_) return CaptureError::of(kCaptureInternal);
    std::shared_ptr<video::Picture> picture = pool_->take();
    if (!picture) return CaptureError::of(kCaptureInternal);
    // Without scaling the top left part is copied, with sides rounded down to even numbers because
    // NV12 holds one colour pair for each 2x2 pixels. A 1367x769 source in a 1920x1080 picture
    // gives 1366x768 at 0, 0.
    const CaptureRect dest = configuration.scalesToFit
                                 ? fittedRect(width, height, picture->width(), picture->height(),
                                              configuration.preservesAspectRatio)
                                 : CaptureRect{0, 0, std::min(width, picture->width()) & ~1,
                                               std::min(height, picture->height()) & ~1};
    const int sourceWidth = configuration.scalesToFit ? width : dest.width;
    const int sourceHeight = configuration.scalesToFit ? height : dest.height;
    convert(pixels, stride, sourceWidth, sourceHeight, area, dest, *picture, changed);
    // Noted as a weak reference before the sample takes the picture over, so heldPictures() counts
    // it until the last receiver lets go.
    held_.push_back(picture);
    deliver(CaptureSample{true, FrameStatus::complete, std::move(picture),
                          base::MediaTime::fromNanoseconds(static_cast<std::int64_t>(grabStart))});
    return std::nullopt;
  }

  // The damage read since the last grab, in the grabbed area's coordinates.
  // What was read after the grab may be newer than its pixels: it is
  // converted now and kept for the next grab too.
  std::vector<CaptureRect> takeChangedRects(const CaptureRect& area, std::size_t readBeforeGrab) {
    std::vector<CaptureRect> rects = changedRects_;
    if (changedRectsMerged_) {
      // All merged into one box: all of it is kept.
    } else {
      // With 3 rectangles read before the grab and 2 after it, all 5 are returned and the last 2
      // stay for the next grab.
      changedRects_.erase(changedRects_.begin(),
                          changedRects_.begin() + static_cast<std::ptrdiff_t>(std::min(readBeforeGrab, rects.size())));
    }
    // Damage on the root comes in root coordinates: on a monitor at x = 1920 a rectangle at x =
    // 2000 becomes x = 80. A window's damage is relative to the window already.
    if (!window_) {
      for (CaptureRect& rect : rects) {
        rect.x -= area.x;
        rect.y -= area.y;
      }
    }
    return rects;
  }

  // Into a pooled picture, which keeps what it last showed: only what
  // changed since, when the source lands unscaled at the same place.
  void convert(const std::uint8_t* pixels, std::ptrdiff_t stride, int sourceWidth, int sourceHeight,
               const CaptureRect& area, const CaptureRect& dest, video::Picture& picture,
               const std::vector<CaptureRect>& changed) {
    // A window's damage is not followed (its pixmap may carry a border).
    const bool unscaled = !window_ && sourceWidth == dest.width && sourceHeight == dest.height;
    const std::array<CaptureRect, 3> layout{area, dest, CaptureRect{0, 0, picture.width(), picture.height()}};
    // Changed rectangles can be carried over one to one only while the source area, the target
    // rectangle and the picture size all stay as they were. Scaling or a change in any of them
    // makes what the pooled pictures hold useless as a base.
    if (!unscaled || layout != convertedLayout_) stalePictures_.invalidate();
    convertedLayout_ = layout;
    if (unscaled) {
      // Changes are noted for the whole pool but taken for this picture alone. One that was last
      // filled three grabs ago misses the changes of three grabs, not just the latest.
      for (const CaptureRect& rect : changed) stalePictures_.add(rect);
      if (auto regions = stalePictures_.take(picture.surfaceID())) {
        convertRegionsToNV12(pixels, stride, sourceWidth, sourceHeight, picture, dest, *regions);
        picture.attachments = {1, 1, 1};
        return;
      }
    }
    convertToNV12(pixels, stride, sourceWidth, sourceHeight, picture, dest);
  }

  void blackOutExcluded(Connection& connection, std::uint8_t* pixels, std::ptrdiff_t stride, const CaptureRect& area,
                        std::vector<CaptureRect>& changed) {
    // Where windows were blacked out last time changes too.
    changed.insert(changed.end(), blackedOut_.begin(), blackedOut_.end());
    blackedOut_.clear();
    for (const ShareableWindow& excluded : filter_.excludedWindows) {
      // Asked anew for every grab, as the window may have moved or been resized; one that is gone
      // is passed over.
      auto frame = windowFrame(connection, excluded.windowID);
      if (!frame) continue;
      // The window is cut to the area and made relative to it. At x = 1800 and 300 wide, over an
      // area at 0 that is 1920 wide, it gives left 1800 and right 1920, so 120 pixels a row are
      // cleared. Without overlap right <= left or bottom <= top, and nothing is written.
      const int left = std::max(frame->x, area.x) - area.x, top = std::max(frame->y, area.y) - area.y;
      const int right = std::min(frame->x + frame->width, area.x + area.width) - area.x;
      const int bottom = std::min(frame->y + frame->height, area.y + area.height) - area.y;
      if (right > left && bottom > top) blackedOut_.push_back({left, top, right - left, bottom - top});
      for (int row = top; row < bottom; ++row) {
        if (right > left) std::memset(pixels + row * stride + left * 4, 0, static_cast<std::size_t>(right - left) * 4);
      }
    }
    changed.insert(changed.end(), blackedOut_.begin(), blackedOut_.end());
  }

  static void drawCursor(std::uint8_t* pixels, std::ptrdiff_t stride, const CaptureRect& area,
                         const xcb_xfixes_get_cursor_image_reply_t& cursor) {
    // Premultiplied ARGB, one 32-bit value a pixel.
    const std::uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(&cursor);
    const int originX = cursor.x - cursor.xhot - area.x, originY = cursor.y - cursor.yhot - area.y;
    for (int row = 0; row < cursor.height; ++row) {
      const int y = originY + row;
      // A pointer at the edge reaches beyond the area; its outer rows and columns are skipped, as
      // they would land outside the buffer or in a neighbouring row.
      if (y < 0 || y >= area.height) continue;
      for (int column = 0; column < cursor.width; ++column) {
        const int x = originX + column;
        if (x < 0 || x >= area.width) continue;
        const std::uint32_t argb = image[row * cursor.width + column];
        const std::uint32_t alpha = argb >> 24;
        if (alpha == 0) continue;
        std::uint8_t* p = pixels + y * stride + x * 4;
        for (int channel = 0; channel < 3; ++channel) {
          const std::uint32_t source = (argb >> (8 * channel)) & 0xFF;
          // The colour is already multiplied by its alpha, so only the background is weighted.
          // Alpha 128 and colour 64 over 200 give 64 + 200 * 127 / 255 = 64 + 99 = 163. The cap
          // keeps a colour larger than its alpha from wrapping round. The fourth byte is left
          // alone.
          p[channel] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, source + p[channel] * (255 - alpha) / 255));
        }
      }
    }
  }

  // The list is copied so that mutex_ is free again while the sample is posted, and outputs can be
  // added meanwhile.
  void deliver(const CaptureSample& sample) {
    std::vector<Output> outputs;
    {
      std::lock_guard lock(mutex_);
      outputs = outputs_;
    }
    postScreenSample(outputs, weak_from_this(), sample);
  }

  const std::string displayName_;
  const ContentFilter filter_;
  const std::shared_ptr<audio::AudioSystem> sound_;
  std::mutex soundMutex_;  // taken before mutex_, never after
  // Guarded by soundMutex_; null while no sound is recorded.
  std::unique_ptr<audio::AudioSystem::Tap> recording_;
  // Guarded by mutex_ like outputs_, not by the sound mutex.
  std::vector<Output> audioOutputs_;

  // Guards what callers and the capture thread share: configuration_, both output lists, thread_,
  // halting_ and dirty_.
  std::mutex mutex_;
  std::condition_variable wake_;
  StreamConfiguration configuration_;
  std::vector<Output> outputs_;
  std::thread thread_;
  bool halting_ = false;
  bool dirty_ = false;
  std::weak_ptr<StreamDelegate> delegate_;

  // The capture thread's own.
  xcb_window_t window_ = 0;
  bool redirected_ = false;
  bool windowGone_ = false;
  xcb_pixmap_t pixmap_ = 0;
  CaptureRect pixmapSize_;
  xcb_damage_damage_t damage_ = 0;
  std::uint8_t damageEvent_ = 0;
  std::unique_ptr<SharedImage> image_;
  std::unique_ptr<video::PicturePool> pool_;
  // Weak, so that counting the pictures does not itself keep them from being free.
  std::vector<std::weak_ptr<video::Picture>> held_;
  // What changed on the source since the last grab (damage, drawn pointer,
  // blacked-out windows) and what each pooled picture still misses of it.
  static constexpr std::size_t kMostChangedRects = 64;
  // In the coordinates of the damaged drawable: the root for a display, the window itself for a
  // window.
  std::vector<CaptureRect> changedRects_;
  bool changedRectsMerged_ = false;  // since the last grab began
  // Relative to the captured area, like blackedOut_, and empty when the last picture carried no
  // pointer.
  std::optional<CaptureRect> drawnCursor_;
  std::vector<CaptureRect> blackedOut_;
  std::array<CaptureRect, 3> convertedLayout_{};
  PictureDamage stalePictures_;
  CaptureRect lastArea_;
  CaptureRect cursorArea_;  // root coordinates
  int lastCursorX_ = -1, lastCursorY_ = -1;
  std::uint32_t lastCursorSerial_ = 0;
};

// --- The service ---

struct X11CaptureService::Reader {
  std::thread thread;
  // Set after the completion has returned, so shareableContent() can pick out finished threads and
  // join them without a real wait.
  std::atomic<bool> done{false};
};

X11CaptureService::X11CaptureService(std::string displayName, std::shared_ptr<audio::AudioSystem> sound)
    : displayName_(std::move(displayName)), sound_(std::move(sound)) {}

// Waits for each listing still under way, including its completion, so destruction can take as
// long as the server's answers do.
X11CaptureService::~X11CaptureService() {
  std::lock_guard lock(readersMutex_);
  for (auto& reader : readers_) {
    // A completion that let go of the last reference cannot wait for itself.
    if (reader->thread.get_id() == std::this_thread::get_id()) {
      reader->thread.detach();
    } else {
      reader->thread.join();
    }
  }
}

CaptureService::ContentResult X11CaptureService::readContent(bool onScreenWindowsOnly, bool excludingDesktopWindows) {
  Connection connection(displayName_);
  if (!connection.ok()) return CaptureError::of(kCaptureConnectionInterrupted);
  ShareableContent content;
  auto monitors = monitorsOf(connection);
  if (!monitors) return CaptureError::of(kCaptureInternal);
  for (Monitor& monitor : *monitors) {
    monitor.nameText = connection.atomName(monitor.name);
    // The name atom becomes the id that streams look for later. The uuid is made from the name's
    // text instead, because atom numbers are handed out anew by each run of the server.
    content.displays.push_back(
        {monitor.name, displayUuidFromSeed((monitor.hasOutput ? "x11-output:" : "x11-monitor:") + monitor.nameText),
         monitor.frame});
  }
  const xcb_atom_t clientList = connection.atom("_NET_CLIENT_LIST");
  const xcb_atom_t wmName = connection.atom("_NET_WM_NAME");
  const xcb_atom_t utf8 = connection.atom("UTF8_STRING");
  const xcb_atom_t wmPid = connection.atom("_NET_WM_PID");
  const xcb_atom_t windowType = connection.atom("_NET_WM_WINDOW_TYPE");
  // The desktop's own surfaces: its background, and its docks and panels.
  const xcb_atom_t desktopTypes[] = {connection.atom("_NET_WM_WINDOW_TYPE_DESKTOP"),
                                     connection.atom("_NET_WM_WINDOW_TYPE_DOCK")};
  auto isDesktopWindow = [&](xcb_window_t id) {
    auto types = connection.property(id, windowType, XCB_ATOM_ATOM);
    // The property is a row of 4-byte atoms, copied out because the bytes of a string need not be
    // aligned for them. One matching type is enough, and a window without the property is not a
    // desktop window.
    for (std::size_t at = 0; types && at + 4 <= types->size(); at += 4) {
      xcb_atom_t type = 0;
      std::memcpy(&type, types->data() + at, 4);
      if (std::find(std::begin(desktopTypes), std::end(desktopTypes), type) != std::end(desktopTypes)) return true;
    }
    return false;
  };
  auto list = connection.property(connection.root, clientList, XCB_ATOM_WINDOW);
  // Without a client list on the root there are simply no windows; the displays are still returned
  // as a success.
  const std::size_t count = list ? list->size() / 4 : 0;
  for (std::size_t i = 0; i < count; ++i) {
    xcb_window_t id = 0;
    std::memcpy(&id, list->data() + 4 * i, 4);
    if (excludingDesktopWindows && isDesktopWindow(id)) continue;
    auto frame = windowFrame(connection, id);
    if (!frame) continue;  // gone meanwhile
    auto attributes =
        own(xcb_get_window_attributes_reply(connection.c, xcb_get_window_attributes(connection.c, id), nullptr));
    const bool onScreen = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    if (onScreenWindowsOnly && !onScreen) continue;
    ShareableWindow window;
    window.windowID = id;
    window.frame = *frame;
    window.onScreen = onScreen;
    auto title = connection.property(id, wmName, utf8);
    // The older name property is read only when the UTF-8 one is absent; a title that is present
    // but empty stays empty.
    if (!title) title = connection.property(id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
    window.title = sanitizedText(title.value_or(""));
    auto pid = connection.property(id, wmPid, XCB_ATOM_CARDINAL, 1);
    if (pid && pid->size() >= 4) {
      std::uint32_t value = 0;
      std::memcpy(&value, pid->data(), 4);
      // WM_CLASS holds the instance then the class, each ending with a zero byte.
      std::string name;
      if (auto wmClass = connection.property(id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
        // For the bytes "xterm\0XTerm\0" split is 5, the rest is "XTerm\0", and cutting at its
        // zero leaves "XTerm". Without any zero byte the whole text is the name.
        const auto split = wmClass->find('\0');
        name = split == std::string::npos ? *wmClass : wmClass->substr(split + 1);
        if (const auto end = name.find('\0'); end != std::string::npos) name.resize(end);
      }
      window.owningApplication = RunningApplication{static_cast<pid_t>(value), sanitizedText(name)};
    }
    content.windows.push_back(std::move(window));
  }
  // A broken connection makes the requests above look like missing windows and properties, so it
  // is checked last, before a shortened list could pass for a full one.
  if (xcb_connection_has_error(connection.c)) return CaptureError::of(kCaptureConnectionInterrupted);
  return content;
}

void X11CaptureService::shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                         std::function<void(ContentResult)> completion) {
  // Round trips to the server: answered from a thread of their own, which
  // needs nothing of this object.
  std::lock_guard lock(readersMutex_);
  // Finished threads are joined on the next call, which keeps the list from growing with every
  // listing.
  std::erase_if(readers_, [](const std::unique_ptr<Reader>& reader) {
    if (!reader->done) return false;
    reader->thread.join();
    return true;
  });
  auto reader = std::make_unique<Reader>();
  // The flag is bound by reference into the heap-allocated Reader, whose address stays the same
  // when its pointer moves into the vector.
  reader->thread = std::thread([displayName = displayName_, excludingDesktopWindows, onScreenWindowsOnly,
                                completion = std::move(completion), &done = reader->done]() mutable {
    // A temporary service does the reading, so the thread uses a copy of the display name and not
    // `this`. readContent() takes the two flags in the opposite order from shareableContent();
    // both are bool, so a swap would compile unnoticed.
    completion(X11CaptureService(displayName).readContent(onScreenWindowsOnly, excludingDesktopWindows));
    done = true;
  });
  readers_.push_back(std::move(reader));
}

std::shared_ptr<CaptureStream> X11CaptureService::makeStream(const ContentFilter& filter,
                                                             const StreamConfiguration& configuration,
                                                             std::weak_ptr<StreamDelegate> delegate) {
  // Only the arguments are checked here, by throwing. No connection is opened before the start, so
  // a display or window that is gone is reported by setUp() through the start's completion.
  if (!filter.display && !filter.window) throw CaptureError::of(kCaptureStartRefused);
  if (configuration.width <= 0 || configuration.height <= 0) throw CaptureError::of(kCaptureConfigureWrongState);
  return std::make_shared<X11CaptureStream>(displayName_, filter, configuration, std::move(delegate), sound_);
}

}  // namespace pelorin::platform
