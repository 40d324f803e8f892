// The screen-capture guide on the simulated permission and the virtual
// clock: its states, its timings, and that a cancelled guide stays quiet.
#include "ui/windows/permission_guide.h"

#include <gtest/gtest.h>

#include <QTest>
#include <algorithm>

#include "windows_fixture.h"

namespace pelorin::windows {
namespace {

using Access = screen_access::SimScreenAccess::State;
using State = PermissionGuide::State;

// Builds guides whose outside effects are only recorded. Closing and relaunching count up, and
// probes wait for an answer from the test, so each test decides what happens and when on the
// virtual clock.
class PermissionGuideTest : public testing::WindowsTest {
 protected:
  std::unique_ptr<PermissionGuide> open(Access access, bool smokeTest = false, std::string settingsUrl = {},
                                        bool sharingDialog = false) {
    // The access state is set before the guide exists, because opening it may already ask the
    // system. The model starts as not permitted, so a later true value must come from the guide.
    access_.setState(access);
    model().setPermitted(false);
    auto guide = std::make_unique<PermissionGuide>(
        PermissionGuideServices{queue_, model(), access_,
                                [this](std::function<void(bool)> answer) {
                                  // The answer is kept and not called, which leaves the probe
                                  // running until answerProbe. The counter also remembers probes
                                  // that have been answered since, while probes_ holds only the
                                  // open ones.
                                  ++probesStarted_;
                                  probes_.push_back(std::move(answer));
                                },
                                [this] { ++relaunches_; }, opener_, std::move(settingsUrl), smokeTest,
                                sharingDialog},
        [this] { ++closes_; });
    guide->show();
    return guide;
  }
  // The model's display listing answers with `count` displays.
  void listDisplays(int count) {
    // Exactly one request must be waiting, so a missing or repeated refresh fails here. The
    // assertion leaves only this helper, and the calling test goes on.
    ASSERT_EQ(listing_.pending.size(), 1u);
    ShareableContent content;
    for (int i = 0; i < count; ++i) content.displays.push_back({static_cast<std::uint32_t>(i + 1), {}, {0, 0, 1920, 1080}});
    // The request leaves the queue before its completion runs, so a new request made during that
    // call is not removed by mistake.
    auto completion = std::move(listing_.pending.front());
    listing_.pending.pop_front();
    completion(std::move(content), {});
    // Runs the work that is due now without moving the clock, so timings measured after this call
    // start from the answer.
    advance(0);
  }
  void answerProbe(bool granted) {
    ASSERT_EQ(probes_.size(), 1u);
    auto answer = std::move(probes_.front());
    // Cleared before the answer is given, so a probe started by the answer itself would be kept.
    probes_.clear();
    answer(granted);
  }
  // Every text the sheet shows, top to bottom.
  static std::vector<std::string> texts(const PermissionGuide& guide) {
    std::vector<std::string> shown;
    for (const QLabel* label : guide.findChildren<QLabel*>()) {
      // Visibility is judged relative to the guide, so the result doesn't depend on whether the
      // window itself is on screen. Empty labels are skipped.
      if (!label->text().isEmpty() && label->isVisibleTo(&guide)) shown.push_back(label->text().toStdString());
    }
    return shown;
  }
  static bool shows(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }
  // Steps are numbered from 1 in the guide, so index 0 of the result is step 1.
  static std::vector<bool> steps(const PermissionGuide& guide) {
    return {guide.stepDone(1), guide.stepDone(2), guide.stepDone(3)};
  }

  testing::RecordingOpener opener_;
  std::vector<std::function<void(bool)>> probes_;
  int closes_ = 0, relaunches_ = 0, probesStarted_ = 0;
};

TEST_F(PermissionGuideTest, PermissionAlreadyThereWaitsOnePauseThenClosesAfterTheRefresh) {
  auto guide = open(Access::granted);
  EXPECT_EQ(access_.requests(), 0) << "permitted: the system is not asked";
  // The first check comes one second after opening. Stopping at 0.999 and then adding 0.001 tests
  // both sides of that limit.
  advance(0.999);
  EXPECT_EQ(guide->state(), State::waiting) << "every opening starts waiting";
  EXPECT_EQ(steps(*guide), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(guide->primaryButton()->text().toStdString(), "Ouvrir les réglages");

  advance(0.001);
  EXPECT_EQ(guide->state(), State::granted);
  EXPECT_TRUE(model().permitted());
  // The pause before closing has not started yet, since it counts from the display list and not
  // from the grant. Even five seconds without a list must close nothing.
  advance(5);
  EXPECT_EQ(closes_, 0) << "the close waits for the refreshed display list";
  listDisplays(1);
  EXPECT_EQ(steps(*guide), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(guide->statusText()->text().toStdString(), "C’est bon, tout est prêt !");
  EXPECT_EQ(guide->primaryButton()->text().toStdString(), "Continuer");
  // Once the list has arrived, the success text stays for 1.2 seconds before the guide closes.
  advance(1.199);
  EXPECT_EQ(closes_, 0);
  advance(0.001);
  EXPECT_EQ(closes_, 1);
  advance(10);
  EXPECT_EQ(closes_, 1);
  EXPECT_EQ(relaunches_, 0);
  // A permission that this process can see directly is accepted without starting a probe.
  EXPECT_TRUE(probes_.empty());
}

TEST_F(PermissionGuideTest, PermissionWithoutAnyDisplayRelaunchesAfterAPause) {
  auto guide = open(Access::granted);
  advance(1);
  // An empty display list means the permission is not effective in this process yet. The third
  // step stays open, and the guide relaunches instead of closing.
  listDisplays(0);
  EXPECT_EQ(guide->state(), State::relaunching);
  EXPECT_EQ(steps(*guide), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(guide->statusText()->text().toStdString(), "Accord reçu ! Orvanta redémarre pour l’appliquer…");
  EXPECT_EQ(guide->primaryButton()->text().toStdString(), "Relancer Orvanta");
  // The relaunch comes 1.5 seconds after the empty list, which leaves time to read the message.
  advance(1.499);
  EXPECT_EQ(relaunches_, 0);
  advance(0.001);
  EXPECT_EQ(relaunches_, 1);
  EXPECT_EQ(closes_, 0);
}

TEST_F(PermissionGuideTest, ASmokeRunShowsTheRelaunchButNeverStartsAnotherCopy) {
  auto guide = open(Access::granted, true);
  advance(1);
  listDisplays(0);
  EXPECT_EQ(guide->state(), State::relaunching);
  // Ten seconds is far beyond the 1.5-second pause, so the relaunch is skipped and not merely
  // late.
  advance(10);
  EXPECT_EQ(relaunches_, 0);
  EXPECT_EQ(closes_, 0);
  EXPECT_EQ(access_.requests(), 0);
}

TEST_F(PermissionGuideTest, PermissionForTheNextLaunchOnlyRelaunchesInsteadOfPolling) {
  auto guide = open(Access::grantedOnNextLaunch);
  // The system is asked on opening, before any time passes. Polling never asks again, as the last
  // line of the test checks.
  EXPECT_EQ(access_.requests(), 1);
  advance(1);
  // After one second this process still sees no permission, so a probe has started. The refusal
  // leaves the guide waiting.
  answerProbe(false);
  EXPECT_EQ(guide->state(), State::waiting);
  // The next pause counts from the probe's answer, so two probes never overlap.
  advance(0.999);
  EXPECT_TRUE(probes_.empty()) << "the next probe waits for a whole pause";
  advance(0.001);
  // The probe sees the grant while this process does not, and that difference leads to a relaunch
  // instead of a close.
  answerProbe(true);
  EXPECT_EQ(guide->state(), State::relaunching);
  EXPECT_FALSE(model().permitted()) << "this process is still not permitted";
  advance(1.5);
  EXPECT_EQ(relaunches_, 1);
  advance(10);
  EXPECT_TRUE(probes_.empty()) << "no polling after the grant";
  EXPECT_EQ(access_.requests(), 1) << "asked once only";
}

TEST_F(PermissionGuideTest, SmokeRunsNeverAskButStillPoll) {
  auto guide = open(Access::denied, true);
  advance(1);
  EXPECT_EQ(access_.requests(), 0);
  EXPECT_EQ(probes_.size(), 1u);
  answerProbe(false);
  // The grant now shows in this process, so the next check finds it without needing a second
  // probe.
  access_.setState(Access::granted);
  advance(1);
  EXPECT_EQ(guide->state(), State::granted);
}

TEST_F(PermissionGuideTest, ButtonsAndReturnFollowTheState) {
  auto guide = open(Access::denied, false, "settings:privacy");
  EXPECT_FALSE(guide->relaunchLink()->isVisibleTo(guide.get()));
  // Before anything is granted, Return acts like the main button: it opens the settings address
  // and marks the first step as done.
  QTest::keyClick(guide.get(), Qt::Key_Return);
  EXPECT_EQ(guide->state(), State::asked) << "Return presses “Ouvrir les réglages”";
  EXPECT_EQ(opener_.opened, (std::vector<std::string>{"settings:privacy"}));
  EXPECT_EQ(steps(*guide), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(guide->statusText()->text().toStdString(), "En attente de ton accord dans les réglages…");
  EXPECT_TRUE(guide->relaunchLink()->isVisibleTo(guide.get()));
  // The link relaunches at once, without a pause. The relaunch is only counted here, so the guide
  // lives on and keeps polling.
  QTest::mouseClick(guide->relaunchLink(), Qt::LeftButton);
  EXPECT_EQ(relaunches_, 1);

  access_.setState(Access::granted);
  advance(1);
  EXPECT_FALSE(guide->relaunchLink()->isVisibleTo(guide.get())) << "gone once granted";
  listDisplays(1);
  QTest::keyClick(guide.get(), Qt::Key_Return);
  EXPECT_EQ(closes_, 1) << "Return presses “Continuer”";
  // The Return key closed the sheet while the 1.2-second pause was still running. When that pause
  // ends, it must not close a second time.
  advance(5);
  EXPECT_EQ(closes_, 1) << "the automatic close does not follow a closed sheet";
}

TEST_F(PermissionGuideTest, RelaunchingAnswersNoReturnAndItsButtonRelaunchesAtOnce) {
  auto guide = open(Access::granted);
  advance(1);
  listDisplays(0);
  // Return is ignored in this state, while a click on the button skips the rest of the pause.
  QTest::keyClick(guide.get(), Qt::Key_Return);
  EXPECT_EQ(relaunches_, 0);
  EXPECT_EQ(closes_, 0);
  QTest::mouseClick(guide->primaryButton(), Qt::LeftButton);
  EXPECT_EQ(relaunches_, 1);
}

TEST_F(PermissionGuideTest, WithoutSettingsToOpenTheButtonOnlyMarksAsked) {
  // The settings address is empty by default. The click still counts as asking, but nothing is
  // passed to the opener.
  auto guide = open(Access::denied);
  QTest::mouseClick(guide->primaryButton(), Qt::LeftButton);
  EXPECT_TRUE(guide->asked());
  EXPECT_TRUE(opener_.opened.empty());
}

// Once its sheet is gone, a guide closes nothing, probes nothing and never
// relaunches, whatever it was waiting for.
TEST_F(PermissionGuideTest, ACancelledGuideStaysQuiet) {
  struct Case {
    const char* name;
    Access access;
    std::function<void()> before;  // runs before "Plus tard"
    std::function<void()> after;   // what arrives afterwards
    bool permittedAfter;
  };
  const Case cases[] = {
      {"during the first pause, permission arriving", Access::denied,
       [this] {
         // The grant arrives halfway through the first second. The check already planned still
         // runs after the cancellation and records it in the model, hence permittedAfter is true.
         advance(0.5);
         access_.setState(Access::granted);
       },
       nullptr, true},
      {"during a later pause", Access::denied,
       [this] {
         // One refused probe moves the guide into its second pause, and the cancellation falls in
         // the middle of it. The grant that follows counts only for the next launch, so the model
         // stays not permitted.
         advance(1);
         answerProbe(false);
         advance(0.5);
       },
       [this] { access_.setState(Access::grantedOnNextLaunch); }, false},
      {"while the display list is read", Access::granted, [this] { advance(1); },
       [this] { listDisplays(1); }, true},
      {"during the pause before closing", Access::granted,
       [this] {
         advance(1);
         listDisplays(1);
         // This is half of the 1.2-second pause, so the automatic close is still pending when the
         // guide is cancelled.
         advance(0.6);
       },
       nullptr, true},
      {"during the pause before relaunching", Access::granted,
       [this] {
         advance(1);
         listDisplays(0);
         // Again 0.6 seconds, this time within the 1.5-second pause before a relaunch.
         advance(0.6);
       },
       nullptr, true},
      {"while a probe runs", Access::grantedOnNextLaunch, [this] { advance(1); },
       [this] { answerProbe(true); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one fixture, so the counters and any unanswered probe of the previous row are
    // cleared before the next guide opens.
    closes_ = relaunches_ = probesStarted_ = 0;
    probes_.clear();
    auto guide = open(c.access);
    c.before();
    // Taken just before the cancellation, because some rows have already started a probe by then
    // and only later ones are forbidden.
    const int probes = probesStarted_;
    QTest::mouseClick(guide->laterButton(), Qt::LeftButton);
    EXPECT_EQ(closes_, 1) << "“Plus tard” closes once";
    EXPECT_TRUE(guide->cancelled());
    // Rows with nothing to deliver leave this function empty, and calling an empty std::function
    // would throw.
    if (c.after) c.after();
    // Longer than any of the guide's pauses, so each timer still pending has time to fire and
    // prove harmless.
    advance(10);
    EXPECT_EQ(closes_, 1);
    EXPECT_EQ(relaunches_, 0);
    EXPECT_EQ(probesStarted_, probes) << "no probe after cancellation";
    // The pass cut short still records a permission it sees.
    EXPECT_EQ(model().permitted(), c.permittedAfter);
    // A permission seen after the cancellation, as in the first row, must not leave a request for
    // the display list behind.
    EXPECT_TRUE(listing_.pending.empty());
  }
}

// On a Wayland desktop the system asks in its own sharing dialog when a cast
// starts: the guide explains that dialog instead of the settings' switch.
TEST_F(PermissionGuideTest, TheTextsFollowWhereTheSystemAsks) {
  struct Case {
    bool sharingDialog;
    std::vector<std::string> shown;
    std::string primary;
    bool later;
  };
  // Each row lists texts that must appear, not the full content. Forbidden words are checked
  // separately against every visible label.
  const std::vector<Case> cases = {
      {false,
       {"Le système demande ton accord pour que Orvanta montre ton écran sur la télé. Rien ne quitte ton réseau.",
        "Réponds au système", "Active Orvanta", "Reviens ici",
        "Si le système propose « Quitter et rouvrir », accepte : Orvanta se relance tout seul."},
       "Ouvrir les réglages", true},
      {true,
       {"Le système te demande, dans sa propre fenêtre de partage d’écran, quel écran ou quelle fenêtre Orvanta "
        "peut montrer sur la télé. Rien ne quitte ton réseau.",
        "Réponds au système",
        "Quand la diffusion démarre, choisis dans sa fenêtre l’écran ou la fenêtre à montrer, puis clique sur "
        "« Partager ».",
        "C’est retenu", "Orvanta garde ton choix : la prochaine diffusion de la même source ne demande plus rien.",
        "Refusé par erreur ?",
        "Relance la diffusion et choisis l’écran dans la fenêtre du système. Pour qu’il repose la question, efface "
        "le choix gardé dans le magasin d’autorisations du bureau."},
       "Compris", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sharingDialog ? "sharing dialog" : "settings");
    // Access is granted in both rows, but no time passes, so the guide still shows its opening
    // texts.
    auto guide = open(Access::granted, false, {}, c.sharingDialog);
    const auto shown = texts(*guide);
    EXPECT_TRUE(shows(shown, "Une autorisation, une seule fois"));
    for (const std::string& text : c.shown) EXPECT_TRUE(shows(shown, text)) << text;
    for (const std::string& text : shown) {
      EXPECT_EQ(text.find("macOS"), std::string::npos) << text;
      EXPECT_EQ(text.find("Mac "), std::string::npos) << text;
      // The settings' switch and relaunch mean nothing where a dialog asks.
      if (c.sharingDialog) {
        EXPECT_EQ(text.find("réglages"), std::string::npos) << text;
      }
    }
    EXPECT_EQ(guide->primaryButton()->text().toStdString(), c.primary);
    // With a sharing dialog there is nothing to put off, so the later button is hidden and
    // "Compris" is the only way on.
    EXPECT_EQ(guide->laterButton()->isVisibleTo(guide.get()), c.later);
  }
}

// The dialog comes with the next cast: the guide asks nothing, polls nothing,
// never relaunches, and its one button (or Return) closes it and lets the
// next cast start (and ask).
TEST_F(PermissionGuideTest, WithASharingDialogTheGuideOnlyExplains) {
  // A settings address is given although it must stay unused, so the empty opener list below
  // proves a choice and not a missing address.
  auto guide = open(Access::denied, false, "settings://privacy", true);
  // With the usual one-second pause, ten seconds would be enough to start a probe.
  advance(10);
  EXPECT_EQ(access_.requests(), 0);
  EXPECT_EQ(probesStarted_, 0);
  EXPECT_EQ(guide->state(), State::waiting);
  EXPECT_EQ(steps(*guide), (std::vector<bool>{false, false, false}));
  EXPECT_TRUE(guide->statusText()->text().isEmpty());
  EXPECT_FALSE(guide->relaunchLink()->isVisibleTo(guide.get()));
  QTest::keyClick(guide.get(), Qt::Key_Return);
  EXPECT_EQ(closes_, 1);
  EXPECT_TRUE(opener_.opened.empty()) << "no settings to open";
  advance(10);
  EXPECT_EQ(closes_, 1);
  EXPECT_EQ(relaunches_, 0);
  // Access is still denied, yet closing marks the model as permitted. Otherwise the next cast
  // could not start, and the system's dialog would never appear.
  EXPECT_TRUE(model().permitted()) << "the next cast asks in the system's dialog again";
}

TEST_F(PermissionGuideTest, PicturesOfBothSessions) {
  for (bool sharingDialog : {false, true}) {
    for (bool dark : {false, true}) {
      // The theme is set before the guide is built, so the guide is created in the colours it is
      // pictured in.
      setDark(dark);
      auto guide = open(Access::granted, false, {}, sharingDialog);
      // Half a second keeps the picture in the waiting state, before the first check at one
      // second.
      advance(0.5);
      guide->adjustSize();
      const QImage picture = testing::grabOnPaper(*guide);
      kit::testing::savePicture(picture, std::string("permission_guide_") + (sharingDialog ? "wayland_" : "x11_") +
                                             (dark ? "dark" : "light"));
      // Fitting the sheet to its content may change the height, but the width must stay the fixed
      // one.
      EXPECT_EQ(picture.width(), PaperSheet::kWidth);
    }
  }
  // Goes back to the light theme so that the setting does not carry over to later tests.
  setDark(false);
}

TEST_F(PermissionGuideTest, Pictures) {
  auto guide = open(Access::denied);
  QTest::mouseClick(guide->primaryButton(), Qt::LeftButton);
  // Still before the first check, so the picture shows the state just after the settings button
  // was pressed.
  advance(0.5);
  guide->adjustSize();
  kit::testing::savePicture(testing::grabOnPaper(*guide), "permission_guide_asked");
  access_.setState(Access::granted);
  // The clock goes from 0.5 to 1.5 seconds and so passes the check at one second, which sees the
  // grant and asks for the display list.
  advance(1);
  listDisplays(0);
  // This stays inside the 1.5-second pause, so the picture is taken before the relaunch happens.
  advance(0.5);
  guide->adjustSize();
  const QImage relaunching = testing::grabOnPaper(*guide);
  kit::testing::savePicture(relaunching, "permission_guide_relaunching");
  EXPECT_EQ(relaunching.width(), PaperSheet::kWidth);
}

}  // namespace
}  // namespace pelorin::windows
