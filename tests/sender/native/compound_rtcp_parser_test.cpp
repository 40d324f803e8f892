/*
 * Feeds datagrams to CompoundRtcpParser and compares the client calls that result, which
 * RecordingClient writes down as text. The datagrams come from a separate peer program, from fixed
 * hex and from random mutation. Parse also takes the newest frame id, which it needs to turn the
 * 8-bit ids on the wire into full ones. A rejected datagram must cause no call, so each one gets a
 * Fixture of its own with an empty list.
 */
#include "sender/native/streaming/compound_rtcp_parser.h"

#include <gtest/gtest.h>

#include <random>

#include "peer_util.h"

namespace pelo::streaming::cast {
namespace {

using pelo::testing::FromHex;

// In hex these are 0x11ec4 and 0x11ec5, as the literal packets spell them. The parser acts only on
// what this receiver says about this sender; items of other streams are skipped without failing
// the datagram.
constexpr Ssrc kSender = 73412;
constexpr Ssrc kReceiver = 73413;

// Records every client call as one line of text.
class RecordingClient : public CompoundRtcpParser::Client {
 public:
  std::vector<std::string> calls;

  void OnReceiverReferenceTimeAdvanced(Clock::time_point t) override {
    calls.push_back("reference " + std::to_string(t.time_since_epoch().count()));
  }
  void OnReceiverReport(const RtcpReportBlock& b) override {
    calls.push_back("report lsr=" + std::to_string(b.last_status_report_id) +
                    " dlsr=" + std::to_string(b.delay_since_last_report) +
                    " lost=" + std::to_string(b.cumulative_packets_lost));
  }
  void OnCastReceiverFrameLogMessages(std::vector<RtcpReceiverFrameLogMessage> frames) override {
    std::string line = "log";
    for (const auto& f : frames) {
      line += " rtp=" + std::to_string(f.rtp_timestamp);
      for (const auto& e : f.messages) {
        line += " [" + std::to_string(static_cast<int>(e.type)) + " t=" +
                std::to_string(e.timestamp.count()) + " d=" + std::to_string(e.delay.count()) +
                " p=" + std::to_string(e.packet_id) + "]";
      }
    }
    calls.push_back(line);
  }
  void OnReceiverIndicatesPictureLoss() override { calls.push_back("picture lost"); }
  void OnReceiverCheckpoint(FrameId id, std::chrono::milliseconds delay) override {
    calls.push_back("checkpoint " + std::to_string(id) + " delay=" + std::to_string(delay.count()));
  }
  void OnReceiverHasFrames(std::vector<FrameId> acks) override {
    std::string line = "acks";
    for (FrameId id : acks) line.append(" ").append(std::to_string(id));
    calls.push_back(line);
  }
  void OnReceiverIsMissingPackets(std::vector<PacketNack> nacks) override {
    std::string line = "nacks";
    for (const auto& n : nacks) {
      line.append(" ").append(std::to_string(n.frame_id)).append(":").append(
          n.packet_id == kAllPacketsLost ? std::string("all") : std::to_string(n.packet_id));
    }
    calls.push_back(line);
  }
};

struct Fixture {
  // The parser is built from session and client, so both are declared before it: members are
  // constructed in order of declaration.
  Fixture() : session(kSender, kReceiver, NtpTimeConverter(Clock::time_point{}, 0)), parser(session, client) {}
  RtcpSession session;
  RecordingClient client;
  CompoundRtcpParser parser;
};

struct PeerCase {
  const char* name;
  std::string items;  // JSON list for cast_peer.py
  // Wire ids resolve to the highest id with the same low byte that is not above this one: 35 with
  // newest 300 gives 35 + 256 = 291, and 255 with newest -1 gives -1.
  FrameId newest;
  std::vector<std::string> calls;
};

TEST(CompoundRtcpParser, FeedbackBuiltByAnIndependentPeerReachesTheClientInOrder) {
  // NTP of 2 s after the Unix epoch: our converter maps the epoch to 0.
  const std::string ntp2s = std::to_string((2208988800ull + 2) << 32);
  // Ack bits start at checkpoint + 2, so octet 5 after 291 gives 293 and 295. A loss mask adds the
  // packets after the named one: 3 with mask 1 gives 3 and 4. Duplicates merge, and the loss of
  // all of frame 290 absorbs its packet 5. From packet 65533 a mask of 255 stops at 65534, as
  // 65535 stands for the whole frame. The reference time is reported first although its item
  // follows the report.
  const std::vector<PeerCase> cases = {
      {"everything in one compound",
       R"([{"kind":"rr","ssrc":73413,"blocks":[{"ssrc":999,"lsr":1,"dlsr":1},
            {"ssrc":73412,"lsr":305419896,"dlsr":8192,"lost":-3}]},
           {"kind":"sdes","ssrc":73413},
           {"kind":"xr","ssrc":73413,"other_blocks":[[5,3]],"ntp":)" + ntp2s + R"(},
           {"kind":"app_log","ssrc":73413,"frames":[{"rtp":90000,"base":1000,
              "events":[[40,11,5],[-5,12,7],[7,14,9],[3,1,0],[0,9,1]]}]},
           {"kind":"pli","ssrc":73413,"media":73412},
           {"kind":"cast","ssrc":73413,"media":73412,"checkpoint":35,"delay":300,
            "losses":[[36,3,1],[36,3,0],[34,65535,0],[34,5,0]],"ack_octets":[5,0]}])",
       300,
       {"reference 2000000", "report lsr=305419896 dlsr=8192 lost=-3",
        "log rtp=90000 [5 t=1005 d=40 p=0] [7 t=1007 d=-5 p=0] [11 t=1009 d=0 p=7] [5 t=1000 d=3 p=0]",
        "picture lost", "checkpoint 291 delay=300", "acks 293 295", "nacks 290:all 292:3 292:4"}},
      {"items of other streams are skipped",
       R"([{"kind":"rr","ssrc":5,"blocks":[{"ssrc":73412,"lsr":1,"dlsr":1}]},
           {"kind":"rr","ssrc":73413,"blocks":[{"ssrc":6,"lsr":1,"dlsr":1}]},
           {"kind":"pli","ssrc":73413,"media":6},
           {"kind":"cast","ssrc":73413,"media":6,"checkpoint":1,"delay":100}])",
       10, {}},
      {"checkpoint before any frame", R"([{"kind":"cast","ssrc":73413,"media":73412,"checkpoint":255,"delay":400}])",
       -1, {"checkpoint -1 delay=400"}},
      {"bitmask beyond the last packet id and ids wrapping",
       R"([{"kind":"cast","ssrc":73413,"media":73412,"checkpoint":250,"delay":120,
            "losses":[[2,65533,255]]}])",
       258, {"checkpoint 250 delay=120", "nacks 258:65533 258:65534"}},
  };
  std::string input;
  for (const auto& c : cases) {
    std::string items = c.items;
    // The peer takes one case per line, so the line breaks inside a raw string have to become
    // spaces.
    std::replace(items.begin(), items.end(), '\n', ' ');
    input += items + "\n";
  }
  const auto packets = pelo::testing::RunPeer({"feedback"}, input);
  ASSERT_EQ(packets.size(), cases.size()) << (packets.empty() ? "" : packets[0]);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Fixture f;
    EXPECT_TRUE(f.parser.Parse(FromHex(packets[i]), cases[i].newest));
    EXPECT_EQ(f.client.calls, cases[i].calls);
  }
}

TEST(CompoundRtcpParser, CastFeedbackOfTheWireReferenceExample) {
  Fixture f;
  const auto packet = FromHex("8fce000700011ec500011ec4434153542301012c240003014353543205020200");
  ASSERT_TRUE(f.parser.Parse(packet, 0x30));
  EXPECT_EQ(f.client.calls, (std::vector<std::string>{"checkpoint 35 delay=300", "acks 38",
                                                      "nacks 36:3 36:4"}));
}

TEST(CompoundRtcpParser, MalformedDatagramsAreRejectedWithoutAnyClientCall) {
  // A receiver report of 32 bytes, then 20 bytes of cast feedback, so index 32 starts the second
  // header and index 49 is the loss count. The unedited packet must parse and yield two calls,
  // which pins each later rejection on its edit.
  const auto valid = FromHex(
      "81c90007" "00011ec5" "00011ec4" "00000000" "00000000" "00000000" "12345678" "00002000"
      "8fce0004" "00011ec5" "00011ec4" "43415354" "23000064");
  {
    Fixture f;
    ASSERT_TRUE(f.parser.Parse(valid, 100));
    ASSERT_EQ(f.client.calls.size(), 2u);
  }
  auto edit = [&](auto change) {
    auto bytes = valid;
    change(bytes);
    return bytes;
  };
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"truncated", std::vector<std::uint8_t>(valid.begin(), valid.end() - 2)},
      {"trailing bytes", edit([](auto& b) { b.insert(b.end(), {0x80, 0xc9}); })},
      {"version 1", edit([](auto& b) { b[32] = 0x4f; })},
      {"length past the end", edit([](auto& b) { b[35] = 5; })},
      {"report count past the packet", edit([](auto& b) { b[0] = 0x82; })},
      {"loss fields past the packet", edit([](auto& b) { b[49] = 1; })},
      {"padding larger than the packet", edit([](auto& b) {
         // Bit 0x20 announces padding and the last byte gives its length: 40 is more than the 20
         // bytes of this packet.
         b[32] |= 0x20;
         b.back() = 40;
       })},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    Fixture f;
    EXPECT_FALSE(f.parser.Parse(bytes, 100));
    // In all cases but the report count one the leading report is intact, yet it must not reach
    // the client: the whole datagram has to be checked before the first call.
    EXPECT_TRUE(f.client.calls.empty());
  }
}

TEST(CompoundRtcpParser, SurvivesRandomAndMutatedDatagrams) {
  // Under the sanitizers this shows that no datagram reads out of bounds or
  // trips undefined behaviour; a rejected datagram never reaches the client.
  const std::vector<std::vector<std::uint8_t>> seeds = {
      FromHex("81c9000700011ec500011ec40000000000000000000000001234567800002000"
              "8fce000700011ec500011ec4434153542301012c240003014353543205020200"),
      FromHex("81ce000200011ec500011ec4"),
      FromHex("82cc000600011ec54341535400015f900300000300280005fffb7007"),
      FromHex("8fcf000400011ec500011ec4040000020000000100000002"),
  };
  std::mt19937 random(20261216);
  std::size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::uint8_t> bytes;
    // Every fourth round is pure noise of 0 to 79 bytes. The others start from a well-formed seed
    // and get one to four edits, so they can reach deeper into the parser.
    if (round % 4 == 0) {
      bytes.resize(random() % 80);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
      // Forces the top two bits to version 2; otherwise three in four noise datagrams would carry
      // a wrong version.
      if (!bytes.empty()) bytes[0] = static_cast<std::uint8_t>(0x80 | (bytes[0] & 0x3f));
    } else {
      bytes = seeds[random() % seeds.size()];
      const int edits = 1 + random() % 4;
      // A resize may leave nothing, and random() % 0 is undefined, so editing stops at an empty
      // datagram.
      for (int e = 0; e < edits && !bytes.empty(); ++e) {
        switch (random() % 3) {
          case 0: bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random()); break;
          case 1: bytes.resize(random() % (bytes.size() + 1)); break;
          case 2: bytes.insert(bytes.begin() + random() % bytes.size(), static_cast<std::uint8_t>(random())); break;
        }
      }
    }
    Fixture f;
    // The newest id ranges from -1, the state before any frame, to 998.
    const bool ok = f.parser.Parse(bytes, static_cast<FrameId>(random() % 1000) - 1);
    if (ok) {
      ++accepted;
    } else {
      ASSERT_TRUE(f.client.calls.empty());
    }
  }
  // Without an accepted datagram the run would have exercised nothing but rejection.
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace pelo::streaming::cast
