// One compound RTCP datagram from the receiver, parsed against the newest
// frame id the sender has enqueued (from the input: −1 before any frame, up
// to 2^40). The client checks what the parser promises its callers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "sender/native/streaming/compound_rtcp_parser.h"

namespace {

using namespace pelo::streaming;
using namespace pelo::streaming::cast;

constexpr Ssrc kSender = 73412;  // as in the unit tests and the seeds
constexpr Ssrc kReceiver = 73413;

class CheckingClient final : public CompoundRtcpParser::Client {
 public:
  explicit CheckingClient(FrameId newest) : newest_(newest) {}
  int calls = 0;

  void OnReceiverReferenceTimeAdvanced(Clock::time_point) override { ++calls; }
  void OnReceiverReport(const RtcpReportBlock& report) override {
    ++calls;
    if (report.ssrc != kSender) __builtin_trap();  // only blocks about our stream
  }
  void OnCastReceiverFrameLogMessages(std::vector<RtcpReceiverFrameLogMessage>) override { ++calls; }
  void OnReceiverIndicatesPictureLoss() override { ++calls; }
  void OnReceiverCheckpoint(FrameId frame_id, std::chrono::milliseconds delay) override {
    ++calls;
    if (frame_id > newest_ || delay.count() < 0) __builtin_trap();
  }
  void OnReceiverHasFrames(std::vector<FrameId> acks) override {
    ++calls;
    // Acknowledgements may name frames not sent yet: the frame sender ignores those.
    if (acks.empty() || !std::is_sorted(acks.begin(), acks.end())) __builtin_trap();
  }
  void OnReceiverIsMissingPackets(std::vector<PacketNack> nacks) override {
    ++calls;
    if (nacks.empty() || nacks.back().frame_id > newest_) __builtin_trap();
    for (std::size_t i = 1; i < nacks.size(); ++i) {
      if (!(nacks[i - 1] < nacks[i])) __builtin_trap();  // sorted, no duplicates
      // A whole-frame entry stands alone for its frame.
      if (nacks[i - 1].frame_id == nacks[i].frame_id &&
          (nacks[i].packet_id == kAllPacketsLost || nacks[i - 1].packet_id == kAllPacketsLost)) {
        __builtin_trap();
      }
    }
  }

 private:
  FrameId newest_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelorin::fuzzing::FuzzInput input(data, size);
  const FrameId newest = static_cast<FrameId>(input.number(5)) - 1;
  auto datagram = input.rest();
  RtcpSession session(kSender, kReceiver, Clock::time_point(std::chrono::seconds(1000)));
  CheckingClient client(newest);
  CompoundRtcpParser parser(session, client);
  const bool parsed = parser.Parse(datagram, newest);
  // A refused datagram reaches the client not at all.
  if (!parsed && client.calls != 0) __builtin_trap();
  return 0;
}
