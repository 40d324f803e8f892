// The receiver simulator is the yardstick of the end-to-end tests, so check it
// against hand-made packets and the encryption test vector first.
#include "support/cast_receiver_simulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "sender/native/streaming/answer_messages.h"
#include "support/event_wait.h"

namespace pelorin::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

const char* kOffer = R"({"type":"OFFER","seqNum":7,"offer":{"castMode":"mirroring","supportedStreams":[
  {"index":0,"type":"video_source","codecName":"h264","rtpProfile":"cast","rtpPayloadType":96,"ssrc":73412,
   "targetDelay":200,"timeBase":"1/90000","aesKey":"000102030405060708090a0b0c0d0e0f",
   "aesIvMask":"f0e1d2c3b4a5968778695a4b3c2d1e0f","receiverRtcpEventLog":true,
   "maxFrameRate":"30/1","maxBitRate":5000000,"resolutions":[{"width":1280,"height":720}]}]}})";

Bytes encrypt(std::uint32_t frameId, const Bytes& plain) {
  std::array<std::uint8_t, 16> key{}, nonce{0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                                           0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};
  for (int i = 0; i < 16; ++i) key[i] = i;
  for (int i = 0; i < 4; ++i) nonce[8 + i] ^= static_cast<std::uint8_t>(frameId >> (24 - 8 * i));
  Bytes out(plain.size());
  int length = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, out.data(), &length, plain.data(), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

Bytes rtpPacket(std::uint16_t sequence, std::uint8_t frameId, std::uint16_t packetId, std::uint16_t maxPacketId,
                const Bytes& payload) {
  Bytes p{0x80, 96, std::uint8_t(sequence >> 8), std::uint8_t(sequence), 0, 0, 0x0B, 0xB8,  // ts 3000
          0, 1, 0x1E, 0xC4,                                                                 // ssrc 73412
          0xC0, frameId, std::uint8_t(packetId >> 8), std::uint8_t(packetId), std::uint8_t(maxPacketId >> 8),
          std::uint8_t(maxPacketId), frameId};
  p.resize(p.size() + payload.size());
  std::copy(payload.begin(), payload.end(), p.end() - static_cast<std::ptrdiff_t>(payload.size()));
  return p;
}

// A UDP socket of the sender's, connected to the receiver; -1 on failure.
int connectedSocket(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(CastReceiverSimulatorTest, KeystreamMatchesTheReferenceVector) {
  // First keystream block for frame 0 and frame 1 (encrypting zeros).
  auto hex = [](const Bytes& b) {
    std::string s;
    char buf[3];
    for (auto x : b) {
      snprintf(buf, sizeof buf, "%02x", x);
      s += buf;
    }
    return s;
  };
  EXPECT_EQ(hex(encrypt(0, Bytes(16, 0))), "5580eaf48c486370ed5481c9d9b7afab");
  EXPECT_EQ(hex(encrypt(1, Bytes(16, 0))), "74e4f412796f0f24380322a2da59dddf");
}

TEST(CastReceiverSimulatorTest, AnswersReassemblesDecryptsAndAsksForLostPackets) {
  CastReceiverSimulator receiver;
  const std::string answerText = receiver.answerOffer(kOffer);
  Json::Value answerJson;
  ASSERT_TRUE(Json::Reader().parse(answerText, answerJson));
  const auto answer = pelo::streaming::cast::ReceiverMessage::Parse(answerJson);
  ASSERT_TRUE(answer.valid);
  EXPECT_EQ(answer.sequenceNumber, 7);
  const auto& body = std::get<pelo::streaming::cast::Answer>(answer.body);
  EXPECT_EQ(body.udpPort, receiver.port());
  EXPECT_EQ(body.ssrcs, (std::vector<std::uint32_t>{73413}));

  const int sender = connectedSocket(receiver.port());
  ASSERT_GE(sender, 0);

  Bytes plain(2500);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes cipher = encrypt(0, plain);
  const Bytes first(cipher.begin(), cipher.begin() + 1400), second(cipher.begin() + 1400, cipher.end());
  receiver.dropFirstArrival([](const auto& packet) { return packet.packetId == 1; });
  auto p0 = rtpPacket(10, 0, 0, 1, first);
  auto p1 = rtpPacket(11, 0, 1, 1, second);
  send(sender, p0.data(), p0.size(), 0);
  send(sender, p1.data(), p1.size(), 0);

  // Feedback names frame 0 packet 1 as lost (checkpoint still 0xFF).
  bool nacked = false;
  EXPECT_TRUE(waitForEvent("the NACK of frame 0 packet 1", [&] { return nacked; }, [&] {
    pollfd fd{sender, POLLIN, 0};
    if (poll(&fd, 1, 100) <= 0) return;
    std::uint8_t buffer[1500];
    const ssize_t n = recv(sender, buffer, sizeof buffer, 0);
    for (ssize_t at = 0; at + 4 <= n;) {
      const std::size_t length = ((buffer[at + 2] << 8 | buffer[at + 3]) + 1) * 4;
      if (buffer[at + 1] == 206 && (buffer[at] & 0x1F) == 15) {
        EXPECT_EQ(buffer[at + 16], 0xFF);  // checkpoint before any frame
        if (buffer[at + 17] >= 1) {
          EXPECT_EQ(buffer[at + 20], 0);                            // frame 0
          EXPECT_EQ(buffer[at + 21] << 8 | buffer[at + 22], 1);     // packet 1
          nacked = true;
        }
      }
      at += length;
    }
  }));
  EXPECT_TRUE(receiver.frames(0).empty());

  send(sender, p1.data(), p1.size(), 0);  // the retransmission
  ASSERT_TRUE(receiver.waitForFrames(0, 1));
  const auto frames = receiver.frames(0);
  EXPECT_EQ(frames[0].payload, plain);
  EXPECT_TRUE(frames[0].keyFrame);
  EXPECT_EQ(frames[0].rtpTimestamp, 3000u);
  EXPECT_EQ(receiver.retransmittedPacketsReceived(), 1u);
  close(sender);
}

// A receiver busy elsewhere reads a sender report late, but the report's
// delay since it (DLSR) still runs from its arrival: counted from the read,
// the sender sees the busy time as round trip (about 300 ms on loopback here).
TEST(CastReceiverSimulatorTest, DelaySinceSenderReportIncludesTimeTheReceiverWasBusy) {
  CastReceiverSimulator receiver;
  ASSERT_FALSE(receiver.answerOffer(kOffer).empty());
  const int sender = connectedSocket(receiver.port());
  ASSERT_GE(sender, 0);

  // The drop script holds the receiver's thread until released.
  std::atomic<bool> busy{false}, release{false};
  receiver.dropFirstArrival([&](const auto&) {
    busy = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return false;
  });
  const Bytes frame = rtpPacket(10, 0, 0, 0, encrypt(0, Bytes(100, 1)));
  send(sender, frame.data(), frame.size(), 0);
  while (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // NTP 0xE5A1B2C3.12345678: compact id 0xB2C31234.
  const Bytes report{0x80, 200, 0,    6,    0,    1, 0x1E, 0xC4, 0xE5, 0xA1, 0xB2, 0xC3, 0x12, 0x34,
                     0x56, 0x78, 0,    0,    0x0B, 0xB8, 0, 0, 0, 1, 0, 0, 0, 100};
  send(sender, report.data(), report.size(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  release = true;

  std::optional<std::uint32_t> delay;
  ASSERT_TRUE(waitForEvent("a receiver report naming the sender report", [&] { return delay.has_value(); }, [&] {
    pollfd fd{sender, POLLIN, 0};
    if (poll(&fd, 1, 100) <= 0) return;
    std::uint8_t buffer[1500];
    const ssize_t n = recv(sender, buffer, sizeof buffer, 0);
    // The receiver report comes first, with one block about our stream.
    if (n < 32 || buffer[1] != 201 || (buffer[0] & 0x1F) != 1) return;
    const auto word = [&](int at) {
      return std::uint32_t(buffer[at]) << 24 | buffer[at + 1] << 16 | buffer[at + 2] << 8 | buffer[at + 3];
    };
    if (word(24) == 0xB2C31234u) delay = word(28);
  }));
  // 1/65536 s units; the report waited 300 ms, so at least 250 ms whatever the load.
  EXPECT_GE(*delay, 250u * 65536 / 1000);
  close(sender);
}

}  // namespace
}  // namespace pelorin::testing
