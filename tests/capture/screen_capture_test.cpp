/*
 * Drives ScreenCapture through starts, rearrangements, stops and destruction against a simulated
 * capture service, then checks what the streams were told and what came back. The service numbers
 * streams in the order they are made, across captures, so tests read record(i) by that order or
 * from a count taken beforehand. Simulated latencies pass when a test advances the queue, whereas
 * samples and pictures arrive off the test's thread and need a lock or a wait. The rules for
 * reconnecting and resending, and the wording of failures, are checked from tables without
 * starting a capture.
 */
#include "capture/screen_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

#include "capture_fixture.h"
#include "base/localized.h"
#include "support/log_capture.h"

namespace pelorin::testing {
namespace {

using platform::StreamOutputType;
using Record = SimCaptureService::StreamRecord;
using Screen = std::vector<StreamOutputType>;

// Adds nothing to the fixture: the empty subclass gives these tests a suite name of their own, as
// the later ones do for theirs.
class ScreenCaptureStart : public CaptureFixture {};

// Drops what it is given. Having a sink at all is what counts: the settings test expects a queue
// depth of 5 with one and 3 without.
class NullSink final : public PictureSink {
 public:
  void present(std::shared_ptr<const video::Picture>, base::MediaTime) override {}
};

// Keeps what it is shown (on the capture queue).
class KeptPictures final : public PictureSink {
 public:
  // The lock is needed because the test polls from its own thread while pictures are still coming
  // in.
  void present(std::shared_ptr<const video::Picture> picture, base::MediaTime) override {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(picture));
  }
  // The number of pictures presented so far, not of those waiting: nothing is ever taken out, so a
  // difference between two counts is what was sent in between.
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  std::shared_ptr<const video::Picture> latest() {
    std::lock_guard lock(mutex_);
    // Null until the first picture has come; shownAt() accepts that and reads it as black.
    return seen_.empty() ? nullptr : seen_.back();
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<const video::Picture>> seen_;
};

// The picture number a simulated tile picture carries from column `x` of the
// first row on; 0 where black is drawn.
std::uint32_t shownAt(const std::shared_ptr<const video::Picture>& picture, int x) {
  // No picture yet reads as 0, so a test can start polling before the first one has come.
  if (!picture) return 0;
  std::uint32_t number = 0;
  // Copied rather than read through a cast pointer, since x need not be aligned for 32 bits. The
  // bytes x to x + 3 are read, so x must leave four bytes in the row.
  std::memcpy(&number, picture->plane(0) + x, sizeof number);
  // Black fills the plane with bytes of 0x10, so four of them together mean that no tile was drawn
  // there.
  return number == 0x10101010u ? 0 : number;
}

// Runs each layout on a capture of its own and compares the streams it made with the table. A
// hidden tile gets no stream, unless it is tile 0 and sound is wanted.
TEST_F(ScreenCaptureStart, StreamSettingsFollowTheTileCase) {
  struct Case {
    const char* name;
    std::size_t tiles;
    // May be shorter than the tile count: the last case gives one rectangle for two tiles, and the
    // second tile then counts as hidden.
    ScreenCapture::Rects frames;
    bool audio;
    bool sink;
    // Expected, per stream made (in tile order).
    std::vector<int> widths, heights, intervalDenominators;
    // Decides both the audio settings and whether an audio output is expected beside the screen
    // output.
    std::vector<bool> sound;
  };
  // Sizes come from the rectangles cut to whole numbers, not rounded: 641.9 by 359.5 gives 641 by
  // 359, and 320.7 gives 320. A hidden tile 0 kept for its sound runs at an interval of 1/2 s,
  // since nobody sees its pictures, while the visible tile stays at 1/30 s.
  const std::vector<Case> cases = {
      {"one tile", 1, {std::nullopt}, true, false, {1280}, {720}, {30}, {true}},
      {"one tile, sink", 1, {std::nullopt}, false, true, {1280}, {720}, {30}, {false}},
      {"tiled, hidden tile 1", 2, halves({1}), true, false, {640}, {360}, {30}, {true}},
      {"tiled, hidden tile 0 carries the sound", 2, halves({0}), true, false, {640, 640}, {360, 360}, {2, 30},
       {true, false}},
      {"tiled, hidden tile 0 without sound", 2, halves({0}), false, false, {640}, {360}, {30}, {false}},
      {"four tiles, odd sizes truncated", 4,
       {Rect{0, 0, 641.9, 359.5}, std::nullopt, Rect{0, 360, 320.7, 200}, std::nullopt}, false, false, {641, 320},
       {359, 200}, {30, 30}, {false, false}},
      {"a tile without a rectangle is hidden", 2, {Rect{0, 0, 640, 360}}, false, false, {640}, {360}, {30}, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The service lives through all the cases and its stream numbers go on, so this count is the
    // index of the first stream the case makes.
    const std::size_t before = service->streamCount();
    capture = makeCapture();
    if (c.sink) capture->pictureSink = std::make_shared<NullSink>();
    std::vector<ContentFilter> filters(c.tiles, filterOf(left));
    auto started = run(capture->start(filters, c.frames, quality(), c.audio, AudioCodec::opus, {}));
    ASSERT_TRUE(started.done());
    EXPECT_NO_THROW(started.result());
    EXPECT_EQ(capture->hasCompositor(), c.tiles >= 2);
    EXPECT_EQ(capture->tiled(), c.tiles >= 2);
    // Fatal, because the loop below reads one record for each expected stream and must not go past
    // those that were made.
    ASSERT_EQ(service->streamCount() - before, c.widths.size());
    for (std::size_t i = 0; i < c.widths.size(); ++i) {
      const Record made = service->record(before + i);
      EXPECT_EQ(made.configuration.width, c.widths[i]);
      EXPECT_EQ(made.configuration.height, c.heights[i]);
      EXPECT_EQ(made.configuration.minimumFrameInterval, base::MediaTime::make(1, c.intervalDenominators[i]));
      // A sink raises the number of buffered frames from 3 to 5.
      EXPECT_EQ(made.configuration.queueDepth, c.sink ? 5 : 3);
      EXPECT_EQ(made.configuration.capturesAudio, c.sound[i]);
      // Our own process is left out of the sound wherever sound is captured, and the setting stays
      // off on streams without sound.
      EXPECT_EQ(made.configuration.excludesCurrentProcessAudio, c.sound[i]);
      EXPECT_TRUE(made.configuration.showsCursor);
      EXPECT_TRUE(made.configuration.scalesToFit);
      EXPECT_TRUE(made.running);
      // The comparison includes the order: the screen output is added first, then the audio
      // output.
      const Screen outputs = c.sound[i] ? Screen{StreamOutputType::screen, StreamOutputType::audio}
                                        : Screen{StreamOutputType::screen};
      EXPECT_EQ(made.outputs, outputs);
    }
    // Wait for the stop to end before the next case replaces the capture, so that no stream of
    // this case is still running when the next one counts its own.
    ASSERT_TRUE(finish(run(capture->stop())));
  }
}

// One frame rate sets two things that must agree: the streams' minimum interval and the pacer's
// interval in nanoseconds. For 30 frames, 1,000,000,000 / 30 is cut to 33,333,333. A rate of 0 is
// taken as 1, which avoids a division by zero.
TEST_F(ScreenCaptureStart, FrameRateSetsIntervalAndPacer) {
  struct Case {
    std::int64_t frameRate;
    std::int32_t denominator;
    std::uint64_t pacerInterval;
  };
  for (const Case& c : {Case{0, 1, 1'000'000'000}, Case{1, 1, 1'000'000'000}, Case{30, 30, 33'333'333}}) {
    capture = makeCapture();
    auto started = run(capture->start({filterOf(left), filterOf(right)}, halves(), quality(c.frameRate), false,
                                      AudioCodec::aac, {left, right}));
    EXPECT_NO_THROW(started.result());
    // The newest stream belongs to the capture just started; earlier numbers are those of the
    // previous cases.
    EXPECT_EQ(service->record(service->streamCount() - 1).configuration.minimumFrameInterval,
              base::MediaTime::make(1, c.denominator));
    EXPECT_EQ(capture->pacerForTesting().interval, c.pacerInterval);
    // No frame has been delivered yet, so the pacer must not have a last send time.
    EXPECT_FALSE(capture->pacerForTesting().last.has_value());
  }
}

// A tiled capture labels each sample with its tile index, an untiled one with no index. The second
// half therefore expects nullopt, not tile 0.
TEST_F(ScreenCaptureStart, SamplesReachTheFramePathWithTheirTile) {
  auto started = startTwoTiles(halves());
  ASSERT_NO_THROW(started.result());
  service->deliverFrames();
  ASSERT_TRUE(waitForSamples(2));
  {
    std::lock_guard lock(mutex);
    // One delivery gives each running stream one picture, numbered in turn: tile 0 carries 1 and
    // tile 1 carries 2.
    EXPECT_EQ(samples, (std::vector<std::pair<std::optional<std::size_t>, std::uint32_t>>{{0, 1}, {1, 2}}));
    // Cleared so that the wait for one sample further down cannot be met by these two.
    samples.clear();
  }
  ASSERT_TRUE(finish(run(capture->stop())));
  capture = makeCapture();
  run(capture->start({filterOf(left)}, {std::nullopt}, quality(), false, AudioCodec::aac, {left}));
  service->deliverFrames();
  ASSERT_TRUE(waitForSamples(1));
  std::lock_guard lock(mutex);
  EXPECT_EQ(samples.front().first, std::nullopt);
}

TEST_F(ScreenCaptureStart, StopDuringStartCancelsItAndStopsWhatItStarted) {
  // Starts are made one after the other, each taking 10 ms: the first ends at 10 ms and the second
  // would end at 20 ms, which leaves a gap in which to stop.
  service->setLatency(Call::start, 10ms);
  auto started = startTwoTiles(halves());
  queue.advance(10ms);  // the first stream runs, the second is starting
  ASSERT_EQ(service->running().size(), 1u);
  auto stopped = run(capture->stop());
  // Long enough for the second start to end after the stop was asked for. The start call cannot be
  // taken back once it is under way, so its stream has to be stopped when it comes through.
  queue.advance(100ms);
  ASSERT_TRUE(finish(started) && finish(stopped));
  EXPECT_EQ(failureOf(started), "cancelled");
  EXPECT_TRUE(service->running().empty());
  EXPECT_GE(service->record(1).stops, 1);  // the stream it was starting is stopped again
  EXPECT_FALSE(capture->startingStreams());
  EXPECT_FALSE(capture->running());
  EXPECT_FALSE(capture->hasCompositor());
}

// A failed start must report the error that caused it, leave no stream running and clear both
// state flags, whichever step failed.
TEST_F(ScreenCaptureStart, FailuresEndTheStartWithTheirOwnError) {
  struct Case {
    // Not just a label: the lifecycle check at the end of the loop looks for a first letter 'e' to
    // recognise the encoder case. A renamed or added case must keep to that.
    const char* name;
    std::function<void()> arrange;
    std::string expected;
    // Streams the failing start has made: none if the encoder or the creation fails, two if the
    // refusal comes at start, by which time both tiles have their stream.
    std::size_t streamsMade;
  };
  const std::vector<Case> cases = {
      {"encoder refuses", [&] { encoders->scriptCreates({{encoder::kEncoderNotFound}, {encoder::kEncoderNotFound}}); },
       "L’encodeur H.264 ne peut pas démarrer (-12908)", 0},
      {"second stream cannot be made",
       [&] { service->failNext(Call::makeStream, CaptureError::of(platform::kCaptureInternal)); },
       "La capture de l’écran a échoué.", 0},
      {"second stream refuses to start",
       [&] {
         service->failNext(Call::start, CaptureError::of(platform::kCaptureStartRefused));
       },
       "La capture n’a pas pu démarrer.", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture = makeCapture();
    // Armed after the capture is made and right before its start, so that the failure meets this
    // case's start.
    c.arrange();
    const std::size_t before = service->streamCount();
    // Taken before the start because the start itself is one lifecycle step; a stop after it makes
    // two.
    const std::int64_t lifecycle = capture->lifecycle();
    auto started = startTwoTiles(halves());
    ASSERT_TRUE(finish(started));
    EXPECT_EQ(failureOf(started), c.expected);
    EXPECT_FALSE(capture->startingStreams());
    EXPECT_FALSE(capture->running());
    EXPECT_TRUE(service->running().empty());
    EXPECT_EQ(service->streamCount() - before, c.streamsMade);
    // The failed start stopped the whole capture (a second lifecycle step),
    // except when the encoder failed before anything else.
    EXPECT_EQ(capture->lifecycle(), lifecycle + (c.name[0] == 'e' ? 1 : 2));
  }
}

class ScreenCaptureRearrange : public CaptureFixture {};

// Walks one capture through four layouts. A change of size updates the running stream in place,
// hiding a tile stops its stream, and showing it again makes a new stream rather than restarting
// the old one.
TEST_F(ScreenCaptureRearrange, HidingStopsShowingStartsAndSameSettingsAreNotReapplied) {
  ASSERT_NO_THROW(startTwoTiles(halves()).result());
  ASSERT_EQ(service->streamCount(), 2u);

  capture->rearrange(halves());  // the same layout
  queue.runUntilIdle();
  EXPECT_EQ(service->record(0).updates + service->record(1).updates, 0);

  capture->rearrange({Rect{0, 0, 1280, 720}, std::nullopt});  // tile 1 hidden, tile 0 grows
  queue.runUntilIdle();
  EXPECT_EQ(service->record(0).updates, 1);
  EXPECT_EQ(service->record(0).configuration.width, 1280);
  // running() gives stream numbers, not tile numbers: here they still agree.
  EXPECT_EQ(service->running(), (std::vector<std::size_t>{0}));
  EXPECT_EQ(capture->tileFrames()[1], std::nullopt);

  capture->rearrange(halves());  // tile 1 shown again: a new stream
  queue.runUntilIdle();
  ASSERT_EQ(service->streamCount(), 3u);
  // Tile 1 now runs on stream 2; stream 1 stays stopped for good.
  EXPECT_EQ(service->running(), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(service->record(2).configuration.width, 640);
  EXPECT_TRUE(errors.empty());
}

// The regions are passed along to show that such a call is dropped as a whole: neither the tile
// frames nor the cursor's regions may change.
TEST_F(ScreenCaptureRearrange, AnotherTileCountOrAnUntiledCaptureChangesNothing) {
  const std::vector<CursorOverlay::Region> regions{{left, platform::DisplayRect{0, 0, 640, 360}}};
  ASSERT_NO_THROW(startTwoTiles(halves()).result());
  // One and then three rectangles for two tiles: too few is not read as hidden tiles here, unlike
  // at start.
  capture->rearrange({Rect{0, 0, 100, 100}}, regions);
  capture->rearrange({Rect{0, 0, 100, 100}, std::nullopt, std::nullopt}, regions);
  queue.runUntilIdle();
  EXPECT_EQ(capture->tileFrames(), halves());
  EXPECT_EQ(service->record(0).updates + service->record(1).updates, 0);
  EXPECT_EQ(service->running().size(), 2u);
  EXPECT_TRUE(capture->cursor()->regions().empty());

  capture = makeCapture();
  ASSERT_NO_THROW(run(capture->start({filterOf(left)}, {std::nullopt}, quality(), false, AudioCodec::aac, {left}))
                      .result());
  // The count matches this time, one for one, but the capture is untiled and a hidden tile must
  // not stop its only stream.
  capture->rearrange({std::nullopt}, regions);
  queue.runUntilIdle();
  EXPECT_EQ(capture->tileFrames(), ScreenCapture::Rects{std::nullopt});
  // Streams 0 and 1 belong to the first capture, so the untiled capture's stream is number 2.
  EXPECT_EQ(service->record(2).stops, 0);
  EXPECT_TRUE(capture->cursor()->regions().empty());
}

// Still screens send nothing new: the rearrangement itself sends the picture
// in its new layout.
TEST_F(ScreenCaptureRearrange, ANewLayoutReachesTheSinkWithoutANewCapture) {
  struct Case {
    const char* name;
    ScreenCapture::Rects frames;
    // The picture number expected at the left and right halves' first pixels
    // (0: black), from the tiles' numbers.
    std::function<std::pair<std::uint32_t, std::uint32_t>(std::uint32_t, std::uint32_t)> halvesShow;
  };
  const std::vector<Case> cases = {
      {"tiles swapped", {Rect{640, 0, 640, 360}, Rect{0, 0, 640, 360}},
       [](std::uint32_t first, std::uint32_t second) { return std::pair(second, first); }},
      {"second tile hidden", halves({1}),
       [](std::uint32_t first, std::uint32_t) { return std::pair(first, std::uint32_t{0}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<KeptPictures>();
    capture = makeCapture();
    capture->pictureSink = sink;
    // Leftovers of the previous case would satisfy the wait for two samples too early.
    samples.clear();
    ASSERT_NO_THROW(startTwoTiles(halves()).result());
    // The pacer reads the pictures' times against the uptime: one clock.
    uptime = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(queue.now().time_since_epoch()).count());
    service->deliverFrames();
    ASSERT_TRUE(waitForSamples(2));
    // With the capture queue drained, samples can be read below without the lock.
    capture->waitForQueueForTesting();
    // The two samples may come in either order, so the numbers are told apart by tile index and
    // not by position.
    const std::uint32_t first = samples[0].first == 0u ? samples[0].second : samples[1].second;
    const std::uint32_t second = samples[0].first == 0u ? samples[1].second : samples[0].second;
    // The pacer may have sent the first tile alone before the second came.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (shownAt(sink->latest(), 640) != second && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(shownAt(sink->latest(), 640), second);
    // A picture still on its way would be counted as the rearrangement's own, so the queue is
    // drained before counting.
    capture->waitForQueueForTesting();
    const std::size_t before = sink->count();

    capture->rearrange(c.frames, {});
    queue.runUntilIdle();
    capture->waitForQueueForTesting();
    // Exactly one more, with no frames delivered in between: the picture was composed again from
    // the tiles' last samples.
    ASSERT_EQ(sink->count(), before + 1);
    const auto [atLeft, atRight] = c.halvesShow(first, second);
    EXPECT_EQ(shownAt(sink->latest(), 0), atLeft);
    EXPECT_EQ(shownAt(sink->latest(), 640), atRight);
  }
}

// Tile 1 starts hidden, so showing it needs a new stream, and making that one fails. The change to
// tile 0 in the same call must still go through.
TEST_F(ScreenCaptureRearrange, CreationFailureGoesToOnErrorAndTheRestGoesOn) {
  ASSERT_NO_THROW(startTwoTiles(halves({1})).result());
  service->failNext(Call::makeStream, CaptureError::of(platform::kCaptureContentGone));
  capture->rearrange({Rect{0, 0, 320, 360}, Rect{640, 0, 640, 360}});
  queue.runUntilIdle();
  EXPECT_EQ(errors, (std::vector<std::string>{"L’écran ou la fenêtre capturés n’existent plus."}));
  EXPECT_EQ(service->record(0).configuration.width, 320);  // tile 0 still updated
  EXPECT_EQ(service->streamCount(), 1u);
}

TEST_F(ScreenCaptureRearrange, BackgroundStartEndingAfterAStopIsStoppedAgain) {
  ASSERT_NO_THROW(startTwoTiles(halves({1})).result());
  // Set after the first start, which therefore ended at once; the 20 ms apply to the stream that
  // the rearrangement starts.
  service->setLatency(Call::start, 20ms);
  capture->rearrange(halves());
  // Asked for while the rearrangement's start is still pending. The stream then comes up under a
  // capture that has stopped, and must be stopped in turn.
  auto stopped = run(capture->stop());
  queue.advance(50ms);
  ASSERT_TRUE(finish(stopped));
  queue.advance(50ms);
  ASSERT_EQ(service->streamCount(), 2u);
  EXPECT_TRUE(service->running().empty());
  EXPECT_GE(service->record(1).stops, 1);
}

TEST_F(ScreenCaptureRearrange, BackgroundStartFailureIsReportedAsAStreamStop) {
  ASSERT_NO_THROW(startTwoTiles(halves({1})).result());
  service->failNext(Call::start, CaptureError::of(platform::kCaptureStartRefused));
  capture->rearrange(halves());
  queue.runUntilIdle();
  // Carries the prefix of an interrupted stream, whereas a failure to make the stream is reported
  // with the bare message.
  EXPECT_EQ(errors, (std::vector<std::string>{L("Capture interrompue : ", "La capture n’a pas pu démarrer.")}));
}

class ScreenCaptureStreamStop : public CaptureFixture {};

TEST_F(ScreenCaptureStreamStop, AHeldStreamIsReportedOnceAndOthersAreIgnored) {
  ASSERT_NO_THROW(startTwoTiles(halves()).result());
  std::vector<int> codes;
  capture->onStreamError = [&](const CaptureError& error) { codes.push_back(error.code); };
  // The stream ends on its own, without a stop() from the capture. With onStreamError set, the
  // error goes there with its code and onError stays silent.
  service->stopByItself(1, CaptureError::of(platform::kCaptureContentGone));
  queue.runUntilIdle();
  EXPECT_EQ(codes, (std::vector<int>{platform::kCaptureContentGone}));
  EXPECT_TRUE(errors.empty());

  // Without onStreamError the French message goes to onError.
  capture->onStreamError = nullptr;
  service->stopByItself(0, CaptureError::of(platform::kCaptureConnectionInterrupted));
  queue.runUntilIdle();
  EXPECT_EQ(errors, (std::vector<std::string>{"Capture interrompue : La connexion au serveur d’affichage est perdue."}));

  // A stream the capture no longer holds: nothing.
  errors.clear();
  capture->rearrange(halves({1}));
  queue.runUntilIdle();
  service->stopByItself(1, CaptureError::of(platform::kCaptureInternal));
  queue.runUntilIdle();
  EXPECT_TRUE(errors.empty());
}

// The domain is looked at before the code: -3811 means retry in the capture's domain and end in
// another one. An error that carries no code at all also means end.
TEST_F(ScreenCaptureStreamStop, DispositionFollowsDomainAndCode) {
  struct Case {
    int code;
    CastFailureDisposition expected;
  };
  const Case cases[] = {
      {-3821, CastFailureDisposition::retry}, {-3811, CastFailureDisposition::retry},
      {-3810, CastFailureDisposition::end},   {-3807, CastFailureDisposition::end},
      {-3806, CastFailureDisposition::end},   {-3805, CastFailureDisposition::retry},
      {-3804, CastFailureDisposition::retry}, {-3803, CastFailureDisposition::end},
      {-3802, CastFailureDisposition::retry}, {-3801, CastFailureDisposition::end},
      {-3817, CastFailureDisposition::end},   {-3812, CastFailureDisposition::end},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScreenCapture::reconnectionDisposition(CaptureError(platform::kCaptureErrorDomain, c.code, "x")),
              c.expected)
        << c.code;
  }
  EXPECT_EQ(ScreenCapture::reconnectionDisposition(CaptureError("other", -3811, "x")), CastFailureDisposition::end);
  EXPECT_EQ(ScreenCapture::reconnectionDisposition(CastError("x")), CastFailureDisposition::end);
}

// Errors of our own carry French; a library's or the system's English text
// goes to the log and the user reads the capture's own sentence.
TEST(ScreenCaptureFailureText, OnlyOurOwnErrorsReachTheUser) {
  const std::string failed = "La capture de l’écran a échoué.";
  struct Case {
    // An exception_ptr keeps the real type of each error, so different types fit in one table and
    // failureDescription() can still tell them apart.
    std::exception_ptr error;
    std::string text;
    std::string logged;  // empty: nothing logged
  };
  // The logged text of a system_error is its own prefix, a colon and the system's message. That
  // message varies by platform, so it is taken from strerror instead of being written out.
  const Case cases[] = {
      {std::make_exception_ptr(CaptureError::of(platform::kCaptureContentGone)),
       "L’écran ou la fenêtre capturés n’existent plus.", ""},
      {std::make_exception_ptr(CastError("L’encodeur H.264 n’est pas prêt")), "L’encodeur H.264 n’est pas prêt", ""},
      {std::make_exception_ptr(std::runtime_error("Unsupported video resolution")), failed,
       "Orvanta: capture : Unsupported video resolution"},
      {std::make_exception_ptr(std::system_error(EAGAIN, std::generic_category(), "thread")), failed,
       std::string("Orvanta: capture : thread: ") + std::strerror(EAGAIN)},
      {std::make_exception_ptr(std::bad_alloc()), failed, "Orvanta: capture : std::bad_alloc"},
  };
  for (const Case& c : cases) {
    // One for each case, made before the call, so that a line logged by an earlier case cannot
    // count for this one.
    pelorin::testing::LogCapture log;
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& error) {
      EXPECT_EQ(ScreenCapture::failureDescription(error), c.text);
      if (c.logged.empty()) {
        EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
      } else {
        EXPECT_TRUE(log.contains(c.logged)) << ::testing::PrintToString(log.lines());
      }
    }
  }
}

class ScreenCaptureLifetime : public CaptureFixture {};

// Destroys the capture while its first stream runs and its second is still starting. Cleaning up
// must happen within the destructor, and whatever arrives later must find no one to call.
TEST_F(ScreenCaptureLifetime, DestructionStopsStreamsInvalidatesTheEncoderAndCallsNothingBack) {
  service->setLatency(Call::start, 10ms);
  auto started = startTwoTiles(halves());
  queue.advance(10ms);
  ASSERT_EQ(service->running().size(), 1u);
  capture->onStreamError = [](const CaptureError&) { ADD_FAILURE() << "called back after destruction"; };
  capture->onError = [](const std::string&) { ADD_FAILURE() << "called back after destruction"; };
  auto stream = service->stream(0);  // as if the backend still held it
  capture.reset();
  // Checked before the queue moves again: invalidating the encoder and stopping both streams may
  // not be left to a later task.
  EXPECT_EQ(encoders->journal().invalidations, 1);
  EXPECT_EQ(service->record(0).stops, 1);
  EXPECT_EQ(service->record(1).stops, 1);
  service->stopByItself(0, CaptureError::of(platform::kCaptureInternal));
  // Drops the test's own reference, without which stream 0 could not count as released below.
  stream.reset();
  service->deliverFrames();
  // Lets the pending start run to its end. It must finish as cancelled although the capture it was
  // working for is gone.
  queue.advance(100ms);
  ASSERT_TRUE(started.done());
  EXPECT_EQ(failureOf(started), "cancelled");
  EXPECT_TRUE(service->running().empty());
  EXPECT_TRUE(service->record(0).released && service->record(1).released);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(samples.empty());
}

// A latency above 1 settles it whatever the rest says; 1.0 does not. Otherwise an exact "capture"
// or "advance" decides, and a value in another case, such as "Advance", is passed over in favour
// of the anchor, which must be exactly "first".
TEST(ScreenCaptureEnvironment, ResendRuleReadsTheVariablesInOrder) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env environment;
    bool expected;
  };
  const Case cases[] = {
      {{}, false},
      {{{"ORVANTA_LATENCY", "1.1"}, {"ORVANTA_RESTAMP", "capture"}}, true},
      {{{"ORVANTA_LATENCY", "1.0"}, {"ORVANTA_RESTAMP", "capture"}, {"ORVANTA_ANCHOR", "first"}}, false},
      {{{"ORVANTA_RESTAMP", "advance"}}, true},
      {{{"ORVANTA_RESTAMP", "Advance"}, {"ORVANTA_ANCHOR", "first"}}, true},
      {{{"ORVANTA_ANCHOR", "First"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ScreenCapture::advancesEveryResend(c.environment), c.expected);
}

}  // namespace
}  // namespace pelorin::testing
