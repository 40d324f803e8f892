// Our RTP and RTCP as tshark's own dissectors read them.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "frame_sender_fixture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelo::streaming::cast::testing {
namespace {

using namespace std::chrono_literals;

// WritePcap repeats this number by hand as the source port bytes 0xC3, 0x50 (0xC350 is 50000), so
// the two have to change together.
constexpr int kRtpPort = 50000;
constexpr int kRtcpPort = 50001;  // RTCP shares the RTP port on the wire; a port of its own lets tshark tell them apart

// Writes datagrams as IPv4/UDP packets of a pcap file (link type raw IPv4).
void WritePcap(const std::string& path, const std::vector<CapturingEnvironment::Sent>& datagrams) {
  std::ofstream out(path, std::ios::binary);
  // Both helpers write the machine's own byte order; a pcap reader learns that order from the
  // magic number at the start. The IP and UDP headers are big-endian on the wire, which is why
  // they are filled byte by byte instead.
  auto put32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  put32(0xa1b2c3d4);
  put16(2);
  put16(4);
  put32(0);
  put32(0);
  put32(65535);
  put32(101);  // LINKTYPE_RAW
  for (const auto& d : datagrams) {
    // 28 is 20 bytes of IPv4 header plus 8 of UDP. The UDP checksum stays zero, which over IPv4
    // means that none was computed.
    std::vector<std::uint8_t> ip(28, 0);
    const std::size_t total = 28 + d.bytes.size();
    ip[0] = 0x45;
    ip[2] = static_cast<std::uint8_t>(total >> 8);
    ip[3] = static_cast<std::uint8_t>(total);
    ip[8] = 64;
    ip[9] = 17;
    ip[12] = 127, ip[15] = 1, ip[16] = 127, ip[19] = 2;
    // The header checksum is summed while its own bytes 10 and 11 are still zero; then the carries
    // are folded back in and the result is inverted. With 100 payload bytes the total is 128, the
    // words add up to 0x18394, the fold gives 0x8395 and the checksum is 0x7C6A.
    std::uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += ip[i] << 8 | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = static_cast<std::uint8_t>(~sum >> 8);
    ip[11] = static_cast<std::uint8_t>(~sum);
    const int port = d.is_rtcp() ? kRtcpPort : kRtpPort;
    ip[20] = 0xC3, ip[21] = 0x50;  // source port 50000
    ip[22] = static_cast<std::uint8_t>(port >> 8);
    ip[23] = static_cast<std::uint8_t>(port);
    ip[24] = static_cast<std::uint8_t>((8 + d.bytes.size()) >> 8);
    ip[25] = static_cast<std::uint8_t>(8 + d.bytes.size());
    // A pcap record keeps seconds and microseconds apart: a count of 1033000 becomes 1 and 33000.
    const auto micros = d.when.time_since_epoch().count();
    put32(static_cast<std::uint32_t>(micros / 1000000));
    put32(static_cast<std::uint32_t>(micros % 1000000));
    put32(static_cast<std::uint32_t>(total));
    put32(static_cast<std::uint32_t>(total));
    out.write(reinterpret_cast<const char*>(ip.data()), ip.size());
    out.write(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size());
  }
}

std::vector<std::map<std::string, std::string>> Dissect(const std::string& path,
                                                        const std::vector<std::string>& fields) {
  std::vector<std::string> argv = {"tshark", "-r", path, "-d", "udp.port==" + std::to_string(kRtpPort) + ",rtp",
                                   "-d", "udp.port==" + std::to_string(kRtcpPort) + ",rtcp",
                                   "-T", "fields", "-E", "separator=;"};
  for (const auto& f : fields) argv.insert(argv.end(), {"-e", f});
  const auto result = pelorin::testing::runProcess(argv);
  // An EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value. If
  // the run yields no rows, the caller's check of the row count stops the test.
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  std::vector<std::map<std::string, std::string>> rows;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    std::map<std::string, std::string> row;
    std::istringstream cells(line);
    std::string cell;
    // A field the packet does not have comes out as an empty cell, so an RTP row still holds the
    // rtcp keys, with empty text.
    for (const auto& f : fields) {
      std::getline(cells, cell, ';');
      row[f] = cell;
    }
    rows.push_back(row);
  }
  return rows;
}

SessionConfig AudioConfig() {
  SessionConfig config = VideoConfig();
  config.sender_ssrc = 21045;
  config.receiver_ssrc = 21046;
  config.rtp_timebase = 48000;
  config.channels = 2;
  config.stream_type = StreamType::kAudio;
  return config;
}

TEST_F(FrameSenderTest, TsharkReadsOurRtpAndSenderReports) {
  SenderImpl audio(environment_, router_, AudioConfig(), RtpPayloadType::kAudio);
  const Clock::time_point t0 = now();
  std::vector<std::uint8_t> audio_payload(300, 0xA5);
  auto enqueue_audio = [&](FrameId id) {
    EncodedFrame frame;
    frame.frame_id = id;
    frame.referenced_frame_id = id;
    frame.dependency = FrameMetadata::Dependency::kKeyFrame;
    frame.rtp_timestamp = 960 * id;  // 20 ms packets at 48 kHz
    frame.reference_time = t0 + 20ms * id;
    frame.data = audio_payload;
    ASSERT_EQ(audio.EnqueueFrame(frame), Sender::OK);
  };
  std::vector<CapturingEnvironment::Sent> all;
  ASSERT_EQ(Enqueue(0, true, 4000, 0, t0), Sender::OK);
  enqueue_audio(0);
  for (auto& s : Flush()) all.push_back(s);
  runner_.AdvanceClock(20ms);
  enqueue_audio(1);
  runner_.AdvanceClock(13ms);
  // The clock steps of 20 ms and 13 ms add up to this frame's 33 ms, and 33 ms at 90 kHz is the
  // RTP timestamp 2970.
  ASSERT_EQ(Enqueue(1, false, 2000, 2970, t0 + 33ms), Sender::OK);
  for (auto& s : Flush()) all.push_back(s);
  ASSERT_GT(all.size(), 8u);

  pelorin::testing::TempDir dir;
  const std::string pcap = (dir / "stream.pcap").string();
  WritePcap(pcap, all);
  const auto rows = Dissect(pcap, {"frame.number", "rtp.p_type", "rtp.ssrc", "rtp.seq", "rtp.timestamp",
                                   "rtp.marker", "rtcp.pt", "rtcp.senderssrc", "rtcp.timestamp.rtp",
                                   "rtcp.sender.packetcount", "rtcp.sender.octetcount",
                                   "rtcp.timestamp.ntp.msw"});
  // From here on rows and datagrams are paired by index, so a missing row would shift the
  // comparisons after it.
  ASSERT_EQ(rows.size(), all.size());

  std::map<std::string, int> last_seq;
  std::map<std::string, int> reports, packets;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(i);
    if (all[i].is_rtcp()) {
      ASSERT_EQ(row.at("rtcp.pt"), "200");
      // Base 0 reads hexadecimal as well as decimal, and the way back through a number leaves one
      // spelling: 0x00005235 becomes "21045".
      const std::string ssrc = std::to_string(std::stoul(row.at("rtcp.senderssrc"), nullptr, 0));
      ASSERT_TRUE(ssrc == "73412" || ssrc == "21045") << ssrc;
      ++reports[ssrc];
      // The first reports describe the stream before any packet of it went out.
      EXPECT_EQ(row.at("rtcp.sender.packetcount"), std::to_string(packets[ssrc]));
      const long rtp = std::stol(row.at("rtcp.timestamp.rtp"));
      // In microseconds: 33000 gives 2970 ticks of the 90 kHz video clock, or 1584 of the 48 kHz
      // audio clock.
      const auto since = (all[i].when - t0).count();
      EXPECT_EQ(rtp, ssrc == "73412" ? since * 90 / 1000 : since * 48 / 1000);
      // NTP seconds count from 1900, some 2.2 billion ahead of Unix time, so a report filled with
      // plain Unix seconds would fall short.
      EXPECT_GE(std::stol(row.at("rtcp.timestamp.ntp.msw")), 3'970'000'000L);  // after 2025
      continue;
    }
    const std::string ssrc = std::to_string(std::stoul(row.at("rtp.ssrc"), nullptr, 0));
    const bool video = ssrc == "73412";
    ASSERT_TRUE(video || ssrc == "21045") << ssrc;
    EXPECT_EQ(row.at("rtp.p_type"), video ? "96" : "127");
    const int seq = std::stoi(row.at("rtp.seq"));
    // The first number of a stream is free; only the step of one is checked, and the mask lets 0
    // follow 65535.
    if (last_seq.count(ssrc)) {
      EXPECT_EQ(seq, (last_seq[ssrc] + 1) & 0xFFFF);
    }
    last_seq[ssrc] = seq;
    const std::string ts = row.at("rtp.timestamp");
    EXPECT_TRUE(video ? (ts == "0" || ts == "2970") : (ts == "0" || ts == "960")) << ts;
    // Counted as the capture is walked, so a report is compared with just the packets that stand
    // before it.
    ++packets[ssrc];
  }
  // 4000 and 2000 bytes of video, plus three kick-starts (every 10 ms without
  // feedback); two audio packets plus three kick-starts.
  EXPECT_EQ(packets["73412"], 3 + 2 + 3);
  EXPECT_EQ(packets["21045"], 2 + 3);
  EXPECT_GE(reports["73412"], 2);
  EXPECT_GE(reports["21045"], 2);
}

}  // namespace
}  // namespace pelo::streaming::cast::testing
