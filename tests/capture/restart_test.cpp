/*
 * Exercises restarting a running capture against a scripted stream service and a hand-advanced
 * queue, so latencies and failures happen at exact moments. Each test starts its tiles, requests a
 * restart, lets the queue finish the tasks, then judges the outcome from the service's records.
 * Those records are indexed in creation order: after a plain two-tile start, 0 and 1 are the
 * original streams and 2 and 3 their replacements. Loops that reuse the service therefore compare
 * against counts taken beforehand.
 */
#include <gtest/gtest.h>

#include "capture_fixture.h"
#include "base/localized.h"

namespace pelorin::testing {
namespace {

using platform::StreamOutputType;

const std::string kMissingScreen = "La capture ne trouve plus un des écrans de la TV.";

class ScreenCaptureRestart : public CaptureFixture {
 protected:
  // Returns void because the ASSERT macros require it. The result is read only once finish
  // confirms that the task has ended.
  void startBoth(ScreenCapture::Rects frames = halves(), bool audio = false) {
    auto started = startTwoTiles(std::move(frames), audio);
    ASSERT_TRUE(finish(started));
    ASSERT_NO_THROW(started.result());
  }
};

TEST_F(ScreenCaptureRestart, ConcurrentRequestsShareOneAttemptAndItsOutcome) {
  startBoth();
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing" : "succeeding");
    // The delay keeps the first attempt pending, so the second request arrives while it is in
    // flight.
    service->setLatency(Call::content, 10ms);
    if (fail) service->failNext(Call::content, CaptureError::of(platform::kCaptureConnectionInterrupted));
    // Both baselines are taken anew on each pass, since the streams and the epoch carry over: the
    // first pass goes from 2 streams to 6.
    const std::size_t before = service->streamCount();
    const std::int64_t epoch = capture->streamEpoch();
    auto first = run(capture->restartStreams());
    auto second = run(capture->restartStreams());
    queue.advance(10ms);
    ASSERT_TRUE(finish(first) && finish(second));
    // Two overlapping requests raise the epoch by one, and a failing attempt raises it too.
    EXPECT_EQ(capture->streamEpoch(), epoch + 1);
    const std::string expected = fail ? "La connexion au serveur d’affichage est perdue." : "";
    EXPECT_EQ(failureOf(first), expected);
    EXPECT_EQ(failureOf(second), expected);
    // The content query comes before any stream is created or stopped, so its failure adds none
    // and leaves the two old streams running.
    EXPECT_EQ(service->streamCount() - before, fail ? 0u : 2u);
    EXPECT_EQ(service->running().size(), 2u);
    // A later request starts a new attempt.
    auto third = run(capture->restartStreams());
    queue.advance(10ms);
    ASSERT_TRUE(finish(third));
    EXPECT_EQ(capture->streamEpoch(), epoch + 2);
  }
}

TEST_F(ScreenCaptureRestart, StopWhileWaitingForThePlatformGivesUpQuietly) {
  startBoth();
  service->setLatency(Call::content, 10ms);
  auto restart = run(capture->restartStreams());
  // The stop arrives while the restart still awaits the content query. Once that returns, the
  // restart must end without an error and without creating a third stream.
  auto stopped = run(capture->stop());
  queue.advance(10ms);
  ASSERT_TRUE(finish(restart) && finish(stopped));
  EXPECT_EQ(failureOf(restart), "");
  EXPECT_EQ(service->streamCount(), 2u);
  EXPECT_TRUE(service->running().empty());
}

TEST_F(ScreenCaptureRestart, ARequestDuringStartWaitsInFiftyMillisecondStepsThenRestartsTheStartedStreams) {
  service->setLatency(Call::start, 120ms);
  auto started = startTwoTiles(halves());  // both streams started one after the other: ends at 240 ms
  auto restart = run(capture->restartStreams());
  queue.advance(240ms);
  // The wait that ended at 200 ms found the start unfinished, so the next look comes at 250 ms, 10
  // ms after the start completes.
  ASSERT_TRUE(finish(started));
  EXPECT_EQ(service->streamCount(), 2u);
  queue.advance(9ms);  // 249 ms: still sleeping
  EXPECT_EQ(service->streamCount(), 2u);
  queue.advance(1ms);  // 250 ms: the fifth wait ends
  // Only tile 0 has its replacement so far; tile 1 waits until that one has started, which takes
  // another 120 ms.
  EXPECT_EQ(service->streamCount(), 3u);
  EXPECT_EQ(service->record(0).stops, 1);
  queue.advance(240ms);
  ASSERT_TRUE(finish(restart));
  EXPECT_EQ(failureOf(restart), "");
  EXPECT_EQ(service->running(), (std::vector<std::size_t>{2, 3}));
}

TEST_F(ScreenCaptureRestart, TheFirstErrorIsReportedAfterTheOtherTilesRestarted) {
  startBoth();
  // The armed failure hits the first start of the restart, that of stream 2 for tile 0. Tile 1
  // still gets stream 3, and the error surfaces only at the end.
  service->failNext(Call::start, CaptureError::of(platform::kCaptureInternal));
  auto restart = run(capture->restartStreams());
  ASSERT_TRUE(finish(restart));
  EXPECT_EQ(failureOf(restart), "La capture de l’écran a échoué.");
  EXPECT_EQ(service->running(), (std::vector<std::size_t>{3}));
  // The failed record keeps its stream: a stop of it is still reported.
  service->stopByItself(2, CaptureError::of(platform::kCaptureInternal));
  queue.runUntilIdle();
  EXPECT_EQ(errors, (std::vector<std::string>{"Capture interrompue : La capture de l’écran a échoué."}));
}

TEST_F(ScreenCaptureRestart, AMissingScreenFailsBeforeAnyStreamIsTouched) {
  struct Case {
    const char* name;
    bool window;          // a window capture: no display number
    bool removeDisplay;   // the second display went away
  };
  for (const Case& c : {Case{"window capture", true, false}, Case{"display gone", false, true}}) {
    SCOPED_TRACE(c.name);
    capture = makeCapture();
    // The service outlives each capture, so this pass's streams begin at this index: 0 for the
    // window case, 1 for the display case.
    const std::size_t before = service->streamCount();
    if (c.window) {
      platform::ShareableWindow window{77, {0, 0, 800, 600}, "Éditeur", true, std::nullopt};
      ASSERT_TRUE(finish(run(capture->start({ContentFilter::ofWindow(window)}, {std::nullopt}, quality(), false,
                                            AudioCodec::aac, {}))));
    } else {
      startBoth();
      // The left display remains, yet one missing screen is enough to refuse the whole restart.
      displays.removeDisplay(right);
    }
    const auto runningBefore = service->running();
    auto restart = run(capture->restartStreams());
    ASSERT_TRUE(finish(restart));
    EXPECT_EQ(failureOf(restart), kMissingScreen);
    EXPECT_EQ(service->running(), runningBefore);
    // Zero stops shows that no stream was even briefly interrupted, which the running list alone
    // would not prove.
    for (std::size_t i = before; i < service->streamCount(); ++i) EXPECT_EQ(service->record(i).stops, 0);
    ASSERT_TRUE(finish(run(capture->stop())));
  }
}

TEST_F(ScreenCaptureRestart, FiltersBecomeDisplayFiltersWithTheExcludedWindow) {
  capture->excludedWindow = platform::ShareableWindow{5, {10, 10, 300, 200}, "Orvanta", true, std::nullopt};
  // The window with number 5 is listed with a new title and position, so the restart can match it
  // only by number.
  service->setWindows({{4, {0, 0, 10, 10}, "Autre", true, std::nullopt},
                       {5, {20, 20, 300, 200}, "Orvanta déplacé", true, std::nullopt}});
  // Started with a window filter of tile 0, on known displays.
  platform::ShareableWindow window{9, {0, 0, 640, 360}, "Vidéo", true, std::nullopt};
  ASSERT_TRUE(finish(run(capture->start({ContentFilter::ofWindow(window), filterOf(right)}, halves(), quality(),
                                        false, AudioCodec::aac, {left, right}))));
  auto restart = run(capture->restartStreams());
  ASSERT_TRUE(finish(restart));
  EXPECT_EQ(failureOf(restart), "");
  ASSERT_EQ(service->streamCount(), 4u);
  // Tile 0 started from a window filter, but its replacement is built from the display given for
  // it at start.
  const auto tile0 = service->record(2).filter;
  EXPECT_EQ(tile0.window, std::nullopt);
  ASSERT_TRUE(tile0.display.has_value());
  EXPECT_EQ(tile0.display->displayID, left);
  ASSERT_EQ(tile0.excludedWindows.size(), 1u);
  EXPECT_EQ(tile0.excludedWindows[0].title, "Orvanta déplacé");  // the content's own record of it
  EXPECT_EQ(service->record(3).filter.display->displayID, right);
}

TEST_F(ScreenCaptureRestart, HiddenTilesGetAStreamBackOnlyWhenTheyCarryTheSound) {
  struct Case {
    std::size_t hidden;
    bool audio;
    std::size_t newStreams;
  };
  // With tile 1 hidden and no sound, one stream exists before and after. With tile 0 hidden but
  // carrying the sound, both tiles have one, so two are replaced.
  for (const Case& c : {Case{1, false, 1}, Case{0, true, 2}}) {
    SCOPED_TRACE(c.hidden);
    capture = makeCapture();
    const std::size_t before = service->streamCount();
    startBoth(halves({c.hidden}), c.audio);
    const std::size_t made = service->streamCount();
    auto restart = run(capture->restartStreams());
    ASSERT_TRUE(finish(restart));
    EXPECT_EQ(failureOf(restart), "");
    EXPECT_EQ(service->streamCount() - made, made - before);
    EXPECT_EQ(service->streamCount() - made, c.newStreams);
    if (c.audio) {
      // The first stream created after the start belongs to tile 0, the hidden tile with the
      // sound. It keeps a screen output beside the audio one.
      const auto soundTile = service->record(made);
      EXPECT_EQ(soundTile.configuration.width, 640);
      EXPECT_EQ(soundTile.configuration.minimumFrameInterval, base::MediaTime::make(1, 2));
      EXPECT_EQ(soundTile.outputs, (std::vector<StreamOutputType>{StreamOutputType::screen, StreamOutputType::audio}));
    }
    ASSERT_TRUE(finish(run(capture->stop())));
  }
}

TEST_F(ScreenCaptureRestart, AStopOfAReplacedStreamIsIgnored) {
  startBoth();
  ASSERT_TRUE(finish(run(capture->restartStreams())));
  // Not read again: the variable matters for its lifetime, which lasts to the end of the test.
  auto oldStream = service->stream(0);  // as if the backend still held it
  service->stopByItself(0, CaptureError::of(platform::kCaptureContentGone));
  // Draining the queue first gives a wrongly forwarded stop the chance to appear; otherwise the
  // empty list would prove nothing.
  queue.runUntilIdle();
  EXPECT_TRUE(errors.empty());
  // The same error on the current stream of tile 0 is reported, so what decides is which stream
  // stopped, not the error.
  service->stopByItself(2, CaptureError::of(platform::kCaptureContentGone));
  queue.runUntilIdle();
  EXPECT_EQ(errors, (std::vector<std::string>{
                        L("Capture interrompue : ", "L’écran ou la fenêtre capturés n’existent plus.")}));
}

}  // namespace
}  // namespace pelorin::testing
