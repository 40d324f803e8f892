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
      batch_buffer_(static_cast<std::size_t>(kMaxBatch) * max_packet_size_),
      alarm_(environment.now_function(), environment.task_runner()) {
  batch_.reserve(kMaxBatch);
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
  const Ssrc receiver_ssrc = ReadBigEndian32(&packet[4]);
  Entry* entry = FindEntry(receiver_ssrc);
  if (!entry) return;
  entry->sender->OnReceivedRtcpPacket(arrival_time, packet);
  // Feedback moves the stream's resume time: a kick-start planned for a frame
  // the receiver now knows is not needed, so the router need not wake for it.
  // (Looked up again: what the feedback set off may have changed the streams.)
  entry = FindEntry(receiver_ssrc);
  const Clock::time_point now = environment_.now();
  if (entry && entry->next_rtp_send_time > now && entry->next_rtp_send_time != kNever) {
    entry->next_rtp_send_time = std::max(entry->sender->GetRtpResumeTime(), now);
    ScheduleNextBurst();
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
  // The alarm follows the next burst that has work, earlier or later, so the
  // runner never wakes for a burst with nothing to send.
  if (wake == kNever) {
    alarm_.Cancel();
    return;
  }
  wake = std::max(wake, now);
  if (alarm_.is_scheduled() && alarm_.due_time() == wake) return;
  alarm_.Schedule([this] { SendBurst(); }, wake);
}

void SenderPacketRouter::SendBurst() {
  const Clock::time_point now = environment_.now();
  in_burst_ = true;
  if (now >= burst_start_ + kBurstInterval) {
    // Intervals follow one another on a fixed grid from the first burst, so
    // the budget comes back at the same moments however the thread wakes.
    burst_start_ = burst_start_ == Clock::time_point::min()
                       ? now
                       : now - (now - burst_start_) % kBurstInterval;
    packets_in_burst_ = 0;
  }

  // Sender reports first: receivers need one before the media it describes.
  for (Entry& entry : senders_) {
    if (entry.next_rtcp_send_time > now) continue;
    const ByteBuffer packet = entry.sender->GetRtcpPacketForImmediateSend(now, NextPacketBuffer());
    if (!packet.empty()) batch_.push_back(packet);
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
      const ByteBuffer packet = entry.sender->GetRtpPacketForImmediateSend(now, NextPacketBuffer());
      if (packet.empty()) {
        // A stream that answers empty but claims to be due would spin.
        const Clock::time_point resume = entry.sender->GetRtpResumeTime();
        entry.next_rtp_send_time = resume > now ? resume : now + kBurstInterval;
        continue;
      }
      batch_.push_back(packet);
      ++packets_in_burst_;
      any_left = true;
    }
  }
  FlushBatch();
  if (packets_in_burst_ >= max_packets_per_burst_) {
    // Stopped by the budget, perhaps right after a stream's last packet: such
    // a stream is pulled again at its resume time, not when the budget returns.
    for (Entry& entry : senders_) {
      if (entry.next_rtp_send_time > now) continue;
      const Clock::time_point resume = entry.sender->GetRtpResumeTime();
      if (resume > now) entry.next_rtp_send_time = resume;
    }
  }
  if (!senders_.empty()) next_sender_ = (next_sender_ + 1) % senders_.size();
  if (packets_in_burst_ > sent_before) {
    bandwidth_estimator_.OnBurstComplete(packets_in_burst_ - sent_before, now);
  }
  in_burst_ = false;
  ScheduleNextBurst();
}

ByteBuffer SenderPacketRouter::NextPacketBuffer() {
  if (batch_.size() == static_cast<std::size_t>(kMaxBatch)) FlushBatch();
  return ByteBuffer(batch_buffer_).subspan(batch_.size() * max_packet_size_, max_packet_size_);
}

void SenderPacketRouter::FlushBatch() {
  if (batch_.empty()) return;
  environment_.SendPackets(batch_);
  batch_.clear();
}

}  // namespace pelo::streaming::cast
