// The panel against the model on simulated services: its pictures in each
// state and appearance, its rows, its safety with outside text, its buttons.
#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <map>
#include <numbers>

#include "airplay/airplay.h"
#include "app/panel/panel_fixture.h"
#include "platform/display/sim/sim_display_server.h"
#include "app/tray_icon.h"
#include "app/ui_smoke.h"
#include "support/log_capture.h"
#include "ui/windows/tile_controls.h"
#include "base/localized.h"
#include "ui/kit/ink.h"

// The font library keeps caches it never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace pelorin::app::test {
namespace {

using kit::testing::expectMatchesReference;
using kit::testing::grabWidget;

// The action of a panel menu whose text is `text`.
QAction* entry(QToolButton* button, const QString& text) {
  // Compares the whole text, so a caller spells the line as the menu holds it, with "&" doubled.
  // The first match wins.
  for (QAction* action : button->menu()->actions()) {
    if (action->text() == text) return action;
  }
  // Null when no line reads exactly so. Callers that trigger the result at once rely on the line
  // being there; where that is itself in question, the tests assert on it first.
  return nullptr;
}

// The texts of a panel menu's checked lines.
QStringList checkedLines(QToolButton* button) {
  // Keeps menu order and takes all checked lines, so comparing with a one-element list also shows
  // that no second line is checked.
  QStringList checked;
  for (QAction* action : button->menu()->actions()) {
    if (action->isChecked()) checked << action->text();
  }
  return checked;
}

// Converts the whole image for one read, which is fine for a few samples. count() converts once
// and reads the pixels itself.
QRgb pixel(const QImage& image, int x, int y) { return image.convertToFormat(QImage::Format_ARGB32).pixel(x, y); }

// Each channel is compared on its own, bounds included, and alpha is ignored. With the default 6,
// a red of 0xF6 (246) accepts 240 to 252.
bool near(QRgb a, QColor b, int tolerance = 6) {
  return std::abs(qRed(a) - b.red()) <= tolerance && std::abs(qGreen(a) - b.green()) <= tolerance &&
         std::abs(qBlue(a) - b.blue()) <= tolerance;
}

// How many pixels of `image` are within a small distance of `color`.
int count(const QImage& image, QColor color) {
  // One fixed format up front, so that near() reads plain channel values whatever format the
  // picture was grabbed in.
  const QImage x = image.convertToFormat(QImage::Format_ARGB32);
  int n = 0;
  for (int row = 0; row < x.height(); ++row) {
    // Adds the bool as 0 or 1. The tolerance of 3 is tighter than near()'s default, so blended
    // edge pixels mostly stay out of the count.
    for (int column = 0; column < x.width(); ++column) n += near(x.pixel(column, row), color, 3);
  }
  return n;
}

// Turns a state's name into the model flags that make it up. The same name then goes into the name
// of the reference picture.
class PanelPictures : public PanelTest {
 protected:
  // The model as each named state leaves it.
  void stage(const std::string& state) {
    // Every state starts from what ready() leaves. "idle" matches no branch below, so it is
    // exactly that; a misspelt name would also pass for idle.
    ready();
    if (state == "reason") {
      // The simulated system access and the model's own flag are set together, so the two agree
      // that permission is missing.
      access_.setState(screen_access::SimScreenAccess::State::denied);
      model().setPermitted(false);
    } else if (state == "connecting") {
      model().setBusy(true);
    } else if (state == "live") {
      // The flags add up: connecting is busy alone, live adds streaming, stopping adds a third
      // flag on top of both.
      model().setBusy(true);
      model().setStreaming(true);
    } else if (state == "error") {
      model().setError("La TV ne répond pas. Vérifie qu’elle est allumée et sur le même réseau, puis réessaie.");
    } else if (state == "stopping") {
      model().setBusy(true);
      model().setStreaming(true);
      model().setStopping(true);
    }
  }
};

// Six states in two appearances make twelve cases in one test body, each on a fixture of its own.
// Colour samples catch a wrong ground or fill even before the comparison with the stored picture.
TEST_F(PanelPictures, EachStateInBothAppearancesMatchesItsReference) {
  const QColor paperLight(0xF6, 0xF1, 0xE6), paperDark(0x15, 0x17, 0x1C);
  const QColor accent(0xF2, 0x54, 0x2D), alert(0xFF, 0xE7, 0xDC);
  for (const std::string state : {"idle", "reason", "connecting", "live", "error", "stopping"}) {
    for (const bool dark : {false, true}) {
      SCOPED_TRACE(state + (dark ? " dark" : " light"));
      // The framework sets the fixture up once for the whole test, so each round replaces it by
      // hand. The first TearDown pairs with the framework's SetUp, and the last SetUp with its
      // TearDown.
      TearDown();
      SetUp();
      // Set before the panel is made, so the panel is built in this appearance instead of being
      // switched to it.
      kit::setDarkAppearance(dark);
      stage(state);
      CastMenuPanel& shown = panel();
      settle();
      advance(2);  // the pictures' entrances are drawn in
      // Taken after settle() has let the model's changes reach the rows and after the entrances
      // have run; earlier, the picture would depend on how far they had come.
      const QImage image = grabWidget(shown);
      EXPECT_EQ(image.width(), CastMenuPanel::kWidth);
      const QColor paper = dark ? paperDark : paperLight;
      // Two opposite corners: the paper has to cover the panel to its edges, in the colour of the
      // current appearance.
      EXPECT_TRUE(near(pixel(image, 0, 0), paper));
      EXPECT_TRUE(near(pixel(image, image.width() - 1, image.height() - 1), paper));
      if (!dark) {
        // The alert fill only with an error; the accent button only when a start is possible.
        EXPECT_EQ(count(image, alert) > 200, state == "error");
        const QPoint centre = shown.primaryButton()->geometry().center();
        EXPECT_EQ(near(pixel(image, shown.primaryButton()->x() + 12, centre.y()), accent, 12), state == "idle");
      }
      // The name is put together from state and appearance, for example "panel-live-dark", so
      // adding a state to the list calls for two new reference pictures.
      expectMatchesReference(image, "panel-" + state + (dark ? "-dark" : "-light"), kPanelReferences);
    }
  }
}

// One model goes through the whole sequence and each step keeps the flags of the steps before.
// Several checks rest on that, so moving a step changes what the later ones prove.
TEST_F(PanelTest, RowsFollowTheModelThroughACastsStates) {
  ready();
  CastMenuPanel& p = panel();
  settle();
  EXPECT_EQ(p.statusLabel()->text(), "Prêt à diffuser");
  EXPECT_TRUE(p.errorRow()->isHidden());
  EXPECT_TRUE(p.reasonRow()->isHidden());
  EXPECT_TRUE(p.summary()->isHidden());
  EXPECT_EQ(p.primaryButton()->text(), "Diffuser");
  EXPECT_EQ(p.primaryButton()->kind(), kit::SketchButton::Kind::primary);
  EXPECT_EQ(p.primaryButton()->doodle(), kit::Doodle::play);
  EXPECT_TRUE(p.primaryButton()->isEnabled());
  EXPECT_EQ(p.hero()->stage(), kit::CastStage::ready);

  // A reason that is not the permission: warning, no link.
  model().setMode(CastMode::window);
  settle();
  // Window mode with no window chosen is enough to block a start: the reason shows and the button
  // goes off.
  EXPECT_FALSE(p.reasonRow()->isHidden());
  EXPECT_EQ(p.reasonText()->text().toStdString(), "Ouvre une fenêtre, puis choisis-la pour la partager.");
  EXPECT_EQ(p.reasonIcon()->kind(), kit::Doodle::warning);
  EXPECT_TRUE(p.permissionLink()->isHidden());
  EXPECT_FALSE(p.primaryButton()->isEnabled());

  // No permission: the lock and the way to it.
  model().setPermitted(false);
  settle();
  // The mode is still window with nothing chosen, so two reasons hold at once. The lock shows that
  // the missing permission comes before the missing window.
  EXPECT_EQ(p.reasonIcon()->kind(), kit::Doodle::lock);
  EXPECT_FALSE(p.permissionLink()->isHidden());
  p.permissionLink()->click();
  // The counter runs on through the test: 1 after this link, 2 after the details link, since both
  // lead to the main window.
  EXPECT_EQ(openedMain_, 1);

  // Busy: the reason goes, an error stays with the busy button.
  model().setBusy(true);
  model().setError("Échec précédent");
  settle();
  // Permission is still missing here, so it is being busy that hides the reason, not the reason
  // having been solved.
  EXPECT_TRUE(p.reasonRow()->isHidden());
  EXPECT_FALSE(p.errorRow()->isHidden());
  EXPECT_EQ(p.primaryButton()->text(), "Annuler");
  EXPECT_EQ(p.primaryButton()->kind(), kit::SketchButton::Kind::secondary);
  EXPECT_EQ(p.primaryButton()->doodle(), kit::Doodle::stop);
  // Enabled although no start is possible, because while busy the button cancels.
  EXPECT_TRUE(p.primaryButton()->isEnabled());
  p.detailsLink()->click();
  EXPECT_EQ(openedMain_, 2);

  // Clears what the earlier steps left: the error row would add to the height measured below, and
  // the summary names the mode, so it must be screen again.
  model().setError(std::nullopt);
  model().setMode(CastMode::screen);
  model().setStreaming(true);
  settle();
  EXPECT_FALSE(p.summary()->isHidden());
  // The size is read from the model, so the check holds for whatever quality ready() leaves; only
  // the wording and the order are fixed.
  EXPECT_EQ(p.summary()->text().toStdString(), "Écran · " + std::to_string(model().quality().width) + " × " +
                                                   std::to_string(model().quality().height) +
                                                   " · son sur la télé");
  EXPECT_EQ(p.hero()->stage(), kit::CastStage::live);
  // Measured with the summary showing, for the comparison at the end.
  const int liveHeight = p.height();

  // By the time the panel settles, stopping is the one flag left. It alone must keep the button
  // off, or a new start could be asked for during the stop.
  model().setStopping(true);
  model().setStreaming(false);
  model().setBusy(false);
  settle();
  EXPECT_EQ(p.primaryButton()->text(), "Arrêt…");
  EXPECT_FALSE(p.primaryButton()->isEnabled());
  EXPECT_EQ(p.statusLabel()->text(), "Arrêt en cours…");
  // Rows that went take their room with them.
  EXPECT_LT(p.height(), liveHeight);
}

TEST_F(PanelTest, ThePictureAndTheButtonChangeInPlaceAndAFailureShakes) {
  ready();
  CastMenuPanel& p = panel();
  settle();
  // The pointers are kept to show further down that the same widgets are still there. A picture
  // rebuilt on each change would lose its running animation and its shake count.
  kit::CastHero* hero = p.hero();
  kit::SketchButton* button = p.primaryButton();

  model().setBusy(true);
  model().setPhase("Connexion à TV du salon");
  settle();
  EXPECT_EQ(p.hero(), hero);
  EXPECT_EQ(hero->stage(), kit::CastStage::connecting);
  EXPECT_TRUE(hero->accessibleName().contains("Connexion")) << hero->accessibleName().toStdString();
  EXPECT_EQ(p.primaryButton(), button);
  EXPECT_EQ(button->kind(), kit::SketchButton::Kind::secondary);

  // Busy goes before the error is checked: with it still set the button would stay the secondary
  // cancel button, error or not.
  model().setBusy(false);
  model().setError("La TV ne répond pas.");
  settle();
  EXPECT_EQ(p.hero(), hero);
  EXPECT_EQ(hero->stage(), kit::CastStage::failed);
  // Counted, not just noticed: a second shake for the same error would make it 2.
  EXPECT_EQ(hero->shakeCount(), 1) << "the failure shakes the TV once";
  EXPECT_EQ(p.primaryButton(), button);
  EXPECT_EQ(button->kind(), kit::SketchButton::Kind::primary);
}

TEST_F(PanelTest, LockedMenusLookLocked) {
  ready();
  CastMenuPanel& p = panel();
  settle();
  // Grabbed before the lock. The same two widgets are grabbed again after it, so being enabled or
  // not is what sets the pictures apart.
  const QImage free = grabWidget(*p.pictureCard()), freeTV = grabWidget(*p.destination()->menu());
  // A session starting: the picture settings and the TV are held.
  model().setBusy(true);
  settle();
  // Asserted first: if the controls were not locked, comparing the pictures would say nothing
  // about the locked look.
  ASSERT_FALSE(p.pictureCard()->priority()->isEnabled());
  ASSERT_FALSE(p.destination()->menu()->isEnabled());
  const QImage locked = grabWidget(*p.pictureCard()), lockedTV = grabWidget(*p.destination()->menu());
  kit::testing::savePicture(free, "panel-picture-card-free");
  kit::testing::savePicture(locked, "panel-picture-card-locked");
  // A minimum share of the picture has to differ, not just some pixel, so that a locked control
  // can be told from a free one by eye. The TV menu's minimum is half the card's.
  EXPECT_GT(kit::testing::differingShare(free, locked, 24), 0.01);
  EXPECT_GT(kit::testing::differingShare(freeTV, lockedTV, 24), 0.005);
}

TEST_F(PanelTest, MenusTakeTheAppearanceAndMarkOnlyTheCurrentChoice) {
  ready();
  CastMenuPanel& p = panel();
  settle();
  // One panel goes through both appearances without being rebuilt, so its menu has to follow a
  // change made while it exists.
  for (bool dark : {false, true}) {
    kit::setDarkAppearance(dark);
    settle();
    QMenu* menu = p.pictureCard()->priority()->menu();
    // The menu is grabbed without being popped up, so it is given its full size here; the rows'
    // geometry read below depends on it.
    menu->adjustSize();
    const QImage picture = grabWidget(*menu);
    kit::testing::savePicture(picture, std::string("panel-priority-menu-") + (dark ? "dark" : "light"));
    // The menu's ground is the card of the appearance, its text the ink.
    const QColor ground = QColor::fromRgb(pixel(picture, picture.width() - 6, picture.height() / 2));
    // Checks the side of the middle the ground is on, not an exact colour: lightness under 0.5
    // counts as dark.
    EXPECT_EQ(ground.lightnessF() < 0.5, dark) << ground.name().toStdString();
    EXPECT_GT(count(picture, kit::Ink::line().resolved()), 20);
    // One check mark, in the accent, on the current line only.
    const QColor accent = kit::Ink::accent().resolved();
    // Collects positions in the menu, so that the line carrying the mark can be looked up again
    // after the loop.
    std::vector<int> marked;
    const QList<QAction*> lines = menu->actions();
    for (QAction* line : lines) {
      const QRect row = menu->actionGeometry(line);
      // A line without area has to be skipped: copying a null rectangle yields the whole picture,
      // and the real check mark would be counted for that line as well.
      if (line->isSeparator() || row.isEmpty()) continue;
      // A square at the left end of the row, as wide as the row is high: a row 30 high gives a
      // patch of 30 by 30. Accent colour further right does not count.
      const QImage mark = picture.copy(row.left(), row.top(), row.height(), row.height());
      if (count(mark, accent) > 3) marked.push_back(static_cast<int>(lines.indexOf(line)));
    }
    // An assertion, because the next line reads the first element.
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_TRUE(lines[marked[0]]->isChecked());
  }
  // The appearance is shared by all panels, so it goes back to light for whatever runs next.
  kit::setDarkAppearance(false);
}

TEST_F(PanelTest, WaitingForAirPlayThePanelIsAsHighAsItsContent) {
  ready();
  const auto tvs = UISmoke::previewDevices();
  auto devices = model().discovery().devices();
  // Added to the devices ready() left, so the id chosen next is one the list knows. The preview
  // list must have at least three entries.
  devices.push_back(tvs[2]);
  model().discovery().setDevices(devices);
  model().choose(tvs[2].id);
  // The steps and help come from the app's own wording, so the height is tried with text of real
  // length.
  const AirPlay::Instruction instruction =
      AirPlay::instruction(AirPlayLink::waiting, tvs[2].name, AirPlay::SystemVersion{}, 60);
  model().setBusy(true);
  model().setAirPlayWaiting(true);
  model().setAirPlayInstruction(instruction.steps);
  model().setAirPlayHelp(instruction.help);
  model().setPhase("À toi : lance la recopie AirPlay");
  CastMenuPanel& p = panel();
  settle();
  // The height shown must equal the height the content asks for; a larger one would show as empty
  // room.
  EXPECT_EQ(p.height(), p.fittingSize().height()) << "no room left under the footer";
  // The header keeps its own height: its two lines stay together.
  QWidget* header = p.statusLabel()->parentWidget();
  EXPECT_EQ(header->height(), header->sizeHint().height());
  kit::testing::savePicture(grabWidget(p), "panel-airplay-waiting-light");
}

// Keeps what the AirPlay card would have opened.
class KeptOpener final : public windows::UrlOpener {
 public:
  // Reports success and opens nothing, so the click ends in a list that can be compared.
  bool open(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
  std::vector<std::string> opened;
};

TEST_F(PanelTest, TheAirPlayCardAndBannerLeadTheActionColumn) {
  ready();
  KeptOpener opener;
  // Made by hand to pass in the opener, and kept in the fixture's member like a panel from
  // panel(). The actions stay empty, as no button that needs them is clicked.
  panel_ = std::make_unique<CastMenuPanel>(*refresh_, queue_, PanelActions{},
                                           PanelSettings{.store = panelStore_, .opener = &opener});
  panel_->show();
  CastMenuPanel& p = *panel_;
  settle();
  EXPECT_TRUE(p.airPlayCard()->isHidden());
  EXPECT_TRUE(p.airPlayBanner()->isHidden());
  EXPECT_TRUE(p.airPlayCard()->compact());
  EXPECT_TRUE(p.airPlayBanner()->compact());

  model().setBusy(true);
  model().setAirPlayWaiting(true);
  // Two steps here are the two step lines counted below.
  model().setAirPlayInstruction({"Ouvre le Centre de contrôle.", "Choisis « Orvanta — Toile TV »."});
  model().setAirPlayHelp({"Toujours rien ?", "Réveille la TV."});
  model().setError("Échec précédent");
  settle();
  ASSERT_FALSE(p.airPlayCard()->isHidden());
  EXPECT_EQ(p.airPlayCard()->stepLines().size(), 2u);
  // Three rows showing at once fix the order: card, then error, then button.
  EXPECT_LT(p.airPlayCard()->y(), p.errorRow()->y());
  // A widget's y() is relative to its parent, so the button's corner is mapped to the panel before
  // the two are compared.
  EXPECT_LT(p.errorRow()->y(), p.primaryButton()->mapTo(&p, QPoint()).y());
  p.airPlayCard()->settingsButton()->click();
  // Comparing the whole list shows one opening and no other address.
  EXPECT_EQ(opener.opened, (std::vector<std::string>{windows::kDisplaySettingsUrl}));

  // The wait is over but steps are left: the card stays, without its header.
  model().setError(std::nullopt);
  // The instruction and help stay set on purpose: they are what keeps the card up once the waiting
  // flag has gone.
  model().setAirPlayWaiting(false);
  settle();
  EXPECT_FALSE(p.airPlayCard()->isHidden());
  EXPECT_TRUE(p.airPlayCard()->header()->isHidden());
  advance(2);
  expectMatchesReference(grabWidget(p), "panel-airplay-steps-light", kPanelReferences);

  // After the session, while the TV still mirrors; a new cast hides the banner.
  model().setAirPlayInstruction({});
  model().setAirPlayHelp({});
  model().setBusy(false);
  auto displays = std::make_shared<platform::SimDisplayServer>();
  platform::setCurrentDisplayServer(displays);
  // The display carries AirPlay's vendor and one of its known models, which makes it pass for the
  // TV still mirroring. It is in place before the watch starts.
  displays->addDisplay({.vendor = AirPlay::airPlayVendor, .model = *AirPlay::displayModels.begin()});
  model().watchAirPlayStillConnected(std::nullopt);
  settle();
  EXPECT_TRUE(p.airPlayCard()->isHidden());
  EXPECT_FALSE(p.airPlayBanner()->isHidden());
  EXPECT_LT(p.airPlayBanner()->y(), p.primaryButton()->mapTo(&p, QPoint()).y());
  advance(2);
  expectMatchesReference(grabWidget(p), "panel-airplay-banner-light", kPanelReferences);
  // The display is still connected at this point, so it is the new cast that hides the banner and
  // not the TV going away.
  model().setBusy(true);
  settle();
  EXPECT_TRUE(p.airPlayBanner()->isHidden());
  // The watch is cancelled before its display server is taken away. The current server is shared
  // state, so it must not stay behind for another test.
  model().resetAirPlayStillConnected();
  platform::setCurrentDisplayServer(nullptr);
  settle();  // the cancelled watch ends on the queue
}

TEST_F(PanelTest, OutsideTextStaysTextInLabelsTooltipsAndThePicture) {
  // Each part would vanish under a different reading: the tags if taken as rich text, the "&" if
  // taken as a mnemonic.
  const std::string hostile = "<img src=x> Salon & <b>Co</b>";
  // The string serves as the TV's name here and as the error below, so it reaches the panel by two
  // ways.
  ready(hostile);
  model().setError(hostile);
  CastMenuPanel& p = panel();
  settle();
  EXPECT_EQ(p.errorText()->text().toStdString(), hostile);
  int outside = 0;
  for (QLabel* label : p.findChildren<QLabel*>()) {
    if (!label->text().contains("<b>")) continue;
    ++outside;
    // text() returns the raw string even when the label would draw it as rich text, so the format
    // must be checked too. A QLabel left on its default guesses the format from the text.
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  }
  // Without a label found, the loop would pass having checked nothing.
  EXPECT_GE(outside, 1);
  // The picture's TV column shows the name as it stands.
  bool named = false;
  for (QWidget* child : p.hero()->findChildren<QWidget*>()) {
    // One matching line is enough, so the result is gathered over all the children; those of other
    // types give null and are passed over.
    if (auto* line = dynamic_cast<kit::OneLineText*>(child)) named |= line->text().toStdString() == hostile;
  }
  EXPECT_TRUE(named);
  EXPECT_EQ(p.openButton()->toolTip(), "Ouvrir Orvanta");
  // In the TV menu: "&" doubled (no mnemonic), the whole name described, the tooltip escaped.
  EXPECT_EQ(p.destination()->menu()->accessibleDescription().toStdString(), hostile);
  EXPECT_EQ(p.destination()->menu()->toolTip(), QString::fromStdString(hostile).toHtmlEscaped());
  EXPECT_NE(entry(p.destination()->menu(), "<img src=x> Salon && <b>Co</b>"), nullptr);

  // A long error shows three lines at most, wrapped in the column.
  std::string longError;
  for (int i = 0; i < 12; ++i) longError += hostile + " ";
  model().setError(longError);
  settle();
  // The label keeps the whole text; it is the height that is limited.
  EXPECT_EQ(p.errorText()->text().toStdString(), longError);
  const double line = QFontMetricsF(p.errorText()->font()).lineSpacing();
  // Above two lines and up to three. With a line spacing of 15.5 that means over 31 and at most
  // 47, as the limit is rounded up to whole pixels.
  EXPECT_GT(p.errorText()->height(), 2 * line);
  EXPECT_LE(p.errorText()->height(), std::ceil(3 * line));
  // Text that did not wrap would push the row past the right padding.
  EXPECT_LE(p.errorRow()->geometry().right(), CastMenuPanel::kWidth - CastMenuPanel::kPadding);
  EXPECT_EQ(p.openButton()->accessibleName(), "Ouvrir Orvanta");
}

// Reading the sources is tied to showing the panel, so the count is compared per showing: once for
// the first, again after hiding and showing.
TEST_F(PanelTest, ShowingReadsTheSourcesOnlyWhenPermittedIdleAndNotASmokeRun) {
  ready();
  const int before = listing_.asked;
  struct Case {
    const char* name;
    bool permitted, busy, smoke;
    int reads;
  };
  // The first case is the one in which a read is due; each of the others changes a single
  // condition and must give none.
  for (const Case& c : std::vector<Case>{{"idle", true, false, false, 1},
                                         {"smoke run", true, false, true, 0},
                                         {"busy", true, true, false, 0},
                                         {"no permission", false, false, false, 0}}) {
    // Both flags are written in every round, so no case inherits them from the one before.
    model().setPermitted(c.permitted);
    model().setBusy(c.busy);
    // Counted from here, after the flags are set and before the panel exists, so the difference
    // belongs to the showings.
    const int asked = listing_.asked;
    CastMenuPanel& p = panel(c.smoke);
    // A read is queued work, so the queue has to run before the count means anything.
    queue_.runUntilIdle();
    EXPECT_EQ(listing_.asked - asked, c.reads) << c.name;
    p.hide();
    p.show();  // every showing
    queue_.runUntilIdle();
    EXPECT_EQ(listing_.asked - asked, 2 * c.reads) << c.name;
  }
  // Guards the table itself: at least one case must really have read.
  EXPECT_GT(listing_.asked, before);
}

TEST_F(PanelTest, FooterButtonsWorkInEveryStateAndQuitOnce) {
  ready();
  CastMenuPanel& p = panel();
  // Busy and stopping together hold the model's other controls; the footer must stay usable even
  // then.
  model().setBusy(true);
  model().setStopping(true);
  settle();
  // The casts give the braced list one element type. The getters return different button classes,
  // from which the loop could not deduce one.
  for (QAbstractButton* button : {static_cast<QAbstractButton*>(p.settingsButton()),
                                  static_cast<QAbstractButton*>(p.contactButton()),
                                  static_cast<QAbstractButton*>(p.quitButton()), static_cast<QAbstractButton*>(p.openButton())}) {
    EXPECT_TRUE(button->isEnabled());
  }
  EXPECT_EQ(p.settingsButton()->text(), "Réglages et détails");
  EXPECT_EQ(p.contactButton()->text(), "Écrire au fondateur");
  QTest::mouseClick(p.settingsButton(), Qt::LeftButton);
  QTest::mouseClick(p.openButton(), Qt::LeftButton);
  QTest::mouseClick(p.contactButton(), Qt::LeftButton);
  QTest::mouseClick(p.quitButton(), Qt::LeftButton);
  // Two, because the settings button and the open button both lead to the main window.
  EXPECT_EQ(openedMain_, 2);
  EXPECT_EQ(openedContact_, 1);
  EXPECT_EQ(quits_, 1);
}

TEST_F(PanelTest, WithoutAContactWindowTheFooterHasNoLinkToIt) {
  CastMenuPanel p(*refresh_, queue_, {.openMain = [] {}, .quit = [] {}}, {.store = defaults_});
  // Null, not hidden: without the action the button is not made, so code using contactButton() has
  // to check it first.
  EXPECT_EQ(p.contactButton(), nullptr);
  // The dot that sets the link apart has to go with it, or it would stand alone in the footer.
  for (QLabel* label : p.findChildren<QLabel*>()) EXPECT_NE(label->text(), "·");
  EXPECT_NE(p.quitButton(), nullptr);
}

TEST_F(PanelTest, WithoutATrayNoIconAndOneLogLine) {
  testing::LogCapture log;
  QMenu menu;
  // The offscreen platform has no tray, like a desktop without one.
  EXPECT_EQ(TrayIcon::create(*refresh_, queue_, {}, {.store = defaults_}, &menu), nullptr);
  int lines = 0;
  // Adds 0 or 1 per line, so a line naming the tray twice still counts once.
  for (const std::string& line : log.lines()) lines += line.find("tray") != std::string::npos;
  EXPECT_EQ(lines, 1);
}


// Counts the model's notifications per property. Choosing the current value again counts too,
// which is how the tests tell a write from no write when the value stays the same.
class PanelSections : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    // Registered after the base SetUp, which prepares the model. Whatever ready() writes is
    // counted as well, so tests clear the map or compare with an earlier count.
    model().observe([this](CastModel::Property property) { ++writes_[property]; });
  }
  // A property not yet written reads as 0, since the map creates the entry on first access.
  int writes(CastModel::Property property) { return writes_[property]; }
  std::map<CastModel::Property, int> writes_;
};

TEST_F(PanelSections, EachChoiceIsOneWriteEvenOfTheCurrentValue) {
  ready();
  CastMenuPanel& p = panel();
  settle();
  writes_.clear();
  using P = CastModel::Property;

  // The current TV again, then the other one.
  model().discovery().setDevices({CastDevice{.id = "tv-1", .name = "TV du salon"}, CastDevice{.id = "tv-2", .name = "Chambre"}});
  settle();
  // Cleared again once the new list has settled, so that the counts below come from the menu.
  writes_.clear();
  ASSERT_NE(entry(p.destination()->menu(), "TV du salon"), nullptr);
  EXPECT_TRUE(entry(p.destination()->menu(), "TV du salon")->isChecked());
  entry(p.destination()->menu(), "TV du salon")->trigger();
  EXPECT_EQ(writes(P::selectedDevice), 1);
  settle();
  // The current line chosen again keeps the one check mark.
  EXPECT_EQ(checkedLines(p.destination()->menu()), QStringList{"TV du salon"});
  // Lines are looked up by text for every click instead of being kept, so a menu refilled by
  // settle() does no harm.
  entry(p.destination()->menu(), "Chambre")->trigger();
  EXPECT_EQ(writes(P::selectedDevice), 2);
  EXPECT_EQ(model().selectedDevice(), "tv-2");
  settle();
  EXPECT_EQ(checkedLines(p.destination()->menu()), QStringList{"Chambre"});

  model().setPriority(CastPriority::reactive);
  settle();
  // Cleared after setPriority, which is itself a write. The two clicks that follow then account
  // for the 2 expected.
  writes_.clear();
  entry(p.pictureCard()->priority(), "Réactif · Jeux, souris, vidéo")->trigger();
  settle();
  EXPECT_EQ(checkedLines(p.pictureCard()->priority()), QStringList{"Réactif · Jeux, souris, vidéo"});
  entry(p.pictureCard()->priority(), "Cinéma · Films, longues vidéos")->trigger();
  EXPECT_EQ(writes(P::priority), 2);
  EXPECT_EQ(model().priority(), CastPriority::cinema);
  settle();
  EXPECT_EQ(checkedLines(p.pictureCard()->priority()), QStringList{"Cinéma · Films, longues vidéos"});

  // Taken as a base instead of assuming 0, as the priority changes above may have touched the
  // quality too.
  const int qualities = writes(P::quality);
  entry(p.pictureCard()->image(), "1080p · Net")->trigger();
  EXPECT_EQ(writes(P::quality), qualities + 1);
  settle();
  // The button shows the short form, while the menu line it came from reads "1080p · Net".
  EXPECT_EQ(p.pictureCard()->image()->label(), "1080p");
  entry(p.pictureCard()->image(), "1080p · Net")->trigger();
  settle();
  EXPECT_EQ(checkedLines(p.pictureCard()->image()), QStringList{"1080p · Net"});

  // A custom size: its line is checked and writes nothing; the way to the window opens it.
  model().setQuality(*VideoQuality::fromSize(1600, 1000));
  settle();
  // Read after setQuality, so that the test's own write is not held against the menu line.
  const int before = writes(P::quality);
  QAction* custom = entry(p.pictureCard()->image(), "1600 × 1000 · Personnalisée");
  ASSERT_NE(custom, nullptr);
  EXPECT_TRUE(custom->isChecked());
  custom->trigger();
  // Checked straight after the trigger, with no settle() between: the mark must hold without
  // waiting for a refresh.
  EXPECT_TRUE(custom->isChecked());
  EXPECT_EQ(writes(P::quality), before);
  entry(p.pictureCard()->image(), "Personnaliser dans l’app…")->trigger();
  EXPECT_EQ(openedMain_, 1);

  QTest::mouseClick(p.reconnectRow()->toggle(), Qt::LeftButton);
  EXPECT_EQ(writes(P::autoReconnect), 1);
  EXPECT_FALSE(model().autoReconnect());
  settle();
  EXPECT_FALSE(p.reconnectRow()->toggle()->isChecked());
  // The refresh sets the switch from the model. If that came back as a write, panel and model
  // would answer each other.
  EXPECT_EQ(writes(P::autoReconnect), 1) << "a refresh writes nothing";
}

// Two TVs announced under one name: each line tells its TV apart, and the
// line taken chooses that very TV.
TEST_F(PanelSections, LookAlikeTVsAreToldApartInTheMenu) {
  ready();
  CastMenuPanel& p = panel();
  model().discovery().setDevices({CastDevice{.id = "Chromecast-a1b2c3", .name = "Salon"},
                                  CastDevice{.id = "Chromecast-d4e5f6", .name = "Salon"},
                                  CastDevice{.id = "tv-1", .name = "TV du salon"}});
  settle();
  // A shared name gets the last four characters of the id: "Chromecast-a1b2c3" becomes "Salon ·
  // …b2c3". The third TV's name is its own, so it stays bare.
  ASSERT_NE(entry(p.destination()->menu(), "Salon · …b2c3"), nullptr);
  ASSERT_NE(entry(p.destination()->menu(), "TV du salon"), nullptr);
  entry(p.destination()->menu(), "Salon · …e5f6")->trigger();
  // The second of the two is taken, so a lookup by name that stopped at the first "Salon" would
  // fail here.
  EXPECT_EQ(model().selectedDevice(), "Chromecast-d4e5f6");
  settle();
  EXPECT_EQ(checkedLines(p.destination()->menu()), QStringList{"Salon · …e5f6"});
}

TEST_F(PanelSections, SearchEmptiesTheMenuAtOnceAndAFailedSearchSaysWhy) {
  ready();
  CastMenuPanel& p = panel();
  settle();
  model().discovery().start();
  QTest::mouseClick(p.destination()->search(), Qt::LeftButton);
  // Checked before settle(): the list has to be empty on the click itself, not at the next
  // refresh.
  EXPECT_TRUE(model().discovery().devices().empty());
  EXPECT_TRUE(model().discovery().running());
  settle();
  // With no TV to offer, the menu goes off until the search finds one.
  EXPECT_FALSE(p.destination()->menu()->isEnabled());
  EXPECT_EQ(p.destination()->note()->text().toStdString(), "Même Wi-Fi que ton ordinateur.");
  EXPECT_EQ(p.hero()->stage(), kit::CastStage::searching);

  network_.browser("_googlecast._tcp.")->failSearch();
  settle();
  EXPECT_EQ(p.destination()->note()->text().toStdString(), model().discovery().note());
  // Makes sure the model's note is not the usual hint; otherwise the comparison above would pass
  // without any reason being shown.
  EXPECT_NE(model().discovery().note(), "Même Wi-Fi que ton ordinateur.");
  // A new search clears it.
  QTest::mouseClick(p.destination()->search(), Qt::LeftButton);
  settle();
  EXPECT_EQ(p.destination()->note()->text().toStdString(), "Même Wi-Fi que ton ordinateur.");
}

TEST_F(PanelSections, AnAirPlayTVHasTheSoundRowInPlaceOfThePictureCard) {
  ready();
  model().setAirPlayBeta(true);
  model().discovery().setDevices({CastDevice{.id = "tv-1", .name = "TV du salon"},
                                  CastDevice{.id = "airplay:k", .name = "Cuisine", .kind = CastDevice::Kind::airplay}});
  CastMenuPanel& p = panel();
  settle();
  // The state before the choice, with both kinds of TV listed: it is the chosen TV that swaps the
  // rows, not an AirPlay TV being around.
  EXPECT_FALSE(p.pictureCard()->isHidden());
  EXPECT_FALSE(p.reconnectRow()->isHidden());
  EXPECT_TRUE(p.airPlaySoundRow()->isHidden());
  model().choose("airplay:k");
  settle();
  ASSERT_TRUE(model().selectedIsAirPlay());
  EXPECT_TRUE(p.pictureCard()->isHidden());
  EXPECT_TRUE(p.reconnectRow()->isHidden());
  EXPECT_FALSE(p.airPlaySoundRow()->isHidden());
  EXPECT_EQ(p.destination()->note()->text().toStdString(), "AirPlay · bêta");
  EXPECT_TRUE(p.airPlaySoundRow()->toggle()->isEnabled());
  EXPECT_EQ(p.airPlaySoundRow()->toggle()->accessibleName(), "Son sur la télé");
  model().setStopping(true);
  settle();
  // The sound switch is held while the session stops, like the other settings that would change
  // it.
  EXPECT_FALSE(p.airPlaySoundRow()->toggle()->isEnabled());
}

TEST_F(PanelSections, TilesWriteTheModeEvenTheCurrentOneAndFollowLoading) {
  ready();
  CastMenuPanel& p = panel();
  settle();
  SourceSection* source = p.source();
  // Two tiles, and the two looked up below are screen and extended, so window mode has no tile
  // here. at() throws if a mode is missing.
  ASSERT_EQ(source->tiles().size(), 2u);
  writes_.clear();
  source->tiles().at(CastMode::screen)->click();
  EXPECT_EQ(writes(CastModel::Property::mode), 1) << "the current mode again";
  EXPECT_FALSE(source->pickerBlock()->isHidden());
  EXPECT_TRUE(source->tiles().at(CastMode::screen)->selected());

  // A display row writes its id.
  entry(source->sourceMenu(), "Écran 2 · 1280 × 720")->trigger();
  // The row's text leads back to the display's id, 2, and after the refresh the menu carries that
  // row's text.
  EXPECT_EQ(model().selectedDisplay(), 2u);
  settle();
  EXPECT_EQ(source->sourceMenu()->label(), "Écran 2 · 1280 × 720");

  // While the sources load: spinner in place of the menu, tiles and refresh off.
  listing_.hold = true;
  QTest::mouseClick(source->refreshButton(), Qt::LeftButton);
  settle();
  // The listing is held back until release(), which keeps the loading state still long enough to
  // look at. If it had not begun, the checks below would mean nothing.
  ASSERT_TRUE(model().loading());
  EXPECT_FALSE(source->loadingRow()->isHidden());
  EXPECT_TRUE(source->sourceMenu()->isHidden());
  EXPECT_FALSE(source->tileRow()->isEnabled());
  EXPECT_FALSE(source->refreshButton()->isEnabled());
  listing_.release();
  settle();
  EXPECT_TRUE(source->loadingRow()->isHidden());
  EXPECT_TRUE(source->refreshButton()->isEnabled());

  source->tiles().at(CastMode::extended)->click();
  settle();
  EXPECT_EQ(model().mode(), CastMode::extended);
  EXPECT_FALSE(source->extendedBlock()->isHidden());
  EXPECT_TRUE(source->pickerBlock()->isHidden());
  // The tile controls need at least two screens; the count is raised to 2 below to bring them in.
  EXPECT_TRUE(source->tileControls()->isHidden()) << "one screen";
  model().setScreenCount(2);
  settle();
  EXPECT_FALSE(source->tileControls()->isHidden());
}

TEST_F(PanelSections, TheArrangementStaysOpenAcrossPanelsAndFoldsWhileTheSwitchIsLocked) {
  ready();
  model().setMode(CastMode::extended);
  CastMenuPanel& first = panel();
  settle();
  ArrangementGroup* group = first.source()->arrangement();
  // The group can be null, as it is for an AirPlay TV, so it is checked before use.
  ASSERT_NE(group, nullptr);
  EXPECT_FALSE(group->isOpen());
  EXPECT_TRUE(group->content()->isHidden());
  EXPECT_EQ(group->header()->accessibleDescription(), "Repliée");
  // The folded height is the base for both height checks below.
  const int foldedHeight = first.fittingSize().height();
  QTest::mouseClick(group->header(), Qt::LeftButton);
  // Stored on the click, before the animation ends. A missing value differs from false, which lets
  // a default apply until the first click.
  EXPECT_EQ(panelStore_.boolean("panel.arrangementOpen"), true);
  EXPECT_FALSE(group->content()->isHidden());
  EXPECT_EQ(group->header()->accessibleDescription(), "Ouverte");
  // The open part comes in with the chevron's spring: part way, it is partly
  // revealed and the panel's height follows it.
  advance(0.05);
  EXPECT_GT(group->revealed(), 0.05);
  EXPECT_LT(group->revealed(), 0.95);
  EXPECT_LT(group->revealHeight(), group->content()->sizeHint().height());
  // The gap of 8 is there in full from the start while the part itself grows. Folded at 500 with
  // 30 revealed, the panel is 538 high.
  EXPECT_EQ(first.fittingSize().height(), foldedHeight + 8 + group->revealHeight());
  advance(1);
  // Open means half a turn. A small tolerance is left for the spring, while the revealed share
  // must end at exactly 1.
  EXPECT_NEAR(group->chevronTurn(), std::numbers::pi, 0.01);
  EXPECT_EQ(group->revealed(), 1);
  EXPECT_EQ(group->revealHeight(), group->content()->sizeHint().height());
  EXPECT_EQ(first.fittingSize().height(), foldedHeight + 8 + group->content()->sizeHint().height());

  // A new panel opens as the last one was left.
  CastMenuPanel& second = panel();
  settle();
  // Taken afresh, because the old pointer belongs to the first panel.
  group = second.source()->arrangement();
  EXPECT_TRUE(group->isOpen());
  EXPECT_FALSE(group->content()->isHidden());

  writes_.clear();
  QTest::mouseClick(group->mainDisplay(), Qt::LeftButton);
  EXPECT_EQ(writes(CastModel::Property::useTVAsMain), 1);
  EXPECT_TRUE(model().useTVAsMain());

  // Starting: the switch is locked, the header still folds.
  model().setBusy(true);
  settle();
  EXPECT_FALSE(group->mainDisplay()->isEnabled());
  EXPECT_TRUE(group->header()->isEnabled());
  QTest::mouseClick(group->header(), Qt::LeftButton);
  EXPECT_EQ(panelStore_.boolean("panel.arrangementOpen"), false);
  // Stored value and description change on the click; the content itself is hidden once the
  // animation is over. Code reading the state must not go by the content's visibility.
  EXPECT_EQ(group->header()->accessibleDescription(), "Repliée");
  EXPECT_FALSE(group->content()->isHidden()) << "it fades out first";
  advance(1);
  EXPECT_TRUE(group->content()->isHidden());
  EXPECT_EQ(group->revealHeight(), 0);
}

TEST_F(PanelSections, TheArrangementOpensByDefaultOnlyWhenAskedAndNotForAirPlay) {
  ready();
  model().setMode(CastMode::extended);
  CastMenuPanel open(*refresh_, queue_, {}, {.store = panelStore_, .arrangeByDefault = true});
  // This panel is not shown, so it is refreshed by hand to fill its rows.
  open.refresh();
  ASSERT_NE(open.source()->arrangement(), nullptr);
  EXPECT_TRUE(open.source()->arrangement()->isOpen());
  // Were the default stored, it would look like the user's own choice to every later panel.
  EXPECT_FALSE(panelStore_.boolean("panel.arrangementOpen").has_value()) << "a default is not a write";

  model().setAirPlayBeta(true);
  model().discovery().setDevices({CastDevice{.id = "airplay:k", .name = "Cuisine", .kind = CastDevice::Kind::airplay}});
  model().choose("airplay:k");
  queue_.runUntilIdle();
  open.refresh();
  // The group is taken away on the panel that had it open, so a pointer to it must not be kept
  // across a refresh.
  EXPECT_EQ(open.source()->arrangement(), nullptr);
  // One tile is left for an AirPlay TV, where a Cast TV has two.
  EXPECT_EQ(open.source()->tiles().size(), 1u);
}

}  // namespace
}  // namespace pelorin::app::test
