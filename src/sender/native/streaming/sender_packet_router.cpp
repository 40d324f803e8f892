#include "sender/native/streaming/sender_packet_router.h"

#include <algorithm>

#include "sender/native/streaming/logging.h"

namespace pelo::streaming::cast {
namespace {

int PacketsPerBurst(int max_burst_bitrate, int max_packet_size) {
  const double bits_per_burst =
      static_cast<double>(max_burst_bitrate) *
      std::chrono::duration<double>(SenderPacketRouter::kBurstInterval).count();
  return std::max(1, static_cast<int>(bits_per_burst / (max_packet_size * 8.0)));
}

}  // namespace

SenderPacketRouter::SenderPacketRouter(Environment& environment, int max_burst_bitrate)
    : environment_(environment),
      max_packet_size_(environment.GetMaxPacketSize()),
      max_burst_bitrate_(max_burst_bitrate),
      max_packets_per_burst_(PacketsPerBurst(max_burst_bitrate, max_packet_size_)),
      bandwidth_estimator_(max_packets_per_burst_, kBurstInterval, environment.now()),
      packet_buffer_(max_packet_size_),
      alarm_(environment.now_function(), environment.task_runner()) {
  environment_.ConsumeIncomingPackets(this);
}

SenderPacketRouter::~SenderPacketRouter() { environment_.DropIncomingPackets(); }

SenderPacketRouter::Entry* SenderPacketRouter::FindEntry(Ssrc receiver_ssrc) {
  for (Entry& entry : senders_) {
    if (entry.receiver_ssrc == receiver_ssrc) return &entry;
  }
  return nullptr;
}

void SenderPacketRouter::OnSenderCreated(Ssrc receiver_ssrc, Sender* sender) {
  PELO_CHECK(sender != nullptr);
  if (Entry* entry = FindEntry(receiver_ssrc)) {
    *entry = Entry{receiver_ssrc, sender, kNever, kNever};
    return;
  }
  senders_.push_back(Entry{receiver_ssrc, sender, kNever, kNever});
}

void SenderPacketRouter::OnSenderDestroyed(Ssrc receiver_ssrc, const Sender* sender) {
  const Entry* entry = FindEntry(receiver_ssrc);
  if (entry && entry->sender == sender) OnSenderDestroyed(receiver_ssrc);
}

void SenderPacketRouter::OnSenderDestroyed(Ssrc receiver_ssrc) {
  std::erase_if(senders_, [&](const Entry& e) { return e.receiver_ssrc == receiver_ssrc; });
  ScheduleNextBurst();
}

void SenderPacketRouter::RequestRtcpSend(Ssrc receiver_ssrc) {
  if (Entry* entry = FindEntry(receiver_ssrc)) {
    entry->next_rtcp_send_time = environment_.now();
    ScheduleNextBurst();
  }
}

void SenderPacketRouter::RequestRtpSend(Ssrc receiver_ssrc) {
  if (Entry* entry = FindEntry(receiver_ssrc)) {
    entry->next_rtp_send_time = environment_.now();
    ScheduleNextBurst();
  }
}

void SenderPacketRouter::OnReceivedPacket(const IPEndpoint&, Clock::time_point arrival_time,
                                          std::vector<std::uint8_t> packet) {
  // Only RTCP comes back; it names the receiver SSRC that sent it.
  if (!IsRtcpPacket(packet)) return;
  if (Entry* entry = FindEntry(ReadBigEndian32(&packet[4]))) {
    entry->sender->OnReceivedRtcpPacket(arrival_time, packet);
  }
}

void SenderPacketRouter::ScheduleNextBurst() {
  if (in_burst_) return;  // the burst schedules the next one when it ends
  const Clock::time_point now = environment_.now();
  Clock::time_point wake = kNever;
  bool rtp_due = false;
  for (const Entry& entry : senders_) {
    wake = std::min(wake, entry.next_rtcp_send_time);
    if (entry.next_rtp_send_time <= now) rtp_due = true;
    wake = std::min(wake, entry.next_rtp_send_time);
  }
  if (rtp_due && packets_in_burst_ >= max_packets_per_burst_ &&
      burst_start_ + kBurstInterval > now) {
    // This interval's budget is spent; RTCP that is due may not wait for it.
    Clock::time_point rtcp_wake = kNever;
    for (const Entry& entry : senders_) rtcp_wake = std::min(rtcp_wake, entry.next_rtcp_send_time);
    wake = std::min(rtcp_wake, burst_start_ + kBurstInterval);
  }
  if (wake == kNever) return;
  wake = std::max(wake, now);
  if (alarm_.is_scheduled() && alarm_.due_time() <= wake) return;  // an earlier one is set
  alarm_.Schedule([this] { SendBurst(); }, wake);
}

void SenderPacketRouter::SendBurst() {
  const Clock::time_point now = environment_.now();
  in_burst_ = true;
  if (now >= burst_start_ + kBurstInterval) {
    burst_start_ = now;
    packets_in_burst_ = 0;
  }

  // Sender reports first: receivers need one before the media it describes.
  for (Entry& entry : senders_) {
    if (entry.next_rtcp_send_time > now) continue;
    const ByteBuffer packet = entry.sender->GetRtcpPacketForImmediateSend(now, packet_buffer_);
    if (!packet.empty()) environment_.SendPacket(packet);
    entry.next_rtcp_send_time = now + kRtcpReportInterval;
  }

  // RTP, one packet per stream in turn, within this interval's budget.
  const int sent_before = packets_in_burst_;
  bool any_left = !senders_.empty();
  while (any_left && packets_in_burst_ < max_packets_per_burst_) {
    any_left = false;
    for (std::size_t i = 0; i < senders_.size() && packets_in_burst_ < max_packets_per_burst_; ++i) {
      Entry& entry = senders_[(next_sender_ + i) % senders_.size()];
      if (entry.next_rtp_send_time > now) continue;
      const ByteBuffer packet = entry.sender->GetRtpPacketForImmediateSend(now, packet_buffer_);
      if (packet.empty()) {
        // A stream that answers empty but claims to be due would spin.
        const Clock::time_point resume = entry.sender->GetRtpResumeTime();
        entry.next_rtp_send_time = resume > now ? resume : now + kBurstInterval;
        continue;
      }
      environment_.SendPacket(packet);
      ++packets_in_burst_;
      any_left = true;
    }
  }
  if (!senders_.empty()) next_sender_ = (next_sender_ + 1) % senders_.size();
  if (packets_in_burst_ > sent_before) {
    bandwidth_estimator_.OnBurstComplete(packets_in_burst_ - sent_before, now);
  }
  in_burst_ = false;
  ScheduleNextBurst();
}

}  // namespace pelo::streaming::cast
