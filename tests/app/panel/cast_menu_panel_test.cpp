// The panel against the model on simulated services: its pictures in each
// state and appearance, its rows, its safety with outside text, its buttons.
#include <QLabel>
#include <QMenu>

#include "app/panel/panel_fixture.h"
#include "app/tray_icon.h"
#include "support/log_capture.h"
#include "cast/localized.h"
#include "ui/kit/ink.h"

// The font library keeps caches it never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace pelorin::app::test {
namespace {

using kit::testing::expectMatchesReference;
using kit::testing::grabWidget;

QRgb pixel(const QImage& image, int x, int y) { return image.convertToFormat(QImage::Format_ARGB32).pixel(x, y); }

bool near(QRgb a, QColor b, int tolerance = 6) {
  return std::abs(qRed(a) - b.red()) <= tolerance && std::abs(qGreen(a) - b.green()) <= tolerance &&
         std::abs(qBlue(a) - b.blue()) <= tolerance;
}

// How many pixels of `image` are within a small distance of `color`.
int count(const QImage& image, QColor color) {
  const QImage x = image.convertToFormat(QImage::Format_ARGB32);
  int n = 0;
  for (int row = 0; row < x.height(); ++row) {
    for (int column = 0; column < x.width(); ++column) n += near(x.pixel(column, row), color, 3);
  }
  return n;
}

class PanelPictures : public PanelTest {
 protected:
  // The model as each named state leaves it.
  void stage(const std::string& state) {
    ready();
    if (state == "reason") {
      access_.setState(screen_access::SimScreenAccess::State::denied);
      model().setPermitted(false);
    } else if (state == "connecting") {
      model().setBusy(true);
    } else if (state == "live") {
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

TEST_F(PanelPictures, EachStateInBothAppearancesMatchesItsReference) {
  const QColor paperLight(0xF6, 0xF1, 0xE6), paperDark(0x15, 0x17, 0x1C);
  const QColor accent(0xF2, 0x54, 0x2D), alert(0xFF, 0xE7, 0xDC);
  for (const std::string state : {"idle", "reason", "connecting", "live", "error", "stopping"}) {
    for (const bool dark : {false, true}) {
      SCOPED_TRACE(state + (dark ? " dark" : " light"));
      TearDown();
      SetUp();
      kit::setDarkAppearance(dark);
      stage(state);
      CastMenuPanel& shown = panel();
      settle();
      advance(2);  // the pictures' entrances are drawn in
      const QImage image = grabWidget(shown);
      EXPECT_EQ(image.width(), CastMenuPanel::kWidth);
      const QColor paper = dark ? paperDark : paperLight;
      EXPECT_TRUE(near(pixel(image, 0, 0), paper));
      EXPECT_TRUE(near(pixel(image, image.width() - 1, image.height() - 1), paper));
      if (!dark) {
        // The alert fill only with an error; the accent button only when a start is possible.
        EXPECT_EQ(count(image, alert) > 200, state == "error");
        const QPoint centre = shown.primaryButton()->geometry().center();
        EXPECT_EQ(near(pixel(image, shown.primaryButton()->x() + 12, centre.y()), accent, 12), state == "idle");
      }
      expectMatchesReference(image, "panel-" + state + (dark ? "-dark" : "-light"), kPanelReferences);
    }
  }
}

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
  EXPECT_FALSE(p.reasonRow()->isHidden());
  EXPECT_EQ(p.reasonText()->text().toStdString(), "Ouvre une fenêtre, puis choisis-la pour la partager.");
  EXPECT_EQ(p.reasonIcon()->kind(), kit::Doodle::warning);
  EXPECT_TRUE(p.permissionLink()->isHidden());
  EXPECT_FALSE(p.primaryButton()->isEnabled());

  // No permission: the lock and the way to it.
  model().setPermitted(false);
  settle();
  EXPECT_EQ(p.reasonIcon()->kind(), kit::Doodle::lock);
  EXPECT_FALSE(p.permissionLink()->isHidden());
  p.permissionLink()->click();
  EXPECT_EQ(openedMain_, 1);

  // Busy: the reason goes, an error stays with the busy button.
  model().setBusy(true);
  model().setError("Échec précédent");
  settle();
  EXPECT_TRUE(p.reasonRow()->isHidden());
  EXPECT_FALSE(p.errorRow()->isHidden());
  EXPECT_EQ(p.primaryButton()->text(), "Annuler");
  EXPECT_EQ(p.primaryButton()->kind(), kit::SketchButton::Kind::secondary);
  EXPECT_EQ(p.primaryButton()->doodle(), kit::Doodle::stop);
  EXPECT_TRUE(p.primaryButton()->isEnabled());
  p.detailsLink()->click();
  EXPECT_EQ(openedMain_, 2);

  model().setError(std::nullopt);
  model().setMode(CastMode::screen);
  model().setStreaming(true);
  settle();
  EXPECT_FALSE(p.summary()->isHidden());
  EXPECT_EQ(p.summary()->text().toStdString(), "Écran · " + std::to_string(model().quality().width) + " × " +
                                                   std::to_string(model().quality().height) +
                                                   " · son sur la télé");
  EXPECT_EQ(p.hero()->stage(), kit::CastStage::live);
  const int liveHeight = p.height();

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

TEST_F(PanelTest, OutsideTextStaysTextInLabelsTooltipsAndThePicture) {
  const std::string hostile = "<img src=x> Salon & <b>Co</b>";
  ready(hostile);
  model().setError(hostile);
  CastMenuPanel& p = panel();
  settle();
  EXPECT_EQ(p.errorText()->text().toStdString(), hostile);
  for (QLabel* label : p.findChildren<QLabel*>()) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  }
  // The picture's TV column shows the name as it stands.
  bool named = false;
  for (QWidget* child : p.hero()->findChildren<QWidget*>()) {
    if (auto* line = dynamic_cast<kit::OneLineText*>(child)) named |= line->text().toStdString() == hostile;
  }
  EXPECT_TRUE(named);
  EXPECT_EQ(p.openButton()->toolTip(), "Ouvrir Orvanta");

  // A long error shows three lines at most, wrapped in the column.
  std::string longError;
  for (int i = 0; i < 12; ++i) longError += hostile + " ";
  model().setError(longError);
  settle();
  EXPECT_EQ(p.errorText()->text().toStdString(), longError);
  const double line = QFontMetricsF(p.errorText()->font()).lineSpacing();
  EXPECT_GT(p.errorText()->height(), 2 * line);
  EXPECT_LE(p.errorText()->height(), std::ceil(3 * line));
  EXPECT_LE(p.errorRow()->geometry().right(), CastMenuPanel::kWidth - CastMenuPanel::kPadding);
  EXPECT_EQ(p.openButton()->accessibleName(), "Ouvrir Orvanta");
}

TEST_F(PanelTest, ShowingReadsTheSourcesOnlyWhenPermittedIdleAndNotASmokeRun) {
  ready();
  const int before = listing_.asked;
  struct Case {
    const char* name;
    bool permitted, busy, smoke;
    int reads;
  };
  for (const Case& c : std::vector<Case>{{"idle", true, false, false, 1},
                                         {"smoke run", true, false, true, 0},
                                         {"busy", true, true, false, 0},
                                         {"no permission", false, false, false, 0}}) {
    model().setPermitted(c.permitted);
    model().setBusy(c.busy);
    const int asked = listing_.asked;
    CastMenuPanel& p = panel(c.smoke);
    queue_.runUntilIdle();
    EXPECT_EQ(listing_.asked - asked, c.reads) << c.name;
    p.hide();
    p.show();  // every showing
    queue_.runUntilIdle();
    EXPECT_EQ(listing_.asked - asked, 2 * c.reads) << c.name;
  }
  EXPECT_GT(listing_.asked, before);
}

TEST_F(PanelTest, FooterButtonsWorkInEveryStateAndQuitOnce) {
  ready();
  CastMenuPanel& p = panel();
  model().setBusy(true);
  model().setStopping(true);
  settle();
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
  EXPECT_EQ(openedMain_, 2);
  EXPECT_EQ(openedContact_, 1);
  EXPECT_EQ(quits_, 1);
}

TEST_F(PanelTest, WithoutAContactWindowTheFooterHasNoLinkToIt) {
  CastMenuPanel p(*refresh_, queue_, {.openMain = [] {}, .quit = [] {}}, false);
  EXPECT_EQ(p.contactButton(), nullptr);
  for (QLabel* label : p.findChildren<QLabel*>()) EXPECT_NE(label->text(), "·");
  EXPECT_NE(p.quitButton(), nullptr);
}

TEST_F(PanelTest, WithoutATrayNoIconAndOneLogLine) {
  testing::LogCapture log;
  QMenu menu;
  // The offscreen platform has no tray, like a desktop without one.
  EXPECT_EQ(TrayIcon::create(*refresh_, queue_, {}, &menu, false), nullptr);
  int lines = 0;
  for (const std::string& line : log.lines()) lines += line.find("tray") != std::string::npos;
  EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace pelorin::app::test
