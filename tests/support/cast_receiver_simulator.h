#pragma once
// A Cast Streaming receiver for end-to-end tests, written from the wire
// formats alone (it shares no code with the sender): it answers an OFFER,
// receives RTP on a loopback UDP socket, reassembles and decrypts frames, and
// sends receiver reports, checkpoints, NACKs, individual acknowledgements,
// picture-loss indications and event logs on a script.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelorin::testing {

class CastReceiverSimulator {
 public:
  struct ReceivedFrame {
    int streamIndex = 0;         // 0 video, 1 audio (the OFFER's index)
    std::uint64_t frameId = 0;   // expanded from the 8 bits on the wire
    std::uint32_t rtpTimestamp = 0;
    bool keyFrame = false;
    std::optional<std::uint8_t> referencedFrameId;
    std::optional<std::uint16_t> playoutDelayMs;  // adaptive playout delay extension
    std::vector<std::uint8_t> payload;            // decrypted
  };

  struct PacketInfo {
    int streamIndex = 0;
    std::uint64_t frameId = 0;
    std::uint16_t packetId = 0;
    std::uint16_t maxPacketId = 0;
  };

  struct AnswerOptions {
    bool selectAudio = true;
    // The "constraints" member as JSON text, or empty for none.
    std::string constraintsJson;
    std::string displayJson;
    bool requestEventLogs = true;
    // An OFFER of a picture larger than 1920 × 1080 gets an error ANSWER, as
    // a TV without 4K gives.
    bool refuseAbove1080p = false;
  };

  // Binds 127.0.0.1 on a free port and starts the receive thread.
  CastReceiverSimulator();
  ~CastReceiverSimulator();
  CastReceiverSimulator(const CastReceiverSimulator&) = delete;
  CastReceiverSimulator& operator=(const CastReceiverSimulator&) = delete;

  std::uint16_t port() const { return port_; }

  // Reads an OFFER text (keys, masks, SSRCs, delays) and returns the ANSWER
  // text; receiver SSRCs are the sender's + 1. Empty when the OFFER is unusable.
  std::string answerOffer(const std::string& offerText, const AnswerOptions& options);
  std::string answerOffer(const std::string& offerText) { return answerOffer(offerText, AnswerOptions{}); }

  // Script. All may be called from any thread at any time.
  // Drop the first arrival of every packet for which `drop` returns true.
  void dropFirstArrival(std::function<bool(const PacketInfo&)> drop);
  // Send no RTCP at all (the receiver looks dead to the sender).
  void setSilent(bool silent);
  // Withhold acknowledgements (checkpoints stay where they are).
  void setAcknowledging(bool acknowledging);
  // The same for one stream only (the OFFER's index), e.g. a TV that plays
  // the picture but never takes the sound.
  void setAcknowledging(int streamIndex, bool acknowledging);
  // Played-out delay reported in event logs, ms (positive = early).
  void setPlayoutDelayDelta(int milliseconds);
  // The same for one stream only (the OFFER's index).
  void setPlayoutDelayDelta(int streamIndex, int milliseconds);
  // A bottleneck before the receiver: datagrams from the sender arrive no
  // faster than `bitsPerSecond` (0: at once), waiting in a queue; one that
  // would wait longer than `queueLimit` is lost. Feedback is not slowed.
  void setCapacity(std::int64_t bitsPerSecond, std::chrono::milliseconds queueLimit);
  // Sends one picture-loss indication for the video stream.
  void sendPictureLossIndication();

  // Takes time from `now` (a test's virtual clock) instead of the real
  // clock: arrival times, delays since sender reports, event-log times and
  // the cadence of regular feedback. Call before the ANSWER.
  void useClock(std::function<std::chrono::steady_clock::time_point()> now);
  // Returns once the receive thread has run a whole round after this call:
  // every datagram counted by datagramsReceived() before it is handled, and
  // the regular feedback due at the clock's time is sent.
  void runDue();
  // Waits (real time, bounded) until `count` datagrams have been read.
  bool waitForDatagrams(std::size_t count,
                        std::chrono::milliseconds realLimit = std::chrono::seconds(10)) const;

  // Observations.
  std::vector<ReceivedFrame> frames(int streamIndex) const;
  bool waitForFrames(int streamIndex, std::size_t count,
                     std::chrono::milliseconds realLimit = std::chrono::seconds(10)) const;
  std::size_t packetsReceived() const;
  std::size_t retransmittedPacketsReceived() const;  // arrivals of packets seen before or dropped
  std::size_t senderReportsReceived(int streamIndex) const;
  std::size_t nacksSent() const;
  std::size_t malformedDatagrams() const;
  std::size_t datagramsLostInQueue() const;
  std::size_t datagramsReceived() const;  // every datagram read, dropped or not
  std::size_t datagramsSent() const;      // every datagram that left for the sender

 private:
  struct StreamState;
  void run();
  std::chrono::steady_clock::time_point now() const;  // under mutex_
  // `arrival`: when the datagram reached the receiver, not when it was read.
  void handleDatagram(const std::uint8_t* data, std::size_t size, const void* from, unsigned fromLength,
                      std::chrono::steady_clock::time_point arrival);
  void sendFeedback(StreamState& stream, bool withNacks);  // under mutex_
  void sendDatagram(const std::vector<std::uint8_t>& datagram);  // under mutex_
  // Queues a datagram behind the bottleneck, or hands it on at once.
  void arrive(const std::uint8_t* data, std::size_t size, const void* from, unsigned fromLength,
              std::chrono::steady_clock::time_point arrival);  // under mutex_
  // Hands on the queued datagrams whose time has come; the wait until the next.
  std::optional<std::chrono::steady_clock::duration> deliverQueued();  // under mutex_

  int socket_ = -1;
  int wakeup_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<int, std::unique_ptr<StreamState>> streams_;  // by OFFER index
  std::vector<std::uint8_t> senderAddress_;              // sockaddr of the sender, once known
  std::function<bool(const PacketInfo&)> drop_;
  bool silent_ = false;
  bool acknowledging_ = true;
  std::map<int, bool> streamAcknowledging_;
  bool acknowledges(int streamIndex) const;  // under mutex_
  int playoutDelayDelta_ = 10;
  std::map<int, int> streamPlayoutDelayDelta_;
  std::size_t packets_ = 0;
  std::size_t retransmitted_ = 0;
  std::size_t nacks_ = 0;
  std::size_t malformed_ = 0;
  std::uint8_t feedbackCount_ = 0;
  struct Queued {
    std::chrono::steady_clock::time_point due;
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> from;
  };
  std::int64_t capacity_ = 0;  // bit/s, 0 for none
  std::chrono::milliseconds queueLimit_{0};
  std::chrono::steady_clock::time_point linkFree_{};
  std::deque<Queued> queue_;
  std::size_t lostInQueue_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::function<std::chrono::steady_clock::time_point()> clock_;  // empty: the real clock
  std::chrono::steady_clock::time_point nextFeedback_ = std::chrono::steady_clock::now();
  std::size_t datagramsReceived_ = 0;
  std::size_t datagramsSent_ = 0;
  std::uint64_t rounds_ = 0;  // receive-thread rounds completed
};

}  // namespace pelorin::testing
