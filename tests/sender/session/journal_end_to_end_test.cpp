// A sender created the application's way keeps its own performance journal:
// with diagnostics on, every record of a live session against the receiver
// simulator becomes a line of the caches folder's journal. The session runs on
// a virtual clock that moves only once it and the simulator have traded every
// datagram due.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/virtual_main_queue.h"
#include "sender/native/streaming/testing/fake_clock.h"
#include "sender/native_sender.h"
#include "sender/performance_journal.h"
#include "support/cast_receiver_simulator.h"
#include "support/session_exchange.h"
#include "support/temp_dir.h"

namespace pelorin {
namespace {

constexpr char kWebrtc[] = "urn:x-cast:com.google.cast.webrtc";
constexpr char kReceiver[] = "transport-1";

using pelo::streaming::FakeClock;

// The capture's host clock on the virtual clock, in microseconds.
std::int64_t hostNow() { return FakeClock::now().time_since_epoch().count(); }

std::vector<Json::Value> journalLines(const std::filesystem::path& file) {
  std::vector<Json::Value> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    Json::Value json;
    std::istringstream(line) >> json;
    lines.push_back(json);
  }
  return lines;
}

TEST(SenderJournalEndToEndTest, RecordsOfALiveSessionReachTheJournal) {
  testing::TempDir caches;
  ASSERT_EQ(setenv("XDG_CACHE_HOME", caches.path().c_str(), 1), 0);
  FakeClock::Reset();
  pelo::testing::TrafficCounter traffic;
  base::VirtualMainQueue queue;
  base::MemoryDefaults defaults;
  defaults.set("diagnosticsEnabled", true);
  testing::CastReceiverSimulator receiver;
  receiver.useClock(&pelo::testing::SimulatorNow);

  auto sender = NativeSender::create(queue, defaults, NativeSender::Environment{});
  pelo::NativeSender::Options native;
  native.clock = &FakeClock::now;
  native.host_clock = &hostNow;
  sender->useNativeOptions(native);
  std::vector<SenderTelemetry> records;
  bool ready = false;
  sender->onMessage = [&](const std::string&, const std::string&, const std::string& offer) {
    sender->message(kReceiver, kWebrtc, receiver.answerOffer(offer));
  };
  sender->onReady = [&] { ready = true; };
  sender->onTelemetry = [&](const SenderTelemetry& record) { records.push_back(record); };
  sender->start("127.0.0.1", kReceiver, VideoQuality{"hd720", 1280, 720, 4'000'000, 30}, std::nullopt, false,
                AudioCodec::opus);
  pelo::NativeSender* session = sender->nativeSession();
  ASSERT_NE(session, nullptr);
  // One frame interval: what is due is traded, the main queue delivers.
  auto step = [&] {
    FakeClock::Advance(std::chrono::microseconds(33'333));
    for (int i = 0; i < 2; ++i) {
      pelo::testing::ExchangeDatagrams(*session, traffic, receiver);
      queue.runUntilIdle();
    }
  };
  for (int i = 0; i < 30 && !ready; ++i) step();
  ASSERT_TRUE(ready);

  const std::vector<std::uint8_t> frame(4000, 0x5a);
  for (int i = 0; i < 10; ++i) {
    sender->frame(frame, hostNow(), i == 0);
    step();
  }
  ASSERT_EQ(receiver.frames(0).size(), 10u);
  for (int i = 0; i < 60 && (records.empty() || records.back().acceptedFrames != 10); ++i) step();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().acceptedFrames, 10u);
  sender->teardown();
  PerformanceJournal::queue().waitUntilIdle();

  const auto lines = journalLines(caches / "Pelorin" / PerformanceJournal::fileName);
  ASSERT_GE(lines.size(), records.size());
  EXPECT_EQ(lines.back()["metrics"]["acceptedFrames"].asUInt64(), 10u);
  for (const Json::Value& line : lines) {
    EXPECT_TRUE(line["timestamp"].isString());
    EXPECT_TRUE(line["metrics"]["roundTripMilliseconds"].isNumeric());
  }
}

}  // namespace
}  // namespace pelorin
