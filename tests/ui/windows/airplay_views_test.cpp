// The AirPlay card, banner and switch on a simulated model: what they show
// for each state, in both forms, and how they look.
#include "ui/windows/airplay_views.h"

#include <QFontInfo>
#include <QLayout>
#include <QTest>
#include <set>

#include "airplay/airplay.h"
#include "base/localized.h"
#include "platform/display/sim/sim_display_server.h"
#include "ui/windows/content_view.h"
#include "windows_fixture.h"

namespace pelorin::windows {
namespace {

using kit::Ink;

// Holds one shown view at a time, along with an opener that records requests instead of carrying
// them out. The model, queue and defaults come from the base fixture.
class AirPlayViewsTest : public testing::WindowsTest {
 protected:
  // The view alone in a window of that width, laid out and shown.
  template <typename View>
  View& shown(View* view, int width) {
    // Takes ownership and destroys the view shown before, so a reference returned by an earlier
    // call must not be used after the next one.
    window_ = std::unique_ptr<QWidget>(view);
    view->setFixedWidth(width);
    view->adjustSize();
    // Wrapped texts: as high as the lines take at that width.
    if (view->layout()->hasHeightForWidth()) view->setFixedHeight(view->layout()->totalHeightForWidth(width));
    view->show();
    // Lets pending show and layout events run, so that positions read afterwards are final.
    QCoreApplication::processEvents();
    return *view;
  }
  // Fills the model with the texts AirPlay::instruction() really gives for this name and waiting
  // time, instead of ones made up by the test.
  void waitFor(const std::string& tvName, double waited) {
    const AirPlay::Instruction instruction =
        AirPlay::instruction(AirPlayLink::waiting, tvName, AirPlay::SystemVersion{}, waited);
    model().setAirPlayWaiting(true);
    model().setAirPlayInstruction(instruction.steps);
    model().setAirPlayHelp(instruction.help);
  }

  testing::RecordingOpener opener_;
  // Declared after the opener so that it is destroyed first: the card inside was built with a
  // reference to that opener.
  std::unique_ptr<QWidget> window_;
};

// A kit font's size in pixels.
double pixels(const QFont& font) { return font.pointSizeF() / kit::kitFont(1, QFont::Normal).pointSizeF(); }

std::vector<std::string> texts(const std::vector<InkLabel*>& labels) {
  std::vector<std::string> result;
  for (const InkLabel* label : labels) result.push_back(label->text().toStdString());
  return result;
}

TEST_F(AirPlayViewsTest, CardNumbersTheStepsAndStylesTheHelpInBothForms) {
  struct Case {
    bool compact;
    double base;
    int padding, spacing, spinner, headerSize;
  };
  // Each row gives one form's sizes; the font checks further down are derived from its base size.
  for (const Case& c : {Case{true, 11, 10, 6, 13, 12}, Case{false, 12, 14, 8, 15, 14}}) {
    SCOPED_TRACE(c.compact);
    model().setAirPlayWaiting(true);
    model().setAirPlayInstruction({"Ouvre le Centre de contrôle.", "Choisis la TV.", "Choisis la TV."});
    model().setAirPlayHelp({"Toujours rien ?", "Réveille la TV.", "Réveille la TV."});
    auto& card = shown(new AirPlayWaitingCard(model(), c.compact, opener_), 360);
    EXPECT_EQ(card.look().seed, 71);
    EXPECT_EQ(card.look().lineWidth, 1.8);
    EXPECT_EQ(card.layout()->contentsMargins(), QMargins(c.padding, c.padding, c.padding, c.padding));
    EXPECT_EQ(card.layout()->spacing(), c.spacing);
    EXPECT_TRUE(card.header()->isVisible());
    EXPECT_EQ(card.spinner()->width(), c.spinner);
    EXPECT_NEAR(pixels(card.headerText()->font()), c.headerSize, 0.01);
    EXPECT_EQ(card.headerText()->font().weight(), QFont::Medium);

    // Equal steps are separate rows; the lines carry no number of their own.
    EXPECT_EQ(texts(card.stepNumbers()), (std::vector<std::string>{"1.", "2.", "3."}));
    EXPECT_EQ(texts(card.stepLines()), model().airPlayInstruction());
    for (std::size_t k = 0; k < 3; ++k) {
      const QFont number = card.stepNumbers()[k]->font();
      // Numbers are set smaller than their step: 9.46 pixels beside 11 in the compact form, 10.32
      // beside 12 in the regular one.
      EXPECT_NEAR(pixels(number), 0.86 * c.base, 0.01);
      EXPECT_EQ(number.family(), kit::kitFont(1, QFont::Medium, true).family());
      EXPECT_EQ(number.weight(), QFont::Medium);
      EXPECT_EQ(card.stepNumbers()[k]->ink(), Ink::soft());
      EXPECT_NEAR(pixels(card.stepLines()[k]->font()), c.base, 0.01);
      EXPECT_EQ(card.stepLines()[k]->ink(), Ink::line());
      // The number stands on the first line's baseline.
      const QFontMetrics numberMetrics(number), lineMetrics(card.stepLines()[k]->font());
      // The smaller number font has a smaller ascent, so aligned tops would leave the number too
      // high. Top of content plus ascent gives each baseline; they may differ by 1 because
      // positions are whole pixels.
      EXPECT_NEAR(card.stepNumbers()[k]->mapTo(&card, QPoint(0, card.stepNumbers()[k]->contentsRect().top()))
                          .y() + numberMetrics.ascent(),
                  card.stepLines()[k]->mapTo(&card, QPoint()).y() + lineMetrics.ascent(), 1);
    }

    // The first help line is the heading; the two equal ones both show, smaller and softer.
    ASSERT_NE(card.helpBlock(), nullptr);
    EXPECT_EQ(texts(card.helpLines()), model().airPlayHelp());
    EXPECT_NEAR(pixels(card.helpLines()[0]->font()), c.base, 0.01);
    EXPECT_EQ(card.helpLines()[0]->font().weight(), QFont::Medium);
    EXPECT_EQ(card.helpLines()[0]->ink(), Ink::line());
    for (std::size_t k = 1; k < 3; ++k) {
      // One pixel below the base size: 10 in the compact form and 11 in the regular one.
      EXPECT_NEAR(pixels(card.helpLines()[k]->font()), c.base - 1, 0.01);
      EXPECT_EQ(card.helpLines()[k]->font().weight(), QFont::Normal);
      EXPECT_EQ(card.helpLines()[k]->ink(), Ink::soft());
    }
    // Order: header, steps, button, help.
    const auto top = [&](QWidget* w) { return w->mapTo(&card, QPoint()).y(); };
    EXPECT_LT(top(card.header()), top(card.stepLines()[0]));
    EXPECT_LT(top(card.stepLines()[2]), top(card.settingsButton()));
    EXPECT_LT(top(card.settingsButton()), top(card.helpBlock()));
    EXPECT_NEAR(pixels(card.settingsButton()->font()), c.base, 0.01);
  }
}

TEST_F(AirPlayViewsTest, CardFollowsTheModelAndOpensTheDisplaySettings) {
  auto& card = shown(new AirPlayWaitingCard(model(), false, opener_), 420);
  // Nothing to show: no header, no step, no help; only the button.
  EXPECT_FALSE(card.header()->isVisible());
  EXPECT_TRUE(card.stepLines().empty());
  EXPECT_EQ(card.helpBlock(), nullptr);
  EXPECT_TRUE(card.settingsButton()->isVisible());

  // Steps left after the wait ended: steps and button, no spinner header.
  model().setAirPlayInstruction({"Ouvre le Centre de contrôle.", "Choisis la TV."});
  // The test calls sync() after each change to the model, so the card is brought up to date before
  // it is read.
  card.sync();
  EXPECT_FALSE(card.header()->isVisible());
  EXPECT_EQ(card.stepLines().size(), 2u);
  model().setAirPlayWaiting(true);
  model().setAirPlayHelp({"Toujours rien ?"});
  card.sync();
  // The header depends on waiting, not on the steps: the same two steps showed no header a moment
  // ago.
  EXPECT_TRUE(card.header()->isVisible());
  ASSERT_NE(card.helpBlock(), nullptr);
  EXPECT_EQ(texts(card.helpLines()), (std::vector<std::string>{"Toujours rien ?"}));
  model().setAirPlayInstruction({});
  model().setAirPlayHelp({});
  // Emptying the lists must remove the rows and the help block built earlier, not only leave them
  // blank.
  card.sync();
  EXPECT_TRUE(card.stepLines().empty());
  EXPECT_EQ(card.helpBlock(), nullptr);

  // The click reaches the recording opener, so nothing opens on the machine running the test.
  QTest::mouseClick(card.settingsButton(), Qt::LeftButton);
  EXPECT_EQ(opener_.opened, (std::vector<std::string>{kDisplaySettingsUrl}));
}

TEST_F(AirPlayViewsTest, ATVNameHoldingMarkupShowsAsItIs) {
  const std::string name = "<b>Salon</b> & <i>cuisine</i>";
  waitFor(name, 60);
  auto& card = shown(new AirPlayWaitingCard(model(), false, opener_), 420);
  bool found = false;
  for (InkLabel* line : card.stepLines()) {
    // With QLabel's automatic format, Qt would take the tags in this name for rich text and hide
    // them.
    EXPECT_EQ(line->textFormat(), Qt::PlainText);
    found = found || line->text().contains(QString::fromStdString(name));
  }
  EXPECT_TRUE(found) << "the name is in a step, markup and all";
  for (InkLabel* line : card.helpLines()) EXPECT_EQ(line->textFormat(), Qt::PlainText);
}

TEST_F(AirPlayViewsTest, BannerFormsAndWhenTheHostsShowIt) {
  struct Case {
    bool compact;
    double icon;
    int text, padding;
  };
  for (const Case& c : {Case{true, 16, 11, 10}, Case{false, 18, 12, 12}}) {
    SCOPED_TRACE(c.compact);
    auto& banner = shown(new AirPlayStillConnectedBanner(c.compact), 360);
    EXPECT_EQ(banner.look().seed, 73);
    EXPECT_EQ(banner.look().fill, Ink::alert());
    EXPECT_EQ(banner.icon()->kind(), kit::Doodle::tv);
    EXPECT_EQ(banner.icon()->iconSize(), c.icon);
    EXPECT_FALSE(banner.icon()->boil());
    EXPECT_NEAR(pixels(banner.text()->font()), c.text, 0.01);
    EXPECT_EQ(banner.layout()->contentsMargins(), QMargins(c.padding, c.padding, c.padding, c.padding));
    EXPECT_EQ(banner.text()->text().toStdString(),
              L("La TV reste reliée en AirPlay : Centre de contrôle → Recopie de l’écran → Ne plus recopier"));
  }

  // Four inputs, then what must show. Waiting or having steps is enough for the card. The banner
  // needs the connection flag and a model that is not busy, which is why the last row shows
  // neither.
  struct Shown {
    bool waiting, steps, stillConnected, busy;
    bool card, banner;
  };
  for (const Shown& s : std::vector<Shown>{{false, false, false, false, false, false},
                                           {true, false, false, true, true, false},
                                           {false, true, false, false, true, false},
                                           {false, false, true, false, false, true},
                                           {false, false, true, true, false, false}}) {
    model().setAirPlayWaiting(s.waiting);
    model().setAirPlayInstruction(s.steps ? std::vector<std::string>{"Choisis la TV."} : std::vector<std::string>{});
    model().setBusy(s.busy);
    // The flag is the watch's to write: a TV that stays online sets it.
    if (s.stillConnected != model().airPlayStillConnected()) {
      auto displays = std::make_shared<platform::SimDisplayServer>();
      platform::setCurrentDisplayServer(displays);
      // The display carries the AirPlay vendor, and that is what the watch finds on the simulated
      // server.
      if (s.stillConnected) displays->addDisplay({.vendor = AirPlay::airPlayVendor, .model = 0x61697270});
      // The queue is not run before the checks below, so the watch has to set the flag during this
      // call. The simulated server is then taken away again.
      model().watchAirPlayStillConnected(std::nullopt);
      platform::setCurrentDisplayServer(nullptr);
    }
    EXPECT_EQ(AirPlayWaitingCard::shown(model()), s.card);
    EXPECT_EQ(AirPlayStillConnectedBanner::shown(model()), s.banner);
  }
  model().resetAirPlayStillConnected();
  queue_.runUntilIdle();  // the cancelled watch ends on the queue
}

TEST_F(AirPlayViewsTest, ToggleIsHeldWhileASessionStartsRunsOrStops) {
  struct Case {
    const char* name;
    std::function<void(CastModel&)> state;
    bool enabled;
  };
  // The order matters, because all rows act on the same model: "live" adds streaming to busy,
  // "stopping" adds to both, and "ended" has to clear all three.
  for (const Case& c : std::vector<Case>{
           {"idle", [](CastModel&) {}, true},
           {"starting", [](CastModel& m) { m.setBusy(true); }, false},
           {"live", [](CastModel& m) {
             m.setBusy(true);
             m.setStreaming(true);
           }, false},
           {"stopping", [](CastModel& m) { m.setStopping(true); }, false},
           {"ended", [](CastModel& m) {
             m.setBusy(false);
             m.setStreaming(false);
             m.setStopping(false);
           }, true},
       }) {
    SCOPED_TRACE(c.name);
    c.state(model());
    auto& toggle = shown(new AirPlayBetaToggle(model()), 400);
    EXPECT_EQ(toggle.toggle()->isEnabled(), c.enabled);
    // Read afresh in each row, since an accepted click changes it for the rows that follow: the
    // idle click flips the setting, the three held states keep it, and the last click flips it
    // back.
    const bool before = model().airPlayBeta();
    QTest::mouseClick(toggle.toggle(), Qt::LeftButton);
    EXPECT_EQ(model().airPlayBeta(), c.enabled ? !before : before);
    // The model and the stored defaults must agree after each click; a value never written counts
    // as off.
    EXPECT_EQ(defaults_.boolean("airPlayBeta").value_or(false), model().airPlayBeta());
  }
  // Written elsewhere: the switch shows it at the next sync.
  auto& toggle = shown(new AirPlayBetaToggle(model()), 400);
  // Changes the model without the switch, so the two can disagree until sync() is called.
  model().setAirPlayBeta(!model().airPlayBeta());
  toggle.sync();
  EXPECT_EQ(toggle.toggle()->isChecked(), model().airPlayBeta());
}

TEST(DisplaySettingsCommand, TheFirstInstalledToolOfTheListWithItsFixedArguments) {
  using Command = std::optional<std::vector<std::string>>;
  struct Case {
    std::set<std::string> installed;
    Command expected;
  };
  // Generic openers and browsers do not count. When two tools are installed the function's own
  // order decides: gnome-control-center wins although the set sorts arandr before it.
  for (const Case& c : std::vector<Case>{
           {{}, std::nullopt},
           {{"xdg-open", "firefox"}, std::nullopt},
           {{"arandr", "gnome-control-center"}, Command({"gnome-control-center", "display"})},
           {{"kcmshell5", "arandr"}, Command({"kcmshell5", "kcm_kscreen"})},
           {{"xfce4-display-settings"}, Command({"xfce4-display-settings"})},
           {{"arandr"}, Command({"arandr"})},
       }) {
    std::vector<std::string> asked;
    // The lookup is passed in, so the result does not depend on what is installed on the machine
    // running the test.
    const Command command = displaySettingsCommand([&](const std::string& program) {
      asked.push_back(program);
      return c.installed.contains(program);
    });
    EXPECT_EQ(command, c.expected);
    // Asked by name only, and no further than the first one found.
    if (command) {
      // The last program asked about is the one chosen, so the search stopped at its first hit.
      // With no command there is nothing to compare, hence the check around this.
      EXPECT_EQ(asked.back(), command->front());
    }
  }
}

TEST_F(AirPlayViewsTest, CardAndBannerLooks) {
  // Set once for both passes. The markup in the name must appear as written in the pictures too.
  waitFor("<b>TV</b> du salon", 60);
  for (const bool compact : {true, false}) {
    const std::string form = compact ? "compact" : "regular";
    auto& card = shown(new AirPlayWaitingCard(model(), compact, opener_), compact ? 338 : 560);
    // Moves the clock by the same amount after each showing, so anything animated stands at the
    // same moment in every run.
    advance(1);
    kit::testing::expectMatchesReference(testing::grabOnPaper(card), "airplay_card_" + form, testing::kReferences);
    // Showing the banner destroys the card, so the card's picture has to be taken before this.
    auto& banner = shown(new AirPlayStillConnectedBanner(compact), compact ? 338 : 560);
    advance(1);
    kit::testing::expectMatchesReference(testing::grabOnPaper(banner), "airplay_banner_" + form,
                                         testing::kReferences);
  }
}

}  // namespace
}  // namespace pelorin::windows
