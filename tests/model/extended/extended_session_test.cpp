// Extended screens through the model's Cast start on the simulated desktop:
// made, placed, settled, captured and removed, and each way the road fails.
#include <algorithm>
#include <utility>

#include "base/localized.h"
#include "displays/virtual_display_bridge.h"
#include "model/extended/extended_fixture.h"
#include "model/extended_screens.h"

namespace pelorin::testing {
namespace {

using platform::DisplayId;
using platform::DisplayInfo;

// The simulated desktop, behind a system that behaves differently in one way.
class ForwardingServer : public platform::DisplayServer {
 public:
  // The test keeps its own pointer to the same simulated desktop, so limits, failures and moves it
  // sets there show through this wrapper. A subclass overrides only the calls that should differ.
  explicit ForwardingServer(std::shared_ptr<platform::SimDisplayServer> inner) : inner_(std::move(inner)) {}
  bool virtualDisplaysAvailable() const override { return inner_->virtualDisplaysAvailable(); }
  std::optional<std::vector<DisplayId>> onlineDisplays() override { return inner_->onlineDisplays(); }
  std::optional<std::vector<DisplayId>> activeDisplays() override { return inner_->activeDisplays(); }
  std::optional<DisplayInfo> display(DisplayId id) override { return inner_->display(id); }
  std::optional<std::vector<platform::DisplayMode>> allModes(std::uint32_t id) const override {
    return inner_->allModes(id);
  }
  std::optional<platform::DisplayMode> currentMode(std::uint32_t id) const override { return inner_->currentMode(id); }
  std::unique_ptr<platform::DisplayConfiguration> beginConfiguration(platform::DisplayError& error) override {
    return inner_->beginConfiguration(error);
  }
  std::unique_ptr<platform::VirtualDisplay> createVirtualDisplay(
      const platform::VirtualDisplayDescriptor& descriptor) override {
    return inner_->createVirtualDisplay(descriptor);
  }

 protected:
  std::shared_ptr<platform::SimDisplayServer> inner_;
};

// Tells each virtual display's mode two pixels wider than the one it is in,
// as a system that keeps a mode of its own choosing would.
class OffModeServer final : public ForwardingServer {
 public:
  using ForwardingServer::ForwardingServer;
  std::optional<DisplayInfo> display(DisplayId id) override {
    auto info = inner_->display(id);
    // info is a copy, so the desktop itself keeps the true mode: a screen 960 pixels wide is told
    // as 962. Displays that are not virtual pass unchanged.
    if (info && info->isVirtual && info->mode) info->mode->pixelWidth += 2;
    return info;
  }
  std::optional<platform::DisplayMode> currentMode(std::uint32_t id) const override {
    auto mode = inner_->currentMode(id);
    // The desktop is asked whether the display is virtual, and the widening matches display(), so
    // both queries tell the same wrong mode.
    auto info = inner_->display(id);
    if (mode && info && info->isVirtual) mode->pixelWidth += 2;
    return mode;
  }
};

// Makes each virtual display as a compositor does in its own time: it comes
// online once the test releases it; one dropped on the way reports none.
class LateServer final : public ForwardingServer {
 public:
  using ForwardingServer::ForwardingServer;
  std::unique_ptr<platform::VirtualDisplay> createVirtualDisplay(
      const platform::VirtualDisplayDescriptor& descriptor) override {
    auto made = inner_->createVirtualDisplay(descriptor);
    if (!made) return nullptr;
    return std::make_unique<Late>(std::move(made), waiting_);
  }
  // Lets the displays on their way come online.
  void release() {
    // The list is emptied before any callback runs, because an answer can resume the start, which
    // then asks for the next screen and adds to the same list. That screen waits for the next
    // release(). The clear() matters because a moved-from vector has no promised contents.
    auto waiting = std::move(*waiting_);
    waiting_->clear();
    for (auto& online : waiting) online();
  }

 private:
  using Waiting = std::vector<std::function<void()>>;
  // A filled online_ marks the display as on its way. It is emptied by the answer or by the
  // destructor, whichever comes first, so the callback runs once. The waiting list is shared with
  // the server, and its entries may outlive the display.
  class Late final : public platform::VirtualDisplay {
   public:
    Late(std::unique_ptr<platform::VirtualDisplay> display, std::shared_ptr<Waiting> waiting)
        : display_(std::move(display)), waiting_(std::move(waiting)) {}
    // Marks the object dead before answering, so a queued entry that runs afterwards does not
    // touch it. A display still on its way answers 0, so whoever waits for it is not left without
    // an answer.
    ~Late() override {
      *alive_ = false;
      if (auto online = std::exchange(online_, nullptr)) online(0);
    }
    bool applySettings(const platform::VirtualDisplaySettings& settings) override {
      return display_->applySettings(settings);
    }
    DisplayId displayId() const override { return online_ ? 0 : display_->displayId(); }
    void bringOnline(const platform::VirtualDisplaySettings& settings, Online online) override {
      online_ = std::move(online);
      // The entry holds a plain this, checked through its own copy of alive_, and a copy of the
      // settings, as the caller's may be gone when release() runs it.
      waiting_->push_back([this, alive = alive_, settings] {
        if (!*alive) return;
        // Moved out first, so that displayId() already gives the real identifier while the
        // callback runs. Nothing of the object is used after the call, so the callback may destroy
        // it. Settings the system refuses are answered with 0.
        auto online = std::exchange(online_, nullptr);
        online(display_->applySettings(settings) ? display_->displayId() : 0);
      });
    }

   private:
    std::unique_ptr<platform::VirtualDisplay> display_;
    std::shared_ptr<Waiting> waiting_;
    Online online_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  };

  std::shared_ptr<Waiting> waiting_ = std::make_shared<Waiting>();
};

// A test calls desktop() first, then extended(), which creates the model; one that loops ends each
// round with model.reset() before the next desktop() replaces the services. A test that wants a
// modified system installs its wrapper between the first two calls, around the same screens.
class SimExtendedTest : public ExtendedSessionTest {
 protected:
  // One 1920 × 1080 display. The system's notifications come after the call
  // that caused them, or (noticesLater false) during it, before the caller
  // can tell which displays are new.
  void desktop(bool noticesLater = true) {
    screens = std::make_shared<platform::SimDisplayServer>(noticesLater ? &queue : nullptr);
    mac = screens->addDisplay({.uuid = "uuid-bureau", .name = "Bureau", .modes = {{1, 1920, 1080, 1920, 1080, 60}}});
    captureService = std::make_shared<platform::SimCaptureService>(*screens, queue);
    service = captureService;
    installDesktop(screens);
  }

  // Asks the desktop and not the model, so a screen the model has forgotten but not removed is
  // still found.
  std::vector<DisplayInfo> virtualDisplays() {
    std::vector<DisplayInfo> found;
    // Kept in a variable, as a range-for directly over value() of a temporary optional would read
    // a destroyed list.
    const auto online = screens->onlineDisplays();
    for (DisplayId id : online.value()) {
      auto info = screens->display(id);
      if (info && info->isVirtual) found.push_back(*info);
    }
    return found;
  }

  bool connecting() { return model->phase() == "Connexion à Salon"; }

  std::shared_ptr<platform::SimDisplayServer> screens;
  DisplayId mac = 0;
};

TEST(ExtendedScreenSerials, TileZeroKeepsTheSerialAndTheOthersGetTheirOwn) {
  // Tile n changes the top hexadecimal digit by an exclusive or with n: 1 becomes 0, 3 and 2 for
  // tiles 1, 2 and 3. The last digit goes from 8 to 9 in all three.
  EXPECT_EQ(extended_screens::serials(0x12345678, 4),
            (std::vector<std::uint32_t>{0x12345678, 0x02345679, 0x32345679, 0x22345679}));
  EXPECT_EQ(extended_screens::serials(0xF0000000, 2), (std::vector<std::uint32_t>{0xF0000000, 0xE0000001}));
  EXPECT_TRUE(extended_screens::serials(7, 0).empty());
}

TEST(ExtendedPointerRegions, OneTileIsTheWholePictureAndHiddenTilesHaveNone) {
  const std::vector<std::uint32_t> ids{11, 12, 13, 14};
  auto one = CastModel::pointerRegions(TilePlan{1, 1920, 1080, TileArrangement{}, DisplayReadability()}, {11});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].displayID, 11u);
  EXPECT_EQ(one[0].rect, std::nullopt);
  EXPECT_TRUE(CastModel::pointerRegions(TilePlan{1, 1920, 1080, TileArrangement{}, DisplayReadability()}, {}).empty()) << "a window";

  // Tile 2 is hidden, so its display 13 must have no region and the list closes up to 11, 12, 14.
  TileArrangement hidden{TileArrangement::Style::even, 0, {2}};
  auto three = CastModel::pointerRegions(TilePlan{4, 1920, 1080, hidden, DisplayReadability()}, ids);
  const auto frames = hidden.frames(4, 1920, 1080);
  ASSERT_EQ(three.size(), 3u);
  const std::vector<std::uint32_t> drawn{11, 12, 14};
  for (std::size_t i = 0; i < three.size(); ++i) {
    EXPECT_EQ(three[i].displayID, drawn[i]);
    ASSERT_TRUE(three[i].rect);
    // Identifiers start at 11, so subtracting 11 gives the tile's index: display 14 is tile 3,
    // whose frame keeps its place in the list although tile 2 is hidden.
    const Rect& tile = frames.at(drawn[i] - 11);
    EXPECT_EQ(*three[i].rect, (platform::DisplayRect{tile.x, tile.y, tile.width, tile.height}));
    EXPECT_GT(tile.width, 0);
  }
  EXPECT_NE(*three[0].rect, *three[1].rect);
}

TEST_F(SimExtendedTest, ScreensArePlacedBesideTheDesktopCapturedAndRemoved) {
  struct Case {
    std::int64_t count, percent;
    std::int64_t tileWidth, tileHeight;
  };
  // Two screens share the width of 1920 as 960 each, and four take a quarter of the picture each.
  // The text size leaves the tile as it is and changes only the mode of the display behind it.
  for (const Case& c : std::vector<Case>{{1, 100, 1920, 1080},
                                         {2, 100, 960, 1080},
                                         {4, 100, 960, 540},
                                         {1, 150, 1920, 1080},
                                         {2, 150, 960, 1080},
                                         {4, 150, 960, 540}}) {
    SCOPED_TRACE(::testing::Message() << c.count << " screens at " << c.percent << " %");
    desktop();
    extended(c.count, "fullHD1080", c.percent);
    // Read before the start, so the profile is stored and the start uses the serial from which the
    // expected identities are computed.
    const std::uint32_t serial = profileSerial();
    auto started = startSelected();
    EXPECT_EQ(model->phase(), "Préparation");
    EXPECT_EQ(model->detail(), "Préparation de la source à partager…");
    ASSERT_EQ(model->virtualDisplays().size(), static_cast<std::size_t>(c.count));

    ASSERT_TRUE(runWithFrames([&] { return model->streaming(); })) << model->phase() << model->error().value_or("");
    EXPECT_EQ(model->detail(), "Bureau 1920 × 1080. Déplace une fenêtre vers « Orvanta — Écran TV ». Les réglages "
                               "d’affichage du bureau permettent de choisir sa position.");
    const auto made = virtualDisplays();
    ASSERT_EQ(made.size(), static_cast<std::size_t>(c.count));
    std::vector<std::uint32_t> ids;
    for (const auto& info : made) ids.push_back(info.id);
    EXPECT_EQ(model->liveDisplayIDs(), ids);
    EXPECT_EQ(model->filters().size(), made.size());
    const auto serials = extended_screens::serials(serial, c.count);
    // Pixels for each point: 1 at 100 %, 2 at 150 %.
    const std::int64_t points = c.percent == 100 ? 1 : 2;
    for (std::size_t i = 0; i < made.size(); ++i) {
      EXPECT_EQ(made[i].serial, serials[i]);
      EXPECT_EQ(made[i].vendor, 0x504Eu);
      ASSERT_TRUE(made[i].mode);
      // 150 %: two thirds of the tile in points, twice that in pixels.
      const std::int64_t width = c.percent == 100 ? c.tileWidth : c.tileWidth * 2 / 3;
      // Multiplying before dividing keeps whole numbers, as 2 / 3 alone would be 0. At 150 % a
      // tile 1080 high gives 720 points and 1440 pixels, one 540 high gives 360 and 720.
      const std::int64_t height = c.percent == 100 ? c.tileHeight : c.tileHeight * 2 / 3;
      EXPECT_EQ(made[i].mode->width, width);
      EXPECT_EQ(made[i].mode->height, height);
      EXPECT_EQ(made[i].mode->pixelWidth, width * points);
      EXPECT_EQ(made[i].mode->pixelHeight, height * points);
      EXPECT_GE(made[i].bounds.x, 1920) << "on the right of the desktop";
    }
    EXPECT_EQ(screens->display(mac)->bounds, (platform::DisplayRect{0, 0, 1920, 1080}));

    stopOnTheClock();
    EXPECT_TRUE(virtualDisplays().empty());
    EXPECT_TRUE(model->virtualDisplays().empty());
    EXPECT_TRUE(model->liveDisplayIDs().empty());
    EXPECT_EQ(model->arrangement(), nullptr);
    EXPECT_EQ(screens->onlineDisplays()->size(), 1u);
    EXPECT_EQ(screens->display(mac)->bounds, (platform::DisplayRect{0, 0, 1920, 1080}));
    EXPECT_FALSE(model->error());
    // The next round installs another desktop, so the model on this one must be gone first.
    model.reset();
  }
}

TEST_F(SimExtendedTest, TooSmallATileFailsBeforeAnyScreenIsMade) {
  struct Case {
    std::int64_t count, width, height;
    bool tooSmall;
  };
  // The check is made for the focus layout although the test chooses no style. Its side tiles take
  // a third of the width and, with four screens, a third of the height, and 320 × 180 is the
  // smallest allowed. Four screens at 900 × 540 would get side tiles of 300 × 180 and are refused,
  // while 960 × 540 just passes.
  for (const Case& c : std::vector<Case>{{1, 640, 360, false},
                                         {2, 640, 360, true},    // the side tile of focus: 214 wide
                                         {2, 1280, 720, false},
                                         {4, 960, 540, false},   // focus: side tiles of exactly 320 × 180
                                         {4, 900, 540, true},    // focus: 300 wide
                                         {4, 1280, 480, true}}) {  // focus: 160 high
    SCOPED_TRACE(::testing::Message() << c.count << " × " << c.width << "x" << c.height);
    desktop();
    extended(c.count, VideoQuality::fromSize(c.width, c.height)->rawValue, 100);
    auto started = startSelected();
    if (c.tooSmall) {
      EXPECT_EQ(model->error(), std::to_string(c.count) + " écrans demandent une image plus grande : choisis le 720p ou plus.");
      EXPECT_TRUE(model->virtualDisplays().empty());
      EXPECT_TRUE(virtualDisplays().empty());
    } else {
      EXPECT_FALSE(model->error());
      EXPECT_EQ(model->virtualDisplays().size(), static_cast<std::size_t>(c.count));
    }
    stopOnTheClock();
    EXPECT_TRUE(virtualDisplays().empty());
    model.reset();
  }
}

TEST_F(SimExtendedTest, ScreensStillClosingAreAwaitedThreeSecondsThenRetried) {
  for (bool closes : {true, false}) {
    SCOPED_TRACE(closes ? "the old screen closes" : "the old screen stays");
    desktop();
    extended(2, "fullHD1080", 100);
    // A screen of an earlier session with the second tile's identity.
    const std::uint32_t serial = extended_screens::serials(profileSerial(), 2)[1];
    // The old screen has a single mode of 960 × 540, not the 960 × 1080 of the new tile: the
    // shared serial is what makes the start wait.
    std::uint32_t widths[] = {960}, heights[] = {540}, id = 0;
    VirtualDisplayHandle old(pn_virtual_display_create_modes(widths, heights, 1, serial, &id));
    ASSERT_TRUE(old);

    auto started = startSelected();
    // One second in, the start has made neither of its screens, not even the first, whose own
    // serial is free.
    ticks(10);
    EXPECT_EQ(model->phase(), "Préparation");
    EXPECT_TRUE(model->virtualDisplays().empty());
    if (closes) old.reset();
    // This makes 29 ticks of 100 ms in all, just under three seconds: a screen that closed must
    // have let the start go on, and one that stays must not have failed it yet.
    ticks(19);
    EXPECT_FALSE(model->error());
    if (closes) {
      EXPECT_EQ(model->virtualDisplays().size(), 2u);
    } else {
      EXPECT_TRUE(model->virtualDisplays().empty());
      ticks(1);
      EXPECT_EQ(model->error(), "Le système termine la fermeture du second écran. La connexion reprendra dès qu’il sera "
                                "disponible.");
      EXPECT_TRUE(model->reconnection().waiting) << "a retry";
      EXPECT_EQ(virtualDisplays().size(), 1u) << "only the old screen";
    }
    stopOnTheClock();
    old.reset();
    model.reset();
  }
}

TEST_F(SimExtendedTest, AScreenThatCannotBeMadeLeavesTheOthersForTheTeardown) {
  struct Case {
    std::int64_t count;
    std::size_t systemLimit;
    std::string size;
  };
  // Half of 1366 is 683, and the tile takes the even 682 below it; half of 768 is 384. A limit of
  // 2 lets two of the four screens be made before the third fails, and a limit of 0 fails the
  // first.
  for (const Case& c : std::vector<Case>{{4, 2, "682 × 384"}, {2, 0, "682 × 768"}, {1, 0, "1366 × 768"}}) {
    SCOPED_TRACE(c.count);
    desktop();
    extended(c.count, VideoQuality::fromSize(1366, 768)->rawValue, 100);
    screens->limitVirtualDisplays(c.systemLimit);
    auto started = startSelected();
    EXPECT_EQ(model->error(),
              "L’écran virtuel " + c.size + " n’a pas pu être créé. Essaie le 720p ou le mode Écran.");
    // The screens made before the failure still exist when the error appears, and go only with the
    // teardown one tick later.
    EXPECT_EQ(model->virtualDisplays().size(), c.systemLimit);
    EXPECT_EQ(virtualDisplays().size(), c.systemLimit);
    ticks(1);
    EXPECT_TRUE(model->virtualDisplays().empty());
    EXPECT_TRUE(virtualDisplays().empty()) << "removed by the teardown";
    EXPECT_FALSE(model->reconnection().waiting);
    model.reset();
  }
}

TEST_F(SimExtendedTest, WithoutAddedNoticesThePlacementWaitsFortyTicks) {
  for (bool notices : {true, false}) {
    SCOPED_TRACE(notices ? "notices" : "no notices");
    desktop(notices);
    extended(2, "fullHD1080", 100);
    auto started = startSelected();
    int tick = 0;
    while (screens->completedTransactions().empty() && tick < 70) {
      ticks(1);
      ++tick;
    }
    // With notices the placement happens on the first tick; without them forty ticks are spent
    // waiting and the next one places the screens.
    EXPECT_EQ(tick, notices ? 1 : 41);
    EXPECT_EQ(screens->completedTransactions().size(), 1u);
    EXPECT_TRUE(runWithFrames([&] { return model->streaming(); })) << model->error().value_or("");
    stopOnTheClock();
    model.reset();
  }
}

// A screen the system made while the start waited was listed, and reported
// as added, before the system answered: the placement does not wait for
// another report.
TEST_F(SimExtendedTest, ScreensMadeWhileTheStartWaitedArePlacedAtOnce) {
  desktop();
  auto late = std::make_shared<LateServer>(screens);
  installDesktop(late);
  extended(2, "fullHD1080", 100);
  auto started = startSelected();
  // Screens are asked for one at a time, so each needs its own release(). The first runUntilIdle()
  // lets the start reach its wait, the second lets it take the answer and ask for the next. This
  // loop does not advance the clock, so the ticks counted below start after both screens are
  // online.
  for (int i = 0; i < 10 && virtualDisplays().size() < 2; ++i) {
    queue.runUntilIdle();
    late->release();
    queue.runUntilIdle();
  }
  ASSERT_EQ(virtualDisplays().size(), 2u);
  int tick = 0;
  while (screens->completedTransactions().empty() && tick < 70) {
    ticks(1);
    ++tick;
  }
  EXPECT_EQ(tick, 1);
  EXPECT_TRUE(runWithFrames([&] { return model->streaming(); })) << model->error().value_or("");
  stopOnTheClock();
  model.reset();
}

TEST_F(SimExtendedTest, AModeThatNeverMatchesGivesUpAfterSeventyTicks) {
  desktop();
  installDesktop(std::make_shared<OffModeServer>(screens));
  extended(2, "fullHD1080", 100);
  auto started = startSelected();
  // One tick short of the limit, the start is still looking. It has placed the screens once and
  // does not place them again while the mode is wrong.
  ticks(69);
  EXPECT_FALSE(model->error());
  EXPECT_FALSE(model->settling());
  EXPECT_EQ(screens->completedTransactions().size(), 1u) << "placed once";
  ticks(1);
  EXPECT_EQ(model->error(),
            "Le système a créé l’écran virtuel, mais la capture ne le voit pas. Réessaie ou utilise le mode Écran.");
  EXPECT_TRUE(model->settling());
  EXPECT_TRUE(virtualDisplays().empty()) << "removed by the teardown";
  // The first settling round comes after 250 ms, finds nothing to keep and ends the settling.
  queue.advance(250ms);
  EXPECT_FALSE(model->settling()) << "no arrangement left to keep";
}

TEST_F(SimExtendedTest, APlacementOrAListingThatFailsEndsTheStartWithItsDescription) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string text;
  };
  // Failures are stored as functions because each round makes new service objects: screens and
  // captureService are looked up only when the function is called, after desktop().
  const std::vector<Case> cases{
      {"placement refused", [&] { screens->failNextComplete(platform::kDisplayCannotComplete); },
       DisplayArrangement::ArrangementError::configuration(platform::kDisplayCannotComplete).errorDescription()},
      {"content unreadable",
       [&] {
         captureService->failNext(platform::SimCaptureService::Call::content,
                                  platform::CaptureError::of(platform::kCaptureInternal));
       },
       platform::CaptureError::of(platform::kCaptureInternal).description},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop();
    extended(2, "fullHD1080", 100);
    c.fail();
    auto started = startSelected();
    // With notices on, the first tick already brings the placement and the listing, so either
    // failure shows here.
    ticks(1);
    EXPECT_EQ(model->error(), c.text);
    EXPECT_FALSE(model->reconnection().waiting);
    EXPECT_TRUE(virtualDisplays().empty()) << "removed by the teardown";
    stopOnTheClock();
    model.reset();
  }
}

TEST_F(SimExtendedTest, AStopDuringTheSettlingEndsTheStartSilentlyAndACancelFails) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "start task cancelled" : "user stop");
    // No added notices: the loop waits for them.
    desktop(false);
    extended(2, "fullHD1080", 100);
    auto started = startSelected();
    // Five ticks into the forty of waiting, the screens exist and none has been placed.
    ticks(5);
    EXPECT_FALSE(started.done());
    if (cancel) {
      started.cancel();
      queue.runUntilIdle();
      EXPECT_TRUE(started.done());
      EXPECT_EQ(model->error(), "Le démarrage a été annulé.");
      EXPECT_FALSE(model->reconnection().waiting);
    } else {
      stopOnTheClock();
      // Fifty more ticks go past the 41st, where the screens would have been placed, so a start
      // that outlived the stop would show as a transaction below.
      ticks(50);
      EXPECT_TRUE(started.done());
      EXPECT_FALSE(model->error());
      EXPECT_EQ(model->phase(), "Prêt à diffuser");
      EXPECT_FALSE(model->busy());
    }
    EXPECT_TRUE(screens->completedTransactions().empty());
    EXPECT_TRUE(virtualDisplays().empty());
    stopOnTheClock();
    model.reset();
  }
}

// The start waits for each screen without holding the main queue. A stop
// while a screen is on its way ends the start silently and leaves no screen,
// even once the system answers late; a cancelled start fails at the
// system's answer and its teardown removes the screen that answer made.
TEST_F(SimExtendedTest, AStopOrACancelWhileAScreenIsMadeLeavesNoScreen) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "start task cancelled" : "user stop");
    desktop();
    auto late = std::make_shared<LateServer>(screens);
    installDesktop(late);
    extended(2, "fullHD1080", 100);
    auto started = startSelected();
    ticks(2);
    EXPECT_FALSE(started.done());
    EXPECT_EQ(model->virtualDisplays().size(), 1u) << "the first screen, on its way";
    EXPECT_TRUE(virtualDisplays().empty());
    if (cancel) {
      started.cancel();
      // Cancelling does not end the wait for the system; release() delivers the answer, and the
      // start fails when it resumes.
      late->release();
      queue.runUntilIdle();
      EXPECT_TRUE(started.done());
      EXPECT_EQ(model->error(), "Le démarrage a été annulé.");
    } else {
      stopOnTheClock();
      // Runs the entry the screen left in the list: if its display was dropped meanwhile, alive_
      // is false and nothing comes online.
      late->release();
      ticks(2);
      EXPECT_TRUE(started.done());
      EXPECT_FALSE(model->error());
      EXPECT_EQ(model->phase(), "Prêt à diffuser");
    }
    ticks(2);
    EXPECT_TRUE(model->virtualDisplays().empty());
    EXPECT_TRUE(virtualDisplays().empty());
    // A serial still counted as active would make the next start wait, as it does for an old
    // screen that is closing.
    EXPECT_FALSE(pn_virtual_display_identity_active(profileSerial())) << "free for the next start";
    stopOnTheClock();
    model.reset();
  }
}

TEST_F(SimExtendedTest, AScreenMovedBehindTheProgramsBackIsPutBackAndLogged) {
  desktop();
  extended(2, "fullHD1080", 100);
  auto started = startSelected();
  for (int i = 0; i < 10 && !connecting(); ++i) ticks(1);
  ASSERT_TRUE(connecting());
  ASSERT_TRUE(model->settling());
  const DisplayId first = model->liveDisplayIDs().at(0);
  const auto placed = screens->display(first)->bounds;
  screens->moveDisplay(first, {-960, 1080});
  queue.runUntilIdle();
  // Makes sure the move took effect; otherwise the next check would pass without anything having
  // been put back.
  ASSERT_NE(screens->display(first)->bounds, placed);
  queue.advance(250ms);
  EXPECT_EQ(screens->display(first)->bounds, placed);
  EXPECT_TRUE(log.contains("Orvanta: disposition remise en place après un déplacement par le système"));
  // Twelve rounds of 250 ms make three seconds, after which the settling is over.
  queue.advance(3s);
  EXPECT_FALSE(model->settling()) << "twelve rounds";
}

}  // namespace
}  // namespace pelorin::testing
