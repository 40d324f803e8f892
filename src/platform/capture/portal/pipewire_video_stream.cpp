/*
 * Receives a PipeWire video stream and hands its newest picture to a handler, with cursor and
 * state changes beside it. open() starts a loop thread and connects with a format offer; from then
 * on PipeWire drives the code through Impl's static callbacks. onParamChanged stores the agreed
 * format, onProcess keeps the newest filled buffer in `held`, and offer() passes it on or arms a
 * timer to try again. processMutex guards the format and the held buffer, while the resize state
 * belongs to the loop thread or whoever holds the loop lock. resize() offers one fixed size, and
 * onCheck repeats the offer a few times if the producer stays at another.
 */
#include "platform/capture/portal/pipewire_video_stream.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/param.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "base/log.h"

namespace pelorin::platform {
namespace {

void initialisePipeWire() {
  // Streams may be opened from several threads; the library is still initialised once.
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// The returned pod lies in the builder's storage, so that storage must still exist when the pod is
// handed to PipeWire.
const spa_pod* enumFormat(spa_pod_builder& builder, const PipeWireVideoStream::Request& request) {
  spa_pod_frame frame;
  spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  // The first value of an enum choice is its default, so BGRx appears twice: once as the default,
  // once as an alternative.
  spa_pod_builder_add(&builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                      SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA), 0);
  spa_rectangle preferred{static_cast<std::uint32_t>(request.width), static_cast<std::uint32_t>(request.height)};
  // A single value leaves the producer no other size to pick; the range lets it choose, with the
  // request as the preference.
  if (request.fixedSize) {
    spa_pod_builder_add(&builder, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&preferred), 0);
  } else {
    spa_rectangle smallest{1, 1}, largest{16384, 16384};
    spa_pod_builder_add(&builder, SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&preferred, &smallest, &largest),
                        0);
  }
  // A frame rate of 0/1 stands for a variable rate, so the real limit travels in maxFramerate. A
  // request of zero or fewer frames is raised to 1.
  spa_fraction any{0, 1}, none{0, 1}, most{1000, 1};
  spa_fraction wanted{static_cast<std::uint32_t>(std::max(1, request.maxFramesPerSecond)), 1};
  spa_pod_builder_add(&builder, SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&any, &none, &most),
                      SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&wanted, &none, &most), 0);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame));
}

// Part of a shared-memory file mapped for one read, unmapped when it goes.
class FileMapping {
 public:
  // mmap accepts page-aligned offsets only, so the mapping starts at the page below and remembers
  // the distance. With 4096-byte pages, offset 5000 and 100 bytes give start 4096, length 1004 and
  // skip 904. Nothing is returned when the mapping fails.
  static std::optional<FileMapping> of(int fd, std::int64_t offset, std::size_t bytes) {
    static const std::int64_t page = ::sysconf(_SC_PAGESIZE);
    const std::int64_t start = offset - offset % page;
    const std::size_t length = static_cast<std::size_t>(offset - start) + bytes;
    void* base = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
    if (base == MAP_FAILED) return std::nullopt;
    return FileMapping(base, length, static_cast<std::size_t>(offset - start));
  }
  // The source gives up its base, so the region is unmapped once, by the last owner.
  FileMapping(FileMapping&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)), length_(other.length_), skip_(other.skip_) {}
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  FileMapping& operator=(FileMapping&&) = delete;
  ~FileMapping() {
    if (base_) ::munmap(base_, length_);
  }
  const std::uint8_t* bytes() const { return static_cast<const std::uint8_t*>(base_) + skip_; }

 private:
  FileMapping(void* base, std::size_t length, std::size_t skip) : base_(base), length_(length), skip_(skip) {}
  void* base_;
  std::size_t length_;
  std::size_t skip_;
};

// `refused` is an error from pread and makes copyRows try a mapping. `ended` is a file too short
// for the rows, where a mapping would not help: touching pages past the file's end raises SIGBUS.
enum class Read { done, ended, refused };

// pread until `bytes` are in: a file shorter than that ends the read.
Read readFully(int fd, std::uint8_t* out, std::size_t bytes, std::int64_t offset) {
  while (bytes > 0) {
    // pread leaves the file position alone, which matters for a descriptor that shares its
    // position with another holder. A short read just moves on to the remaining bytes.
    const ssize_t got = ::pread(fd, out, bytes, static_cast<off_t>(offset));
    // Interrupted before any byte came: the same piece is read again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Read::refused;
    if (got == 0) return Read::ended;
    out += got;
    bytes -= static_cast<std::size_t>(got);
    offset += got;
  }
  return Read::done;
}

}  // namespace

// `out` must have room for (count - 1) × stride + width × 4 bytes: two rows of 100 pixels with
// stride 512 take 512 + 400 = 912. A range outside the picture, or an empty one, is refused before
// anything is copied.
bool PipeWireFrame::copyRows(int first, int count, std::uint8_t* out) const {
  if (first < 0 || count <= 0 || first + count > height) return false;
  // The rows and what lies between them, in one piece.
  const std::size_t bytes = static_cast<std::size_t>(count - 1) * static_cast<std::size_t>(stride) +
                            static_cast<std::size_t>(width) * 4;
  const std::int64_t from = std::int64_t{first} * stride;
  if (pixels) {
    std::memcpy(out, pixels + from, bytes);
    return true;
  }
  if (fd < 0) return false;
  const Read read = readFully(fd, out, bytes, offset + from);
  // Only a refused read goes on to the mapping; a complete or a short one settles the result here.
  if (read != Read::refused) return read == Read::done;
  // A file that cannot be read, only mapped: the slow way.
  const auto mapping = FileMapping::of(fd, offset + from, bytes);
  if (!mapping) return false;
  std::memcpy(out, mapping->bytes(), bytes);
  return true;
}

// Holds the PipeWire objects and everything the callbacks share. The callbacks get its address as
// `data`, so it must stay at one place in memory from open() until the destructor has stopped
// them.
struct PipeWireVideoStream::Impl {
  Request request;
  Handlers handlers;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  // PipeWire links these hooks into its own listener lists, so they must live as long as the core
  // and the stream.
  spa_hook coreListener{};
  spa_hook streamListener{};
  spa_source* retryTimer = nullptr;
  // A size asked of the producer and not agreed yet, and how often it was
  // asked again (loop thread).
  std::optional<spa_rectangle> wanted;
  int askedAgain = 0;
  // Armed in onStateChanged when streaming resumes without the wanted size; fires onCheck once.
  spa_source* checkTimer = nullptr;
  spa_video_info_raw format{};
  // True only for a non-empty BGRx or BGRA format; until then offer() returns buffers unread.
  bool haveFormat = false;
  pw_buffer* held = nullptr;  // a picture not yet taken
  // PipeWire may call process on its data thread as well as on our loop's:
  // the format, the held picture and the cursor are read under this lock.
  std::mutex processMutex;
  // The format's size (width above height) for other threads; 0: none.
  std::atomic<std::uint64_t> negotiated{0};
  std::uint32_t lastCursorId = 0;
  // The last cursor passed on, kept to filter out repeats.
  std::optional<CursorMetadata> lastCursor;
  // Apart from processMutex, which is held while the frame handler runs, so counts() need not wait
  // for a handler.
  mutable std::mutex countsMutex;
  Counts counts;

  // Also cleans up after an open() that failed halfway, hence the null checks. The loop stops
  // first so its thread runs no more callbacks, then each object goes before the one it was made
  // from: stream, core, context, loop.
  ~Impl() {
    if (loop) pw_thread_loop_stop(loop);
    if (stream) {
      // The data thread may still be in process until the stream goes.
      pw_buffer* last = nullptr;
      {
        // The lock ends before the stream is destroyed: that can call onRemoveBuffer, which takes
        // the same non-recursive mutex and would deadlock.
        std::lock_guard lock(processMutex);
        last = std::exchange(held, nullptr);
      }
      if (last) pw_stream_queue_buffer(stream, last);
      pw_stream_destroy(stream);
    }
    if (core) pw_core_disconnect(core);
    if (context) pw_context_destroy(context);
    if (loop) pw_thread_loop_destroy(loop);
    if (request.fd >= 0) ::close(request.fd);
  }

  // The pointer to member picks the counter, so one locked method serves them all.
  void count(std::uint64_t Counts::*which) {
    std::lock_guard lock(countsMutex);
    ++(counts.*which);
  }

  void setState(State state) {
    if (handlers.state) handlers.state(state);
  }

  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto& self = *static_cast<Impl*>(data);
    // A renegotiation that ends without the size asked for (PipeWire busy
    // with the stream when it was asked) leaves the producer at the old
    // size: once it has had the time to send the new format, the size is
    // asked again.
    if (state == PW_STREAM_STATE_STREAMING && self.wanted && !self.agreed()) {
      // One shot after 250,000,000 ns, a quarter of a second; onCheck then looks again before
      // asking.
      timespec soon{0, 250'000'000};
      pw_loop_update_timer(pw_thread_loop_get_loop(self.loop), self.checkTimer, &soon, nullptr, false);
    }
    switch (state) {
      case PW_STREAM_STATE_ERROR:
      case PW_STREAM_STATE_UNCONNECTED: self.setState(State::failed); break;
      case PW_STREAM_STATE_PAUSED: self.setState(State::paused); break;
      case PW_STREAM_STATE_STREAMING: self.setState(State::streaming); break;
      case PW_STREAM_STATE_CONNECTING: self.setState(State::connecting); break;
    }
  }

  static void onCoreError(void* data, std::uint32_t id, int, int, const char*) {
    // Errors on other objects are ignored here; one on the core concerns the connection itself.
    if (id == PW_ID_CORE) static_cast<Impl*>(data)->setState(State::failed);
  }

  static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto& self = *static_cast<Impl*>(data);
    // A null param means the format was cleared: the last format and negotiated size stay until a
    // new one arrives.
    if (!param || id != SPA_PARAM_Format) return;
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
      return;
    }
    spa_video_info_raw format{};
    if (spa_format_video_raw_parse(param, &format) < 0) return;
    {
      // The format and its flag change together, so offer() on another thread cannot measure a
      // buffer with half of a new format.
      std::lock_guard lock(self.processMutex);
      self.format = format;
      self.haveFormat = format.size.width > 0 && format.size.height > 0 &&
                        (format.format == SPA_VIDEO_FORMAT_BGRx || format.format == SPA_VIDEO_FORMAT_BGRA);
    }
    // Both sides share one atomic word, 1920 × 1080 being 1920 << 32 | 1080, so a reader never
    // pairs an old width with a new height.
    self.negotiated = std::uint64_t{format.size.width} << 32 | format.size.height;
    // Once met, the request is forgotten: a later change of size by the producer is accepted and
    // not fought.
    if (self.agreed()) self.wanted.reset();
    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[4];
    // Shared memory only: a DMA-BUF would need a GPU to read.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    params[1] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                   SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    // The range must reach the largest pointer a compositor draws (384 × 384
    // at the biggest accessibility size), or it sends no cursor at all.
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(static_cast<int>(cursorMetadataSize(64)), static_cast<int>(cursorMetadataSize(1)),
                                 static_cast<int>(cursorMetadataSize(kMaxCursorSide)))));
    // A window's stream comes in buffers of the whole output's size, the
    // window in one corner: the crop says where.
    params[3] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                   SPA_POD_Id(SPA_META_VideoCrop), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
    pw_stream_update_params(self.stream, params, 4);
  }

  // Called with processMutex held. A malformed region is dropped like a repeat, leaving lastCursor
  // as it was. A move without an image is passed on without one, so the handler has to keep the
  // last image itself.
  void readCursor(spa_buffer* buffer) {
    spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_Cursor);
    if (!meta || !handlers.cursor) return;
    auto cursor = parseCursorMetadata(meta->data, meta->size);
    if (!cursor || cursor == lastCursor) return;
    lastCursor = cursor;
    handlers.cursor(*cursor);
  }

  // Looks at the first data block only, the one offer() reads, so offer() can rely on its chunk
  // being there.
  static bool hasPicture(const spa_buffer* buffer) {
    if (buffer->n_datas < 1) return false;
    const spa_data& data = buffer->datas[0];
    return data.chunk && data.chunk->size > 0 && (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0;
  }

  static void onProcess(void* data) {
    auto& self = *static_cast<Impl*>(data);
    std::lock_guard lock(self.processMutex);
    // Only the newest picture matters; older ones go straight back.
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(self.stream)) {
      // The cursor is read before the buffer is queued back, since the producer may overwrite it
      // from then on.
      self.readCursor(buffer->buffer);
      if (!hasPicture(buffer->buffer)) {
        self.count(&Counts::empty);
        pw_stream_queue_buffer(self.stream, buffer);
        continue;
      }
      // If A, B and C are waiting, A goes back when B arrives and B when C does, so C stays held.
      if (self.held) pw_stream_queue_buffer(self.stream, self.held);
      self.held = buffer;
    }
    // When only empty buffers came, this offers a picture kept from an earlier call again, ahead
    // of its retry timer.
    self.offer();
  }

  // A new format (a resized monitor) frees the old buffers: a held one
  // goes with them.
  static void onRemoveBuffer(void* data, pw_buffer* buffer) {
    auto& self = *static_cast<Impl*>(data);
    std::lock_guard lock(self.processMutex);
    // The buffer is forgotten and not queued, as it no longer belongs to the stream; a retry timer
    // still running then finds nothing to offer.
    if (self.held == buffer) self.held = nullptr;
  }

  // Without a wanted size there is nothing to wait for, which counts as agreed.
  bool agreed() const {
    return !wanted || negotiated.load() == (std::uint64_t{wanted->width} << 32 | wanted->height);
  }

  // Offers only the wanted size: the producer renegotiates to it.
  bool askWanted() {
    // `wanted` must be set, and the caller must hold the loop lock or run on the loop thread.
    // Writing the size into `request` with fixedSize makes enumFormat offer that size alone.
    request.width = static_cast<int>(wanted->width);
    request.height = static_cast<int>(wanted->height);
    request.fixedSize = true;
    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[1] = {enumFormat(builder, request)};
    // Success means the offer was accepted for sending; the agreement itself shows later in
    // onParamChanged.
    return pw_stream_update_params(stream, params, 1) >= 0;
  }

  // Ends the repeats for a producer that never takes the size; resize() starts the count anew.
  static constexpr int kMostAskedAgain = 5;

  static void onCheck(void* data, std::uint64_t) {
    auto& self = *static_cast<Impl*>(data);
    // The new format may have come while the timer ran, so agreement is tested again here.
    if (self.agreed() || self.askedAgain >= kMostAskedAgain) return;
    ++self.askedAgain;
    base::log("capture: the stream kept its old size; its new size is asked again");
    self.askWanted();
  }

  static void onRetry(void* data, std::uint64_t) {
    auto& self = *static_cast<Impl*>(data);
    // offer() expects this lock from its caller, here as in onProcess.
    std::lock_guard lock(self.processMutex);
    self.offer();
  }

  // Narrows the frame to the buffer's crop region, when it has a sound one.
  static void crop(PipeWireFrame& frame, spa_buffer* buffer) {
    const auto* region =
        static_cast<const spa_meta_region*>(spa_buffer_find_meta_data(buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
    if (!region || !spa_meta_region_is_valid(region)) return;
    const std::int64_t x = region->region.position.x, y = region->region.position.y;
    const std::int64_t width = region->region.size.width, height = region->region.size.height;
    // The sums are 64-bit, so large 32-bit positions and sizes cannot wrap past the test. A region
    // that leaves the frame is ignored and the whole picture is used.
    if (x < 0 || y < 0 || x + width > frame.width || y + height > frame.height) return;
    // The stride stays that of the full buffer. With stride 7680, a window at x 10, y 2 begins 2 ×
    // 7680 + 40 = 15,400 bytes in.
    const std::int64_t skip = y * frame.stride + x * 4;
    if (frame.pixels) frame.pixels += skip;
    frame.offset += skip;
    frame.width = static_cast<int>(width);
    frame.height = static_cast<int>(height);
  }

  // Hands the held picture over; keeps it for a retry when it is refused.
  void offer() {
    if (!held) return;
    std::int64_t retryAfter = 0;
    const spa_data& data = held->buffer->datas[0];
    // Stays true for a picture that cannot be read, so its buffer returns to the pool and is not
    // offered again.
    bool done = true;
    // Shared-memory buffers are read from their file, not mapped: kept
    // mapped, every buffer of the pool would stay in our resident memory.
    const std::uint8_t* pixels = static_cast<const std::uint8_t*>(data.data);
    const bool inFile = !pixels && data.type == SPA_DATA_MemFd && data.fd >= 0;
    if (!haveFormat) {
      // Nothing to read it with.
    } else if (data.type == SPA_DATA_DmaBuf || (!pixels && !inFile)) {
      count(&Counts::refusedDmaBuf);
    } else {
      // The chunk's offset is taken modulo the block's size; the 1 avoids a division by zero for
      // an empty block.
      const std::uint32_t offset = data.chunk->offset % std::max<std::uint32_t>(1, data.maxsize);
      // Without a stride the rows are taken as packed: 1920 pixels give 7680 bytes.
      const std::int64_t stride = data.chunk->stride > 0 ? data.chunk->stride : std::int64_t{format.size.width} * 4;
      // haveFormat guarantees a height of at least 1, so the subtraction cannot wrap. For 1920 ×
      // 1080 with stride 7680 this is 1079 × 7680 + 7680 = 8,294,400 bytes.
      const std::uint64_t needed = (format.size.height - 1) * static_cast<std::uint64_t>(stride) + format.size.width * 4ull;
      if (stride < std::int64_t{format.size.width} * 4 || offset + needed > data.maxsize) {
        count(&Counts::empty);  // a buffer smaller than its format says
      } else {
        PipeWireFrame frame;
        frame.width = static_cast<int>(format.size.width);
        frame.height = static_cast<int>(format.size.height);
        frame.stride = stride;
        if (pixels) {
          frame.pixels = pixels + offset;
        } else {
          frame.fd = static_cast<int>(data.fd);
          // mapoffset is where the block begins in its file, and the chunk's offset counts from
          // there.
          frame.offset = static_cast<std::int64_t>(data.mapoffset) + offset;
        }
        crop(frame, held->buffer);
        // Without a frame handler the picture counts as taken, or the buffer would be held and
        // retried for nothing.
        done = !handlers.frame || handlers.frame(frame, retryAfter);
        if (done) count(&Counts::pictures);
        if (inFile && done) count(&Counts::fromFile);
      }
    }
    if (done) {
      // From here the producer may paint over the pixels, so the handler must have finished
      // reading them.
      pw_stream_queue_buffer(stream, held);
      held = nullptr;
      return;
    }
    // timespec wants the nanoseconds below one second: 1,500,000,000 becomes 1 s and 500,000,000
    // ns.
    timespec wait{static_cast<time_t>(retryAfter / 1'000'000'000), static_cast<long>(retryAfter % 1'000'000'000)};
    // A zero time would disarm the timer and leave the picture waiting for the next buffer, so it
    // becomes 1 ms.
    if (wait.tv_sec == 0 && wait.tv_nsec == 0) wait.tv_nsec = 1'000'000;
    pw_loop_update_timer(pw_thread_loop_get_loop(loop), retryTimer, &wait, nullptr, false);
  }
};


// A failure at any step returns null, and Impl's destructor releases whatever was made by then.
// Handlers can run before this returns, as soon as the loop is unlocked.
std::unique_ptr<PipeWireVideoStream> PipeWireVideoStream::open(const Request& request, Handlers handlers,
                                                               std::string& whyNot) {
  // PipeWire keeps a pointer to this table, so it is static and outlives each stream; events left
  // null are not delivered.
  static const pw_stream_events kStreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = Impl::onStateChanged;
    events.param_changed = Impl::onParamChanged;
    events.process = Impl::onProcess;
    events.remove_buffer = Impl::onRemoveBuffer;
    return events;
  }();
  static const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = Impl::onCoreError;
    return events;
  }();
  initialisePipeWire();
  auto impl = std::make_unique<Impl>();
  impl->request = request;
  impl->handlers = std::move(handlers);
  impl->loop = pw_thread_loop_new("pelorin-pipewire", nullptr);
  if (!impl->loop) {
    whyNot = "no PipeWire loop";
    return nullptr;
  }
  impl->context = pw_context_new(pw_thread_loop_get_loop(impl->loop), nullptr, 0);
  // The loop thread runs from here on, so later calls on its objects need the loop lock.
  if (!impl->context || pw_thread_loop_start(impl->loop) < 0) {
    whyNot = "no PipeWire context";
    return nullptr;
  }
  pw_thread_loop_lock(impl->loop);
  // The connection is the portal's: its descriptor passes to PipeWire.
  impl->core = pw_context_connect_fd(impl->context, impl->request.fd, nullptr, 0);
  // PipeWire now closes the descriptor; -1 keeps ~Impl from closing it a second time.
  if (impl->core) impl->request.fd = -1;
  bool ok = impl->core != nullptr;
  if (ok) {
    pw_core_add_listener(impl->core, &impl->coreListener, &kCoreEvents, impl.get());
    impl->stream = pw_stream_new(impl->core, "orvanta-capture",
                                 pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                   PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    ok = impl->stream != nullptr;
  }
  if (ok) {
    // The listener and both timers come before the connection, so the first callbacks find them in
    // place.
    pw_stream_add_listener(impl->stream, &impl->streamListener, &kStreamEvents, impl.get());
    impl->retryTimer = pw_loop_add_timer(pw_thread_loop_get_loop(impl->loop), Impl::onRetry, impl.get());
    impl->checkTimer = pw_loop_add_timer(pw_thread_loop_get_loop(impl->loop), Impl::onCheck, impl.get());
    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[1] = {enumFormat(builder, impl->request)};
    // No flag asks PipeWire to map the buffers, so memfd blocks arrive without a pointer and
    // offer() takes the file path.
    ok = pw_stream_connect(impl->stream, PW_DIRECTION_INPUT, impl->request.node,
                           PW_STREAM_FLAG_AUTOCONNECT, params,
                           1) >= 0;
  }
  pw_thread_loop_unlock(impl->loop);
  // Tested after the unlock because returning destroys Impl, which stops the loop, and that must
  // not be done with the loop lock held.
  if (!ok) {
    whyNot = std::string("PipeWire refused the stream (") + std::strerror(errno) + ")";
    return nullptr;
  }
  return std::unique_ptr<PipeWireVideoStream>(new PipeWireVideoStream(std::move(impl)));
}

PipeWireVideoStream::PipeWireVideoStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is complete; unique_ptr could not delete it from the header.
PipeWireVideoStream::~PipeWireVideoStream() = default;

// True means the offer went out, not that the size is in force: negotiatedSize() shows the old one
// until the producer agrees.
bool PipeWireVideoStream::resize(int width, int height) {
  if (width <= 0 || height <= 0) return false;
  // `wanted` and askedAgain are also used by loop callbacks, so they change under the loop lock.
  pw_thread_loop_lock(impl_->loop);
  impl_->wanted = spa_rectangle{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  impl_->askedAgain = 0;
  const bool ok = impl_->askWanted();
  pw_thread_loop_unlock(impl_->loop);
  return ok;
}

std::optional<std::pair<int, int>> PipeWireVideoStream::negotiatedSize() const {
  const std::uint64_t size = impl_->negotiated.load();
  if (size == 0) return std::nullopt;
  // Undoes the packing: the width from the upper 32 bits, the height from the lower.
  return std::pair{static_cast<int>(size >> 32), static_cast<int>(size & 0xffffffffu)};
}

PipeWireVideoStream::Counts PipeWireVideoStream::counts() const {
  // The whole set is copied under the lock, so no counter is read while count() raises it.
  std::lock_guard lock(impl_->countsMutex);
  return impl_->counts;
}

}  // namespace pelorin::platform
