// The main window's page on a simulated model: its sheets (one at a time,
// every way of closing them, contents that follow the model), the session
// bar's looks, and outside text shown as plain text.
#include "ui/windows/content_view.h"

#include <QApplication>
#include <QTest>

#include "cast/localized.h"
#include "ui/windows/custom_resolution.h"
#include "ui/windows/display_controls.h"
#include "windows_fixture.h"

namespace pelorin::windows {
namespace {

class ContentViewTest : public testing::WindowsTest {
 protected:
  void SetUp() override {
    WindowsTest::SetUp();
    window_ = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new ContentView({.model = model(), .queue = queue_, .trayPresent = [this] { return tray_; }});
    layout->addWidget(view_);
    window_->resize(940, 760);
    window_->show();
    watch_ = std::make_unique<ModelWatch>(model(), [this] { view_->refresh(); });
  }
  void TearDown() override {
    watch_.reset();
    window_.reset();
    settle();
    WindowsTest::TearDown();
  }

  ContentView& view() { return *view_; }
  // Closed sheets go at the next turn.
  void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
  static std::vector<QDialog*> visibleSheets() {
    std::vector<QDialog*> sheets;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QDialog*>(widget);
      if (dialog && dialog->isVisible() && dialog->windowModality() == Qt::WindowModal) sheets.push_back(dialog);
    }
    return sheets;
  }
  void listTV(const std::string& name) {
    model().discovery().setDevices({CastDevice{.id = "tv-1", .name = name, .host = "192.0.2.1", .port = 8009}});
    model().choose("tv-1");
    view().refresh();
  }

  bool tray_ = false;
  std::unique_ptr<QWidget> window_;
  ContentView* view_ = nullptr;
  std::unique_ptr<ModelWatch> watch_;
};

TEST_F(ContentViewTest, OneSheetAtATimeAndEveryWayOfClosingIt) {
  view().settingsButton()->click();
  ASSERT_EQ(view().sheet(), DashboardSheet::preferences);
  ASSERT_EQ(visibleSheets(), std::vector<QDialog*>{view().sheetDialog()});
  EXPECT_EQ(view().sheetDialog()->parentWidget(), window_.get());
  EXPECT_EQ(view().sheetDialog()->width(), PanelSheet::kWidth);
  EXPECT_EQ(view().sheetFrame()->closeButton()->accessibleName(), "Fermer");

  // "Voir les mesures" replaces the open sheet.
  model().setBusy(true);
  model().setStreaming(true);
  ASSERT_FALSE(view().sessionBar()->measurements()->isHidden());
  QPointer<QDialog> preferences = view().sheetDialog();
  view().sessionBar()->measurements()->click();
  EXPECT_EQ(view().sheet(), DashboardSheet::diagnostics);
  EXPECT_EQ(visibleSheets(), std::vector<QDialog*>{view().sheetDialog()});
  settle();
  EXPECT_TRUE(preferences.isNull());

  struct Way {
    std::string name;
    std::function<void(ContentView&)> close;
  };
  for (const Way& way : std::vector<Way>{
           {"✕", [](ContentView& v) { v.sheetFrame()->closeButton()->click(); }},
           {"Terminé", [](ContentView& v) { v.sheetFrame()->doneButton()->click(); }},
           {"Escape", [](ContentView& v) { QTest::keyClick(v.sheetDialog(), Qt::Key_Escape); }},
           {"Return", [](ContentView& v) { QTest::keyClick(v.sheetDialog(), Qt::Key_Return); }},
           {"the dialog's own close", [](ContentView& v) { v.sheetDialog()->close(); }},
           {"the page", [](ContentView& v) { v.setSheet(std::nullopt); }},
       }) {
    SCOPED_TRACE(way.name);
    view().setSheet(DashboardSheet::diagnostics);
    ASSERT_NE(view().sheetDialog(), nullptr);
    QPointer<QDialog> open = view().sheetDialog();
    way.close(view());
    EXPECT_EQ(view().sheet(), std::nullopt);
    EXPECT_TRUE(visibleSheets().empty());
    settle();
    EXPECT_TRUE(open.isNull());
  }
}

TEST_F(ContentViewTest, EachOpeningBuildsItsSheetAfresh) {
  view().setSheet(DashboardSheet::resolution);
  auto* first = view().sheetDialog()->findChild<CustomResolutionView*>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(view().sheetFrame(), nullptr) << "the custom size has its own frame";
  first->field(CustomResolutionView::Dimension::width)->setText("1");
  first->cancelButton()->click();
  EXPECT_EQ(view().sheet(), std::nullopt);
  settle();

  view().setSheet(DashboardSheet::resolution);
  auto* second = view().sheetDialog()->findChild<CustomResolutionView*>();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->field(CustomResolutionView::Dimension::width)->text(), QString::number(model().quality().width));
}

TEST_F(ContentViewTest, PreferencesWriteTheSwitchAndTellWhatClosingDoesOnlyWithATray) {
  for (bool tray : {false, true}) {
    SCOPED_TRACE(tray);
    tray_ = tray;
    view().setSheet(DashboardSheet::preferences);
    auto* content = dynamic_cast<PreferencesContent*>(view().sheetContent());
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->closingHint() != nullptr, tray);
    if (tray) {
      EXPECT_EQ(content->closingHint()->text(), "Fermer la fenêtre laisse l’app dans la zone de notification.");
    }
    EXPECT_EQ(content->shortcuts()->text(), "Démarrer : Maj+Ctrl+S    ·    Arrêter : Ctrl+.");
    EXPECT_EQ(content->autoReconnect()->accessibleName(), "Reconnexion auto");

    resetWrites();
    const bool before = model().autoReconnect();
    EXPECT_EQ(content->autoReconnect()->isChecked(), before);
    content->autoReconnect()->click();
    EXPECT_EQ(model().autoReconnect(), !before);
    EXPECT_EQ(writes(CastModel::Property::autoReconnect), 1);
    // A change elsewhere shows in the open sheet without a write back.
    model().setAutoReconnect(before);
    EXPECT_EQ(content->autoReconnect()->isChecked(), before);
    EXPECT_EQ(writes(CastModel::Property::autoReconnect), 2);
    view().setSheet(std::nullopt);
    settle();
  }
}

TEST_F(ContentViewTest, TheAirPlayCardLeadsTheColumnAndTheSwitchIsTheSecondPreference) {
  EXPECT_TRUE(view().airPlayCard()->isHidden());
  EXPECT_TRUE(view().airPlayBanner()->isHidden());
  EXPECT_FALSE(view().airPlayCard()->compact());
  EXPECT_FALSE(view().airPlayBanner()->compact());
  EXPECT_EQ(view().column()->indexOf(view().airPlayCard()), 0);
  EXPECT_EQ(view().column()->indexOf(view().airPlayBanner()), 1);

  model().setBusy(true);
  model().setAirPlayWaiting(true);
  model().setAirPlayInstruction({"Ouvre le Centre de contrôle.", "Choisis la TV."});
  EXPECT_FALSE(view().airPlayCard()->isHidden());
  EXPECT_EQ(view().airPlayCard()->stepLines().size(), 2u);
  // The card fills the column's width.
  QCoreApplication::processEvents();
  EXPECT_GT(view().airPlayCard()->width(), view().scroll()->viewport()->width() - 20);

  view().setSheet(DashboardSheet::preferences);
  auto* content = dynamic_cast<PreferencesContent*>(view().sheetContent());
  ASSERT_NE(content, nullptr);
  EXPECT_FALSE(content->airPlayBeta()->toggle()->isEnabled()) << "held while busy";
  model().setBusy(false);
  model().setAirPlayWaiting(false);
  EXPECT_TRUE(content->airPlayBeta()->toggle()->isEnabled());
  EXPECT_LT(content->autoReconnect()->mapTo(content, QPoint()).y(),
            content->airPlayBeta()->mapTo(content, QPoint()).y());
  content->airPlayBeta()->toggle()->click();
  EXPECT_TRUE(model().airPlayBeta());
  view().setSheet(std::nullopt);
  settle();
}

TEST_F(ContentViewTest, TheMeasurementsFollowTheModelWhileOpen) {
  view().setSheet(DashboardSheet::diagnostics);
  auto* content = dynamic_cast<DiagnosticsContent*>(view().sheetContent());
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->stats()->text(), "Les mesures apparaîtront pendant la diffusion.");
  EXPECT_TRUE(content->transport()->isHidden());
  EXPECT_TRUE(content->rule()->isHidden());
  EXPECT_TRUE(content->stats()->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_TRUE(content->stats()->font().fixedPitch() || QFontInfo(content->stats()->font()).fixedPitch());

  model().setStats("30 images encodées/s · 0 ignorées");
  EXPECT_EQ(content->stats()->text(), "30 images encodées/s · 0 ignorées");
  model().setStats("");
  EXPECT_EQ(content->stats()->text(), "Les mesures apparaîtront pendant la diffusion.");
}

TEST_F(ContentViewTest, TheDisplaySheetFreezesItsOptionsWhileLockedAndNotesLiveChanges) {
  struct Case {
    std::string name;
    bool busy, streaming, stopping;
    bool enabled, note;
  };
  for (const Case& c : std::vector<Case>{{"idle", false, false, false, true, false},
                                         {"starting", true, false, false, false, false},
                                         {"live", true, true, false, true, true},
                                         {"stopping live", true, true, true, false, true}}) {
    SCOPED_TRACE(c.name);
    model().setBusy(c.busy);
    model().setStreaming(c.streaming);
    model().setStopping(c.stopping);
    view().setSheet(DashboardSheet::display);
    auto* content = dynamic_cast<DisplayContent*>(view().sheetContent());
    ASSERT_NE(content, nullptr);
    EXPECT_NE(dynamic_cast<ExtendedDisplayOptions*>(content->options()), nullptr);
    EXPECT_EQ(content->options()->isEnabled(), c.enabled);
    EXPECT_EQ(!content->liveNote()->isHidden(), c.note);
    view().setSheet(std::nullopt);
    settle();
  }
}

TEST_F(ContentViewTest, OutsideTextIsShownAsItIsNeverAsMarkup) {
  const std::string name = "<img src=x> Salon & <b>Co</b>";
  listTV(name);
  model().setPermitted(true);
  EXPECT_EQ(view().hero()->tv()->parentWidget() != nullptr, true);
  EXPECT_TRUE(view().hero()->accessibleName().contains(QString::fromStdString(name)));

  const std::string error = "<b>Panne</b> & <a href=x>lien</a> " + std::string(400, 'x');
  model().setError(error);
  QLabel* detail = view().sessionBar()->detail();
  EXPECT_EQ(detail->text().toStdString(), error);
  EXPECT_LE(detail->height(), QFontMetrics(detail->font()).lineSpacing() * 3) << "three lines at most";
  EXPECT_EQ(detail->toolTip(), plainTooltip(detail->text()));
  EXPECT_TRUE(detail->toolTip().contains("&lt;b&gt;Panne"));

  view().setSheet(DashboardSheet::diagnostics);
  model().setStats(name);
  QList<QLabel*> labels = view().findChildren<QLabel*>();
  for (QLabel* label : view().sheetDialog()->findChildren<QLabel*>()) labels.push_back(label);
  int outside = 0;
  for (QLabel* label : labels) {
    if (!label->text().contains('<')) continue;
    ++outside;
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  }
  EXPECT_GE(outside, 2) << "the error and the statistics";
}

TEST_F(ContentViewTest, TheButtonsKindWidthAndTheMarksLooks) {
  listTV("Salon");
  SessionBar* bar = view().sessionBar();
  EXPECT_EQ(bar->button()->kind(), kit::SketchButton::Kind::primary);
  EXPECT_GE(bar->button()->width(), SessionBar::kButtonMinimumWidth);
  EXPECT_EQ(bar->button()->doodle(), kit::Doodle::play);

  model().setBusy(true);
  EXPECT_EQ(bar->button()->kind(), kit::SketchButton::Kind::secondary);
  EXPECT_EQ(bar->button()->doodle(), kit::Doodle::stop);
  EXPECT_EQ(bar->button()->text(), "Annuler");
  EXPECT_GE(bar->button()->width(), SessionBar::kButtonMinimumWidth);
  EXPECT_FALSE(bar->markWidget(main_status::Mark::spinner)->isHidden());

  // The live dot boils only while motion is allowed.
  model().setStreaming(true);
  ASSERT_EQ(bar->mark(), main_status::Mark::liveDot);
  EXPECT_TRUE(bar->liveDot()->isVisible());
  for (int turn = 0; turn < 3; ++turn) advance(0.2);
  EXPECT_TRUE(bar->liveDot()->boil().ticking());
  kit::setReduceMotion(true);
  advance(0.2);
  EXPECT_FALSE(bar->liveDot()->boil().ticking());
  EXPECT_EQ(bar->liveDot()->boil().seed(), 0);
}

}  // namespace
}  // namespace pelorin::windows
