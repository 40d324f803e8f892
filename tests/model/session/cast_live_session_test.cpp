// Settings changed on a live Cast session: the restart with new settings
// (merged requests, the stop, the phase, the new start, and a start that is
// refused), the priority switched in place, the Wi-Fi advice of the
// transport text.
#include "base/localized.h"
#include "model/session/session_fixture.h"
#include "platform/pointer/sim/sim_pointer_source.h"
#include "platform/wifi/sim/sim_wifi.h"
#include "support/cast_values.h"

namespace pelorin::testing {
namespace {

class LiveSessionTest : public CastSessionTest {
 protected:
  void live() {
    create();
    model->observe([this](CastModel::Property property) {
      if (property == CastModel::Property::phase) phases.push_back(model->phase());
    });
    auto started = startSelected();
    ASSERT_TRUE(runWithFrames([&] { return model->streaming(); })) << model->phase();
  }
  std::size_t launches() const { return received("LAUNCH"); }

  std::vector<std::string> phases;
};

TEST_F(LiveSessionTest, ChangesWithin600msMakeOneRestartWithTheNewSettings) {
  live();
  ASSERT_EQ(launches(), 1u);
  const std::int64_t generation = model->generation();
  model->setQuality(quality("fullHD1080"));
  queue.advance(400ms);
  model->setScreenCount(1);
  queue.advance(599ms);
  EXPECT_TRUE(model->streaming());
  EXPECT_EQ(model->generation(), generation);

  queue.advance(1ms);
  const std::string applying = "Application des nouveaux réglages…";
  ASSERT_TRUE(queue.runUntil([&] { return model->phase() == applying; }));
  EXPECT_FALSE(model->busy());
  EXPECT_FALSE(model->holdsSession());
  EXPECT_TRUE(tvReadStop());
  queue.advance(299ms);
  EXPECT_EQ(model->phase(), applying);
  EXPECT_FALSE(model->busy());

  queue.advance(1ms);
  EXPECT_TRUE(model->busy());
  ASSERT_TRUE(runWithFrames([&] { return model->streaming(); })) << model->phase();
  EXPECT_EQ(launches(), 2u);
  EXPECT_EQ(received("STOP"), 1u);
  EXPECT_EQ(model->detail(), "La source sélectionnée est partagée en 1080p.");
  EXPECT_EQ(model->reconnection().request->profile.quality, quality("fullHD1080"));
  // One stop and one start: two tokens.
  EXPECT_EQ(model->generation(), generation + 2);
  EXPECT_EQ(std::count(phases.begin(), phases.end(), applying), 1);
}

TEST_F(LiveSessionTest, ARestartThatCannotStartRestsAndSaysWhy) {
  live();
  // The chosen screen is gone: the stop happens, the start is refused.
  model->setSelectedDisplay(display + 100);
  queue.advance(600ms);
  ASSERT_TRUE(queue.runUntil([&] { return model->phase() == "Application des nouveaux réglages…"; }));
  queue.advance(300ms);
  queue.runUntilIdle();
  EXPECT_FALSE(model->busy());
  EXPECT_EQ(model->phase(), "Prêt à diffuser");
  EXPECT_EQ(model->detail(), "Choisis ce que tu veux partager et ta Chromecast.");
  EXPECT_EQ(model->error(), "Choisis un écran disponible à partager.");
  EXPECT_EQ(launches(), 1u);
}

TEST_F(LiveSessionTest, SettingsThatChangeNothingLiveRestartNothing) {
  live();
  const std::int64_t generation = model->generation();
  // The same display again, the text size of a shared screen, the place:
  // the stream is untouched, the resumable request takes the new settings.
  model->setSelectedDisplay(model->selectedDisplay());
  model->setReadability(DisplayReadability(150));
  model->setPlacement(DisplayPosition::left);
  // The sound choice goes straight to the capture.
  model->setAudioOnTV(false);
  EXPECT_FALSE(model->liveCapture()->soundOnTV());
  model->setAudioOnTV(true);
  EXPECT_TRUE(model->liveCapture()->soundOnTV());
  queue.advance(2s);
  queue.runUntilIdle();
  EXPECT_TRUE(model->streaming());
  EXPECT_EQ(model->generation(), generation);
  EXPECT_EQ(launches(), 1u);
  EXPECT_EQ(model->reconnection().request->profile.readability.percent(), 150);
  EXPECT_EQ(model->reconnection().request->profile.placement, DisplayPosition::left);
}

// A new pointer size reaches the running capture at once: above 100 % it
// follows and draws the pointer, else the stream shows the system's again.
TEST_F(LiveSessionTest, ThePointerSizeReachesTheRunningCapture) {
  pointer = std::make_shared<platform::SimPointerSource>();
  defaults.set("cursorPercent", Json::Int64(100));
  live();
  auto capture = model->liveCapture();
  ASSERT_NE(capture, nullptr);
  ASSERT_EQ(captureService->running().size(), 1u);
  const std::size_t stream = captureService->running().front();
  ASSERT_TRUE(captureService->record(stream).configuration.showsCursor);
  const std::int64_t generation = model->generation();
  struct Case {
    std::int64_t percent;
    bool overlay;
  } cases[] = {{200, true}, {250, true}, {100, false}, {150, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent);
    model->setCursorPercent(c.percent);
    queue.runUntilIdle();
    EXPECT_EQ(capture->cursor()->isActive(), c.overlay);
    EXPECT_EQ(capture->followsCursor(), c.overlay);
    EXPECT_EQ(captureService->record(stream).configuration.showsCursor, !c.overlay);
  }
  // In place: the same session and stream.
  EXPECT_EQ(model->generation(), generation);
  EXPECT_EQ(captureService->running(), std::vector<std::size_t>{stream});
  EXPECT_EQ(launches(), 1u);
}

TEST_F(LiveSessionTest, APrioritySwitchReachesTheCaptureAndTheAdaptation) {
  live();
  auto capture = model->liveCapture();
  ASSERT_NE(capture, nullptr);
  auto bitRates = [&] {
    capture->waitForQueueForTesting();
    std::vector<std::int64_t> rates;
    for (const auto& [property, value] : encoders->journal().properties) {
      if (property == encoder::Property::averageBitRate) rates.push_back(std::get<std::int64_t>(value));
    }
    return rates;
  };
  const auto before = bitRates();

  // The one already running: nothing.
  model->setPriority(CastPriority::reactive);
  EXPECT_EQ(bitRates(), before);

  model->setPriority(CastPriority::cinema);
  const AdaptiveStream& adaptive = *model->liveAdaptive();
  EXPECT_EQ(adaptive.priority(), CastPriority::cinema);
  EXPECT_EQ(adaptive.playoutDelay(), 400);
  const auto after = bitRates();
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after.back(), adaptive.governor().current);
  EXPECT_EQ(capture->submissionsForTesting().frameRateCap, adaptive.frameRates().current);
  EXPECT_EQ(defaults.text("priority"), "cinema");
  EXPECT_TRUE(model->streaming());
}

TEST_F(LiveSessionTest, WiFiAdviceEndsTheTransportTextAndIsReadEvery10s) {
  auto wifi = std::make_shared<wifi::SimWiFi>();
  wifi->awdl = true;
  wifi->channel = wifi::Channel{36, wifi::Band::ghz5};
  // The model asks when it writes the transport text, which the sender's
  // figures (real time) bring: the instants of the questions are what count.
  std::vector<base::TimePoint> reads;
  wifi->onChannelQuery = [&] { reads.push_back(queue.now()); };
  wifiService = wifi;
  live();
  const std::string advice =
      "Wi-Fi : canal 36 (5 GHz). AirDrop et Continuité en sortent par moments, d’où de courtes coupures : le "
      "canal 44 ou 149 en 5 GHz les évite.";
  auto endsWithAdvice = [&] {
    const std::string& text = model->transportStats();
    return text.size() > advice.size() && text.compare(text.size() - advice.size() - 1, std::string::npos,
                                                       "\n" + advice) == 0;
  };
  ASSERT_TRUE(runWithFrames(endsWithAdvice)) << model->transportStats();
  EXPECT_EQ(wifi->channelQueries, 1);

  // Asked again only once the kept answer is over 10 s old.
  wifi->channel = wifi::Channel{44, wifi::Band::ghz5};
  // Most of those 10 s pass at once on the virtual clock; frames pace the rest.
  queue.advance(9s);
  EXPECT_EQ(wifi->channelQueries, 1);
  ASSERT_TRUE(runWithFrames([&] { return wifi->channelQueries == 2; }));
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_GT(reads[1] - reads[0], 10s);
  EXPECT_LT(reads[1] - reads[0], 12s);
  ASSERT_TRUE(runWithFrames([&] { return model->transportStats().find("Wi-Fi") == std::string::npos; }));
  EXPECT_EQ(wifi->channelQueries, 2);
}

}  // namespace
}  // namespace pelorin::testing
