// A sender created the application's way keeps its own performance journal:
// with diagnostics on, every record of a live session against the receiver
// simulator becomes a line of the caches folder's journal.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/virtual_main_queue.h"
#include "sender/native_sender.h"
#include "sender/performance_journal.h"
#include "support/cast_receiver_simulator.h"
#include "support/temp_dir.h"

namespace pelorin {
namespace {

constexpr char kWebrtc[] = "urn:x-cast:com.google.cast.webrtc";
constexpr char kReceiver[] = "transport-1";

std::int64_t hostNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000;
}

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
  base::VirtualMainQueue queue;
  base::MemoryDefaults defaults;
  defaults.set("diagnosticsEnabled", true);
  testing::CastReceiverSimulator receiver;

  auto sender = NativeSender::create(queue, defaults, NativeSender::Environment{});
  std::vector<SenderTelemetry> records;
  bool ready = false;
  sender->onMessage = [&](const std::string&, const std::string&, const std::string& offer) {
    sender->message(kReceiver, kWebrtc, receiver.answerOffer(offer));
  };
  sender->onReady = [&] { ready = true; };
  sender->onTelemetry = [&](const SenderTelemetry& record) { records.push_back(record); };
  sender->start("127.0.0.1", kReceiver, VideoQuality{"hd720", 1280, 720, 4'000'000, 30}, std::nullopt, false,
                AudioCodec::opus);
  ASSERT_TRUE(queue.runUntil([&] { return ready; }));

  const std::int64_t start = hostNow();
  const std::vector<std::uint8_t> frame(4000, 0x5a);
  for (int i = 0; i < 10; ++i) {
    sender->frame(frame, start + i * 33'333, i == 0);
    ASSERT_TRUE(receiver.waitForFrames(0, static_cast<std::size_t>(i + 1)));
  }
  ASSERT_TRUE(queue.runUntil([&] { return !records.empty() && records.back().acceptedFrames == 10; }));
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
