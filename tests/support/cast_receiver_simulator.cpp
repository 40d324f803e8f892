/*
 * Plays the receiving end of a Cast mirroring session over loopback UDP, so that a test can drive
 * a sender and inspect what arrived. answerOffer() registers the offered streams and returns the
 * port; one receive thread then takes each datagram through arrive(), an optional simulated link
 * queue, and handleDatagram(), which reassembles and decrypts frames. sendFeedback() answers with
 * RTCP when an acknowledged frame completes and about every 33 ms. Test calls and the thread share
 * the stream states, settings and counters under mutex_, and changed_ wakes the waiting calls. RTP
 * for a stream that has not been offered yet counts as malformed, so the offer comes first.
 */
#include "support/cast_receiver_simulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <stdexcept>

namespace pelorin::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Integers go out in network byte order, high byte first: 0x1234 becomes 0x12, 0x34.
void put16(Bytes& out, std::uint16_t v) {
  out.push_back(v >> 8);
  out.push_back(v & 0xFF);
}
void put32(Bytes& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}
std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) { return std::uint32_t(get16(p)) << 16 | get16(p + 2); }

// Sets the 16-bit length word of the RTCP packet that starts at `start`.
void closePacket(Bytes& out, std::size_t start) {
  while ((out.size() - start) % 4) out.push_back(0);
  // RTCP counts 32-bit words minus one, which is why the padding comes first: a 32-byte receiver
  // report with one block stores 8 - 1 = 7.
  const std::size_t words = (out.size() - start) / 4 - 1;
  out[start + 2] = words >> 8;
  out[start + 3] = words & 0xFF;
}

// Turns 32 hex digits into 16 bytes, two digits at a time. A value that is not a string, has
// another length, or holds a pair that stoul throws on yields nothing, which makes answerOffer()
// give up on the offer.
std::optional<std::array<std::uint8_t, 16>> hexBlock(const Json::Value& value) {
  if (!value.isString() || value.asString().size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> block{};
  const std::string text = value.asString();
  for (int i = 0; i < 16; ++i) {
    try {
      block[i] = static_cast<std::uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
    } catch (...) {
      return std::nullopt;
    }
  }
  return block;
}

// AES-128-CTR over the whole frame, counter block = IV mask with the frame id
// XORed into bytes 8-11.
Bytes decrypt(const std::array<std::uint8_t, 16>& key, const std::array<std::uint8_t, 16>& mask,
              std::uint64_t frameId, const Bytes& data) {
  std::array<std::uint8_t, 16> nonce = mask;
  const auto id = static_cast<std::uint32_t>(frameId);
  // The low 32 bits of the id go in big-endian: frame 258 (0x0102) changes byte 10 by 0x01 and
  // byte 11 by 0x02. Bytes 12-15 keep the mask's value and count up from there, block by block.
  for (int i = 0; i < 4; ++i) nonce[8 + i] ^= static_cast<std::uint8_t>(id >> (24 - 8 * i));
  Bytes out(data.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int length = 0;
  // CTR mode XORs a key stream onto the data, so the encrypt calls also decrypt, and the output is
  // as long as the input with no final block to flush.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, out.data(), &length, data.data(), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// When the kernel took the datagram in. The receive thread may read it much
// later (held by the scheduler or by a caller on the mutex); that wait is the
// receiver's own and belongs in the delay it reports since a sender report,
// or the sender counts it as round trip.
Clock::time_point arrivalTime(msghdr& message) {
  // Taken before the control messages are searched, and returned as it is when the datagram
  // carries no kernel stamp.
  const auto read = Clock::now();
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{};
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    // The stamp is wall-clock time: only the wait since it carries over.
    const auto stamped = std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
    const auto waited = std::chrono::system_clock::now().time_since_epoch() - stamped;
    // Clamped at zero because the wall clock may be set back between stamp and read, which would
    // otherwise put the arrival in the future.
    return read - std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(waited), Clock::duration::zero());
  }
  return read;
}

}  // namespace

// What the receiver knows about one offered stream. Frame ids are held here at full width, while
// packets and feedback carry just the low 8 bits. It is touched with mutex_ held.
struct CastReceiverSimulator::StreamState {
  // A frame still missing packets. Keying the packets by id drops duplicates and puts late
  // arrivals in order; the entry is erased once the frame is complete.
  struct Partial {
    std::uint16_t maxPacketId = 0;
    std::map<std::uint16_t, Bytes> packets;
    bool keyFrame = false;
    std::optional<std::uint8_t> referencedFrameId;
    std::optional<std::uint16_t> playoutDelayMs;
    std::uint32_t rtpTimestamp = 0;
    Clock::time_point firstArrival;
  };
  // One entry for the RTCP event log, kept until sendFeedback() has written it out.
  struct Event {
    std::uint32_t rtpTimestamp;
    std::uint8_t type;
    std::uint32_t timeMs;
    std::int16_t delay;
  };

  int index = 0;
  std::uint32_t senderSsrc = 0;
  std::uint32_t receiverSsrc = 0;
  std::array<std::uint8_t, 16> key{};
  std::array<std::uint8_t, 16> mask{};
  std::uint16_t targetDelayMs = 0;
  bool eventLog = false;

  std::map<std::uint64_t, Partial> partial;
  std::set<std::uint64_t> complete;  // ids after the checkpoint
  // The last frame up to which everything has been acknowledged without a gap; -1 before the first
  // one.
  std::int64_t checkpoint = -1;
  // Highest frame id that a stored packet belonged to. It is the reference for expand() and the
  // upper bound of the search for losses.
  std::int64_t highest = -1;
  std::vector<ReceivedFrame> frames;
  std::vector<Event> events;
  // Each (frame, packet) pair that ever arrived, dropped ones included. It tells a first arrival
  // from a retransmission, so entries stay after their frame is complete.
  std::set<std::pair<std::uint64_t, std::uint16_t>> seenPackets;

  // Middle 32 bits of the NTP time in the last sender report, echoed in receiver reports; empty
  // until one arrives.
  std::optional<std::uint32_t> lastSrCompact;
  Clock::time_point lastSrArrival;
  std::size_t senderReports = 0;
  // Extended sequence number: the low 16 bits are the packet's own, the upper bits count
  // wraparounds.
  std::uint32_t highestSequence = 0;
  std::uint32_t firstSequence = 0;
  std::size_t rtpPackets = 0;

  // Restores a full frame id from its low 8 bits by picking the value nearest to the highest id so
  // far. With highest = 250, a 3 first gives 3, which is 247 behind, so it becomes 259. With
  // highest = 260, a 250 first gives 506, which is 246 ahead, so it becomes 250. Results below
  // zero become 0.
  std::uint64_t expand(std::uint8_t truncated) const {
    const std::int64_t reference = std::max<std::int64_t>(highest, 0);
    std::int64_t candidate = (reference & ~std::int64_t(0xFF)) | truncated;
    if (candidate - reference > 127) candidate -= 256;
    if (reference - candidate > 128) candidate += 256;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(candidate, 0));
  }
};

// Binds to loopback with port 0, so the kernel picks a free port and parallel tests do not
// collide; getsockname() reads back which one. Throws when no socket can be had.
CastReceiverSimulator::CastReceiverSimulator() {
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("receiver simulator: cannot bind UDP");
  }
  // Asks for 4 MiB so that a burst of packets can wait in the socket while the receive thread is
  // held up.
  int buffer = 4 << 20;
  setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  const int stamp = 1;
  // Makes the kernel attach the receive stamp that arrivalTime() looks for.
  setsockopt(socket_, SOL_SOCKET, SO_TIMESTAMPNS, &stamp, sizeof stamp);
  port_ = ntohs(address.sin_port);
  wakeup_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started last, because run() polls the socket and the eventfd at once.
  thread_ = std::thread([this] { run(); });
}

// The flag is set under the mutex and the eventfd ends a poll in progress, so the thread leaves
// promptly. The descriptors are closed after the join, since the thread uses them until then.
CastReceiverSimulator::~CastReceiverSimulator() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  std::uint64_t one = 1;
  (void)!write(wakeup_, &one, sizeof one);
  thread_.join();
  close(socket_);
  close(wakeup_);
}

// Builds the ANSWER to an OFFER and registers its streams, so packets are accepted from the moment
// it returns. An empty string means the text is not JSON, has no stream list, or a stream lacks a
// usable key, mask or SSRC.
std::string CastReceiverSimulator::answerOffer(const std::string& offerText, const AnswerOptions& options) {
  Json::Value offer;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (!reader->parse(offerText.data(), offerText.data() + offerText.size(), &offer, &errors)) return {};
  const Json::Value& streams = offer["offer"]["supportedStreams"];
  if (!streams.isArray()) return {};
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  // Checked before a stream is registered, so a refused offer leaves the existing streams as they
  // were.
  if (options.refuseAbove1080p) {
    for (const auto& stream : streams) {
      for (const auto& size : stream["resolutions"]) {
        // Compares pixel counts, not sides: 1080x1920 passes with 2,073,600, while 3840x2160 has
        // 8,294,400 and is refused.
        if (size["width"].asInt64() * size["height"].asInt64() <= 1920 * 1080) continue;
        Json::Value refusal(Json::objectValue);
        refusal["type"] = "ANSWER";
        refusal["seqNum"] = offer["seqNum"];
        refusal["result"] = "error";
        refusal["error"]["code"] = 1;
        refusal["error"]["description"] = "unsupported resolution";
        return Json::writeString(writer, refusal);
      }
    }
  }

  Json::Value answer(Json::objectValue);
  Json::Value indexes(Json::arrayValue), ssrcs(Json::arrayValue), logs(Json::arrayValue);
  // The receive thread walks streams_ each round, so the map may change only under the mutex.
  std::lock_guard lock(mutex_);
  for (const auto& stream : streams) {
    const bool audio = stream["type"] == "audio_source";
    if (audio && !options.selectAudio) continue;
    auto key = hexBlock(stream["aesKey"]);
    auto mask = hexBlock(stream["aesIvMask"]);
    if (!key || !mask || !stream["ssrc"].isUInt()) return {};
    auto state = std::make_unique<StreamState>();
    state->index = stream["index"].asInt();
    state->senderSsrc = stream["ssrc"].asUInt();
    // The receiver's SSRC is derived from the sender's, and the answer reports it in the same
    // order as the indexes.
    state->receiverSsrc = state->senderSsrc + 1;
    state->key = *key;
    state->mask = *mask;
    state->targetDelayMs = static_cast<std::uint16_t>(stream["targetDelay"].asUInt());
    state->eventLog = options.requestEventLogs && stream["receiverRtcpEventLog"].asBool();
    indexes.append(state->index);
    ssrcs.append(Json::UInt(state->receiverSsrc));
    if (state->eventLog) logs.append(state->index);
    // A later offer with the same index replaces the state, so its frames, checkpoint and counters
    // start afresh.
    streams_[state->index] = std::move(state);
  }
  answer["udpPort"] = port_;
  answer["sendIndexes"] = indexes;
  answer["ssrcs"] = ssrcs;
  if (options.requestEventLogs) answer["receiverRtcpEventLog"] = logs;
  // Copies optional JSON from the test into the answer; empty or unparsable text leaves the member
  // out.
  auto parseMember = [&](const std::string& text, const char* name) {
    Json::Value value;
    if (!text.empty() && reader->parse(text.data(), text.data() + text.size(), &value, &errors)) answer[name] = value;
  };
  parseMember(options.constraintsJson, "constraints");
  parseMember(options.displayJson, "display");

  Json::Value message(Json::objectValue);
  message["type"] = "ANSWER";
  message["seqNum"] = offer["seqNum"];
  message["result"] = "ok";
  message["answer"] = answer;
  return Json::writeString(writer, message);
}

// The predicate runs on the receive thread with mutex_ held, and is asked once per packet of a
// frame: a packet that comes again is let through.
void CastReceiverSimulator::dropFirstArrival(std::function<bool(const PacketInfo&)> drop) {
  std::lock_guard lock(mutex_);
  drop_ = std::move(drop);
}
void CastReceiverSimulator::setSilent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}
// Sets the default for all streams and forgets per-stream choices, so a call for one stream must
// come after this one to have effect.
void CastReceiverSimulator::setAcknowledging(bool acknowledging) {
  std::lock_guard lock(mutex_);
  acknowledging_ = acknowledging;
  streamAcknowledging_.clear();
}

void CastReceiverSimulator::setAcknowledging(int streamIndex, bool acknowledging) {
  std::lock_guard lock(mutex_);
  streamAcknowledging_[streamIndex] = acknowledging;
}

// The stream's own setting wins over the default. Callers hold mutex_.
bool CastReceiverSimulator::acknowledges(int streamIndex) const {
  auto found = streamAcknowledging_.find(streamIndex);
  return found == streamAcknowledging_.end() ? acknowledging_ : found->second;
}
void CastReceiverSimulator::setPlayoutDelayDelta(int milliseconds) {
  std::lock_guard lock(mutex_);
  playoutDelayDelta_ = milliseconds;
  streamPlayoutDelayDelta_.clear();
}

// Overrides the default for one stream until the form without an index is called again.
void CastReceiverSimulator::setPlayoutDelayDelta(int streamIndex, int milliseconds) {
  std::lock_guard lock(mutex_);
  streamPlayoutDelayDelta_[streamIndex] = milliseconds;
}

// Limits the simulated link; zero or less means unlimited. Datagrams already queued still leave in
// order at their due times.
void CastReceiverSimulator::setCapacity(std::int64_t bitsPerSecond, std::chrono::milliseconds queueLimit) {
  std::lock_guard lock(mutex_);
  capacity_ = std::max<std::int64_t>(bitsPerSecond, 0);
  queueLimit_ = queueLimit;
}

// Asks for a key frame on the stream with index 0, and does nothing if there is none. The packet
// is 12 bytes, three words, hence the length field of 2.
void CastReceiverSimulator::sendPictureLossIndication() {
  std::lock_guard lock(mutex_);
  auto video = streams_.find(0);
  if (video == streams_.end()) return;
  Bytes pli{0x81, 206, 0, 2};
  put32(pli, video->second->receiverSsrc);
  put32(pli, video->second->senderSsrc);
  sendDatagram(pli);
}

std::vector<CastReceiverSimulator::ReceivedFrame> CastReceiverSimulator::frames(int streamIndex) const {
  std::lock_guard lock(mutex_);
  auto found = streams_.find(streamIndex);
  return found == streams_.end() ? std::vector<ReceivedFrame>{} : found->second->frames;
}

// Counts completed frames whether or not they were acknowledged. Returns false when the limit
// passes; the limit runs in real time even after useClock().
bool CastReceiverSimulator::waitForFrames(int streamIndex, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    auto found = streams_.find(streamIndex);
    return found != streams_.end() && found->second->frames.size() >= count;
  });
}

std::size_t CastReceiverSimulator::packetsReceived() const {
  std::lock_guard lock(mutex_);
  return packets_;
}
std::size_t CastReceiverSimulator::retransmittedPacketsReceived() const {
  std::lock_guard lock(mutex_);
  return retransmitted_;
}
std::size_t CastReceiverSimulator::senderReportsReceived(int streamIndex) const {
  std::lock_guard lock(mutex_);
  auto found = streams_.find(streamIndex);
  return found == streams_.end() ? 0 : found->second->senderReports;
}
std::size_t CastReceiverSimulator::nacksSent() const {
  std::lock_guard lock(mutex_);
  return nacks_;
}
std::size_t CastReceiverSimulator::malformedDatagrams() const {
  std::lock_guard lock(mutex_);
  return malformed_;
}
std::size_t CastReceiverSimulator::datagramsLostInQueue() const {
  std::lock_guard lock(mutex_);
  return lostInQueue_;
}

// Start time and next feedback are reset with the clock, because comparing times from two
// different clocks would stall the feedback or release it at once. The function is called with
// mutex_ held, from the receive thread too.
void CastReceiverSimulator::useClock(std::function<Clock::time_point()> clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
  start_ = now();
  nextFeedback_ = start_;
}

Clock::time_point CastReceiverSimulator::now() const { return clock_ ? clock_() : Clock::now(); }

// Returns once the receive thread has done a whole round begun after the call, so a test that
// moved its clock sees the due work finished. With rounds_ at 7 it waits for 9. The eventfd
// hastens one round; poll's timeout of at most 10 ms brings the next.
void CastReceiverSimulator::runDue() {
  std::unique_lock lock(mutex_);
  // The round under way may have begun before this call: wait for the next.
  const std::uint64_t until = rounds_ + 2;
  std::uint64_t one = 1;
  (void)!write(wakeup_, &one, sizeof one);
  changed_.wait(lock, [&] { return rounds_ >= until || stopping_; });
}

bool CastReceiverSimulator::waitForDatagrams(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return datagramsReceived_ >= count; });
}

std::size_t CastReceiverSimulator::datagramsReceived() const {
  std::lock_guard lock(mutex_);
  return datagramsReceived_;
}
std::size_t CastReceiverSimulator::datagramsSent() const {
  std::lock_guard lock(mutex_);
  return datagramsSent_;
}

// Each round waits without the mutex, then holds it while it drains the socket, delivers what the
// link has let through, and sends feedback if due. Test calls thus see the state between rounds.
void CastReceiverSimulator::run() {
  std::array<std::uint8_t, 65536> buffer{};
  int waitMs = 10;
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wakeup_, POLLIN, 0}};
    poll(fds, 2, waitMs);
    // Reading resets the eventfd; left readable, it would make poll return at once in every later
    // round.
    if (fds[1].revents & POLLIN) {
      std::uint64_t wakeups = 0;
      (void)!read(wakeup_, &wakeups, sizeof wakeups);
    }
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    while (true) {
      sockaddr_storage from{};
      iovec data{buffer.data(), buffer.size()};
      alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof from;
      message.msg_iov = &data;
      message.msg_iovlen = 1;
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      const ssize_t n = recvmsg(socket_, &message, MSG_DONTWAIT);
      // The socket is empty, or the read failed; either way the round goes on.
      if (n < 0) break;
      ++datagramsReceived_;
      // With a test clock the kernel's stamp would belong to another time base, so the arrival is
      // the clock's present time.
      arrive(buffer.data(), static_cast<std::size_t>(n), &from, message.msg_namelen, clock_ ? now() : arrivalTime(message));
    }
    waitMs = 10;
    if (const auto next = deliverQueued()) {
      // Rounded up so that the thread does not wake just before the datagram is due, and kept
      // within 1 to 10 ms.
      waitMs = std::clamp(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next).count()), 1, 10);
    }
    // Regular feedback, with NACKs for what is still missing.
    if (now() >= nextFeedback_) {
      // Counted from now rather than from the missed time, so a late round is not followed by a
      // burst of reports.
      nextFeedback_ = now() + std::chrono::milliseconds(33);
      for (auto& [index, stream] : streams_) sendFeedback(*stream, true);
    }
    ++rounds_;
    changed_.notify_all();
  }
}

void CastReceiverSimulator::arrive(const std::uint8_t* data, std::size_t size, const void* from,
                                   unsigned fromLength, Clock::time_point arrival) {
  // Without a limit datagrams skip the queue, but only once it is empty; otherwise new ones would
  // overtake those still waiting.
  if (capacity_ <= 0 && queue_.empty()) {
    handleDatagram(data, size, from, fromLength, arrival);
    return;
  }
  const auto start = std::max(arrival, linkFree_);
  // The limit applies to the wait before transmission starts, like a full router buffer. A lost
  // datagram takes up no link time.
  if (start - arrival > queueLimit_) {
    ++lostInQueue_;
    return;
  }
  // 1250 bytes at 1,000,000 bit/s occupy the link for 10,000 µs, and the next datagram starts
  // after that.
  const auto transfer = std::chrono::microseconds(capacity_ > 0 ? std::int64_t(size) * 8 * 1000000 / capacity_ : 0);
  linkFree_ = start + transfer;
  const auto* address = static_cast<const std::uint8_t*>(from);
  // Data and address are copied because the receive buffer is reused for the next datagram.
  queue_.push_back({linkFree_, Bytes(data, data + size), Bytes(address, address + fromLength)});
}

// Handles what is due, with the due time as arrival, and returns how long until the next one, or
// nothing when the queue is empty.
std::optional<Clock::duration> CastReceiverSimulator::deliverQueued() {
  const auto current = now();
  while (!queue_.empty() && queue_.front().due <= current) {
    const Queued next = std::move(queue_.front());
    queue_.pop_front();
    handleDatagram(next.data.data(), next.data.size(), next.from.data(), static_cast<unsigned>(next.from.size()),
                   next.due);
  }
  if (queue_.empty()) return std::nullopt;
  return queue_.front().due - current;
}

void CastReceiverSimulator::handleDatagram(const std::uint8_t* data, std::size_t size, const void* from,
                                           unsigned fromLength, Clock::time_point arrival) {
  // Feedback goes to wherever the latest datagram came from, so it follows a sender that changes
  // port.
  senderAddress_.assign(static_cast<const std::uint8_t*>(from), static_cast<const std::uint8_t*>(from) + fromLength);
  if (size < 8 || (data[0] & 0xC0) != 0x80) {
    ++malformed_;
    return;
  }
  const std::uint8_t type = data[1];
  if (type >= 200 && type <= 207) {
    // RTCP from the sender: walk the compound for sender reports.
    for (std::size_t at = 0; at + 4 <= size;) {
      // The length field counts words minus one: 6 means 28 bytes, the least a sender report can
      // have.
      const std::size_t length = (get16(data + at + 2) + 1u) * 4;
      if (at + length > size) {
        ++malformed_;
        return;
      }
      if (data[at + 1] == 200 && length >= 28) {
        const std::uint32_t ssrc = get32(data + at + 4);
        for (auto& [index, stream] : streams_) {
          if (stream->senderSsrc != ssrc) continue;
          // Low 16 bits of the NTP seconds followed by the top 16 bits of the fraction, the form a
          // receiver report echoes.
          stream->lastSrCompact = (get32(data + at + 8) << 16) | (get32(data + at + 12) >> 16);
          stream->lastSrArrival = arrival;
          ++stream->senderReports;
        }
      }
      at += length;
    }
    return;
  }

  // RTP with the Cast payload header.
  if (size < 19 || data[0] != 0x80) {
    ++malformed_;
    return;
  }
  const std::uint32_t ssrc = get32(data + 8);
  StreamState* stream = nullptr;
  for (auto& [index, s] : streams_) {
    if (s->senderSsrc == ssrc) stream = s.get();
  }
  if (!stream) {
    ++malformed_;
    return;
  }
  const std::uint8_t castByte = data[12];
  const bool key = castByte & 0x80;
  const bool hasReference = castByte & 0x40;
  const int extensions = castByte & 0x3F;
  const std::uint64_t frameId = stream->expand(data[13]);
  const std::uint16_t packetId = get16(data + 14);
  const std::uint16_t maxPacketId = get16(data + 16);
  std::size_t at = 18;
  std::optional<std::uint8_t> reference;
  // Byte 18 exists because at least 19 bytes were required above.
  if (hasReference) reference = data[at++];
  std::optional<std::uint16_t> delay;
  for (int e = 0; e < extensions; ++e) {
    if (at + 2 > size) {
      ++malformed_;
      return;
    }
    const std::uint16_t header = get16(data + at);
    // An extension header holds a 6-bit type and a 10-bit size: 0x0402 is type 1 with 2 bytes, the
    // new playout delay.
    const std::size_t extensionSize = header & 0x3FF;
    if (at + 2 + extensionSize > size) {
      ++malformed_;
      return;
    }
    if ((header >> 10) == 1 && extensionSize == 2) delay = get16(data + at + 2);
    at += 2 + extensionSize;
  }
  if (packetId > maxPacketId) {
    ++malformed_;
    return;
  }
  // Counted before the drop predicate is asked, so packets it discards are included.
  ++packets_;
  ++stream->rtpPackets;
  const std::uint16_t sequence = get16(data + 2);
  if (stream->rtpPackets == 1) stream->firstSequence = stream->highestSequence = sequence;
  // The signed 16-bit difference survives wraparound: from 65535 to 2 it is 3, giving 65538. Older
  // packets give a negative value and leave the highest as it is.
  const auto delta = static_cast<std::int16_t>(sequence - static_cast<std::uint16_t>(stream->highestSequence));
  if (delta > 0) stream->highestSequence += delta;

  const bool seenBefore = !stream->seenPackets.insert({frameId, packetId}).second;
  if (seenBefore) {
    ++retransmitted_;
  } else if (drop_ && drop_(PacketInfo{stream->index, frameId, packetId, maxPacketId})) {
    // Lost on the way; the sender must send it again.
    stream->seenPackets.insert({frameId, packetId});
    return;
  }
  // Resent packets of acknowledged frames end here, so they cannot record the frame twice.
  if (static_cast<std::int64_t>(frameId) <= stream->checkpoint || stream->complete.count(frameId)) return;

  auto& partial = stream->partial[frameId];
  if (partial.packets.empty()) partial.firstArrival = now();
  partial.maxPacketId = maxPacketId;
  partial.keyFrame = key;
  partial.referencedFrameId = reference;
  if (delay) partial.playoutDelayMs = delay;
  partial.rtpTimestamp = get32(data + 4);
  partial.packets[packetId] = Bytes(data + at, data + size);
  stream->highest = std::max<std::int64_t>(stream->highest, frameId);
  // Ids run from 0 to maxPacketId, so a maximum of 2 means three distinct packets.
  if (partial.packets.size() != std::size_t(maxPacketId) + 1) return;

  // The frame is complete: decrypt, record, acknowledge.
  Bytes encrypted;
  for (auto& [id, bytes] : partial.packets) encrypted.insert(encrypted.end(), bytes.begin(), bytes.end());
  ReceivedFrame frame{stream->index, frameId, partial.rtpTimestamp, partial.keyFrame, partial.referencedFrameId,
                      partial.playoutDelayMs, decrypt(stream->key, stream->mask, frameId, encrypted)};
  // The new delay is also what the following feedback reports.
  if (frame.playoutDelayMs) stream->targetDelayMs = *frame.playoutDelayMs;
  // Copied out because the erase below ends the life of `partial`.
  const std::uint32_t rtpTimestamp = partial.rtpTimestamp;
  stream->frames.push_back(std::move(frame));
  stream->partial.erase(frameId);
  // The frame is recorded but not marked complete, so the checkpoint stays. If acknowledging is
  // turned on later, the frame is reported lost, and a resend records it again.
  if (!acknowledges(stream->index)) {
    changed_.notify_all();
    return;
  }
  stream->complete.insert(frameId);
  // Moves the checkpoint over every frame now in sequence: at 4 with 6 and 7 complete, the arrival
  // of 5 takes it to 7.
  while (stream->complete.count(stream->checkpoint + 1)) {
    stream->complete.erase(stream->checkpoint + 1);
    ++stream->checkpoint;
  }
  const auto sinceStart = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now() - start_).count());
  stream->events.push_back({rtpTimestamp, 11, sinceStart, 0});
  const auto streamDelay = streamPlayoutDelayDelta_.find(stream->index);
  const int playoutDelay = streamDelay == streamPlayoutDelayDelta_.end() ? playoutDelayDelta_ : streamDelay->second;
  stream->events.push_back({rtpTimestamp, 12, sinceStart, static_cast<std::int16_t>(playoutDelay)});
  // Acknowledged at once but without NACKs, as other packets may still be on their way; the
  // regular round asks for those.
  sendFeedback(*stream, false);
  changed_.notify_all();
}

// Sends one compound datagram: receiver report, reference time, Cast feedback and, if asked for,
// the event log. Nothing goes out before the stream's first RTP packet. While silent, events pile
// up for a later report.
void CastReceiverSimulator::sendFeedback(StreamState& stream, bool withNacks) {
  if (silent_ || senderAddress_.empty() || stream.rtpPackets == 0) return;
  Bytes out;

  // Receiver report with one report block about our stream.
  std::size_t start = out.size();
  out.insert(out.end(), {0x81, 201, 0, 0});
  put32(out, stream.receiverSsrc);
  put32(out, stream.senderSsrc);
  const std::int64_t expected = std::int64_t(stream.highestSequence - stream.firstSequence) + 1;
  // Retransmissions also count as packets received and can exceed the number expected, hence the
  // floor of zero.
  const std::int64_t lost = std::max<std::int64_t>(0, expected - std::int64_t(stream.rtpPackets));
  // The cap keeps the top byte, the fraction lost, at zero.
  put32(out, static_cast<std::uint32_t>(std::min<std::int64_t>(lost, 0x7FFFFF)));
  put32(out, stream.highestSequence);
  put32(out, 0);  // jitter
  if (stream.lastSrCompact) {
    put32(out, *stream.lastSrCompact);
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now() - stream.lastSrArrival);
    // Delay since the sender report in units of 1/65536 s: half a second gives 32768.
    put32(out, static_cast<std::uint32_t>(since.count() * 65536 / 1000000));
  } else {
    put32(out, 0);
    put32(out, 0);
  }
  closePacket(out, start);

  // Receiver reference time.
  start = out.size();
  out.insert(out.end(), {0x80, 207, 0, 0});
  put32(out, stream.receiverSsrc);
  out.insert(out.end(), {4, 0, 0, 2});
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now() - start_).count();
  // NTP time from a fixed base plus the time since start_, so it follows the test's clock. After
  // 1.5 s the seconds are up by 1 and the fraction is 2147483648.
  put32(out, static_cast<std::uint32_t>(3900000000u + elapsed / 1000000));
  put32(out, static_cast<std::uint32_t>((elapsed % 1000000) * 4294967296.0 / 1e6));
  closePacket(out, start);

  // Cast feedback: checkpoint, losses, individual acknowledgements.
  struct Loss {
    std::uint8_t frame;
    std::uint16_t packet;
    std::uint8_t bitmask;
  };
  std::vector<Loss> losses;
  if (withNacks && acknowledges(stream.index)) {
    // Stops short of the newest frame, which may still be arriving. The loss count has one byte,
    // hence at most 255 entries.
    for (std::int64_t id = stream.checkpoint + 1; id < stream.highest && losses.size() < 255; ++id) {
      if (stream.complete.count(id)) continue;
      auto partial = stream.partial.find(id);
      if (partial == stream.partial.end()) {
        // No packet of this frame is held, so a single entry with packet id 0xFFFF asks for the
        // whole frame.
        losses.push_back({static_cast<std::uint8_t>(id), 0xFFFF, 0});
        continue;
      }
      // The counter is wider than the packet id; with 16 bits it would wrap and never pass a
      // maximum of 65535.
      for (std::uint32_t p = 0; p <= partial->second.maxPacketId && losses.size() < 255; ++p) {
        if (!partial->second.packets.count(static_cast<std::uint16_t>(p))) {
          losses.push_back({static_cast<std::uint8_t>(id), static_cast<std::uint16_t>(p), 0});
        }
      }
    }
    // The newest frame's missing packets too, once it has had time to arrive.
    auto newest = stream.partial.find(stream.highest);
    if (newest != stream.partial.end() && now() - newest->second.firstArrival > std::chrono::milliseconds(30)) {
      for (std::uint32_t p = 0; p <= newest->second.maxPacketId && losses.size() < 255; ++p) {
        if (!newest->second.packets.count(static_cast<std::uint16_t>(p))) {
          losses.push_back({static_cast<std::uint8_t>(stream.highest), static_cast<std::uint16_t>(p), 0});
        }
      }
    }
  }
  nacks_ += losses.size();
  start = out.size();
  out.insert(out.end(), {0x8F, 206, 0, 0});
  put32(out, stream.receiverSsrc);
  put32(out, stream.senderSsrc);
  out.insert(out.end(), {'C', 'A', 'S', 'T'});
  // Before the first acknowledged frame, -1 goes out as 0xFF.
  out.push_back(static_cast<std::uint8_t>(stream.checkpoint));
  out.push_back(static_cast<std::uint8_t>(losses.size()));
  put16(out, stream.targetDelayMs);
  for (const auto& loss : losses) {
    out.push_back(loss.frame);
    put16(out, loss.packet);
    out.push_back(loss.bitmask);
  }
  Bytes acks;
  for (std::uint64_t id : stream.complete) {
    // Bit 0 stands for checkpoint + 2, since checkpoint + 1 is by definition missing. With the
    // checkpoint at 4 and frames 6 and 8 complete, bits 0 and 2 give 0x05. Frames beyond 256 bits
    // are left out.
    const std::uint64_t bit = id - static_cast<std::uint64_t>(stream.checkpoint + 2);
    if (bit >= 8 * 32) continue;
    if (acks.size() <= bit / 8) acks.resize(bit / 8 + 1, 0);
    acks[bit / 8] |= std::uint8_t(1u << (bit % 8));
  }
  while ((2 + acks.size()) % 4) acks.push_back(0);
  out.insert(out.end(), {'C', 'S', 'T', '2'});
  out.push_back(feedbackCount_++);
  out.push_back(static_cast<std::uint8_t>(acks.size()));
  out.insert(out.end(), acks.begin(), acks.end());
  closePacket(out, start);

  // Event log of the frames acknowledged since the last one.
  if (stream.eventLog && !stream.events.empty()) {
    start = out.size();
    out.insert(out.end(), {0x82, 204, 0, 0});
    put32(out, stream.receiverSsrc);
    out.insert(out.end(), {'C', 'A', 'S', 'T'});
    for (std::size_t i = 0; i < stream.events.size();) {
      std::size_t j = i;
      // Groups neighbouring events of one frame, at most 16; the header stores their number minus
      // one, so a pair is written as 1.
      while (j < stream.events.size() && stream.events[j].rtpTimestamp == stream.events[i].rtpTimestamp && j - i < 16) {
        ++j;
      }
      const std::uint32_t base = stream.events[i].timeMs & 0xFFFFFF;
      put32(out, stream.events[i].rtpTimestamp);
      put32(out, (std::uint32_t(j - i - 1) << 24) | base);
      for (std::size_t k = i; k < j; ++k) {
        put16(out, static_cast<std::uint16_t>(stream.events[k].delay));
        // The type takes the top 4 bits, leaving 12 for the offset from the group's first event,
        // which is capped at 4095 ms. Type 12 after 5 ms is written as 0xC005.
        const std::uint32_t delta = std::min<std::uint32_t>(stream.events[k].timeMs - stream.events[i].timeMs, 0xFFF);
        put16(out, static_cast<std::uint16_t>(stream.events[k].type << 12 | delta));
      }
      i = j;
    }
    closePacket(out, start);
    stream.events.clear();
  }
  sendDatagram(out);
}

// Called with mutex_ held. Only datagrams that the kernel accepted are counted.
void CastReceiverSimulator::sendDatagram(const std::vector<std::uint8_t>& datagram) {
  if (senderAddress_.empty()) return;
  if (sendto(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(senderAddress_.data()),
             static_cast<socklen_t>(senderAddress_.size())) >= 0) {
    ++datagramsSent_;
  }
}

}  // namespace pelorin::testing
