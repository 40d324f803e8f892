// The main window's page on a simulated model: its sheets (one at a time,
// every way of closing them, contents that follow the model), the session
// bar's looks, and outside text shown as plain text.
#include "ui/windows/content_view.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTest>

#include "base/localized.h"
#include "platform/autostart/sim/sim_launch_at_login.h"
#include "platform/http/sim/sim_http_client.h"
#include "ui/windows/app_preferences.h"
#include "ui/windows/custom_resolution.h"
#include "ui/windows/display_controls.h"
#include "ui/windows/telemetry_views.h"
#include "windows_fixture.h"

namespace pelorin::windows {
namespace {

class ContentViewTest : public testing::WindowsTest {
 protected:
  void SetUp() override {
    WindowsTest::SetUp();
    // trayPresent reads tray_ at each call, so a test can change the tray after the page has been
    // built.
    show({.model = model(), .queue = queue_, .trayPresent = [this] { return tray_; }});
  }
  void TearDown() override {
    // The page and its watch use the model, so they go before the base fixture takes it down.
    closePage();
    WindowsTest::TearDown();
  }
  // The page in a window of the main window's size, refreshed on each change.
  void show(ContentView::Setup setup) {
    window_ = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // view_ is a plain pointer: adding the view to the layout gives it to the window, which
    // deletes it.
    view_ = new ContentView(std::move(setup));
    layout->addWidget(view_);
    window_->resize(940, 760);
    window_->show();
    // Built last because its callback uses view_, which must already point to the new page.
    watch_ = std::make_unique<ModelWatch>(model(), [this] { view_->refresh(); });
  }
  // The watch goes first, so that no model change can refresh a page being destroyed. The pending
  // deletions are then carried out. Until show() runs again, view_ points to nothing usable.
  void closePage() {
    watch_.reset();
    window_.reset();
    settle();
  }

  ContentView& view() { return *view_; }
  // Closed sheets go at the next turn.
  void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
  // Searches the application's top-level windows instead of asking the page, so a sheet the page
  // has forgotten but left on screen would still be found.
  static std::vector<QDialog*> visibleSheets() {
    std::vector<QDialog*> sheets;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QDialog*>(widget);
      if (dialog && dialog->isVisible() && dialog->windowModality() == Qt::WindowModal) sheets.push_back(dialog);
    }
    return sheets;
  }
  // Lists one TV, selects it by its id and refreshes the page directly, so the caller can check
  // the result at once.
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

TEST_F(ContentViewTest, TheWayToWriteShowsOnlyWithAContactWindow) {
  // The fixture's page is built without openContact, which is what hides the button.
  EXPECT_TRUE(view().contactButton()->isHidden()) << "no way to reach the maker: not offered";
  closePage();
  int opened = 0;
  // The callback is part of the setup, so the page has to be built anew to receive one.
  show({.model = model(), .queue = queue_, .openContact = [&] { ++opened; }});
  ASSERT_FALSE(view().contactButton()->isHidden());
  view().contactButton()->click();
  EXPECT_EQ(opened, 1);
}

TEST_F(ContentViewTest, OneSheetAtATimeAndEveryWayOfClosingIt) {
  view().settingsButton()->click();
  ASSERT_EQ(view().sheet(), DashboardSheet::preferences);
  // Comparing the whole list checks two things: the page's dialog is on screen, and no other sheet
  // is.
  ASSERT_EQ(visibleSheets(), std::vector<QDialog*>{view().sheetDialog()});
  EXPECT_EQ(view().sheetDialog()->parentWidget(), window_.get());
  EXPECT_EQ(view().sheetDialog()->width(), PanelSheet::kWidth);
  EXPECT_EQ(view().sheetFrame()->closeButton()->accessibleName(), "Fermer");

  // "Voir les mesures" replaces the open sheet.
  model().setBusy(true);
  // The link to the measurements is expected in the bar once the session is live.
  model().setStreaming(true);
  ASSERT_FALSE(view().sessionBar()->measurements()->isHidden());
  // QPointer turns null when its object is destroyed. It can therefore tell a replaced sheet that
  // was deleted from one that was just hidden.
  QPointer<QDialog> preferences = view().sheetDialog();
  view().sessionBar()->measurements()->click();
  EXPECT_EQ(view().sheet(), DashboardSheet::diagnostics);
  EXPECT_EQ(visibleSheets(), std::vector<QDialog*>{view().sheetDialog()});
  // The replaced dialog is deleted through a posted event, so it is still there until this runs.
  settle();
  EXPECT_TRUE(preferences.isNull());

  struct Way {
    std::string name;
    std::function<void(ContentView&)> close;
  };
  // The ways reach the dialog from different sides: its frame's buttons, its keys, its own close()
  // and the page itself. Each must also clear the page's record of the open sheet; otherwise
  // sheet() would keep naming one that is gone.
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
    // Taken before closing, because sheetDialog() no longer gives access to the dialog afterwards.
    QPointer<QDialog> open = view().sheetDialog();
    way.close(view());
    EXPECT_EQ(view().sheet(), std::nullopt);
    EXPECT_TRUE(visibleSheets().empty());
    settle();
    EXPECT_TRUE(open.isNull());
  }
}

// A window manager places the window after it is shown, and the user moves
// and resizes it: the sheet stays centred over it.
TEST_F(ContentViewTest, TheSheetStaysCentredOverItsWindowWhereverTheWindowGoes) {
  window_->move(40, 30);
  view().settingsButton()->click();
  QDialog* sheet = view().sheetDialog();
  ASSERT_NE(sheet, nullptr);
  // Gives the larger of the two distances, horizontal and vertical, so one number covers both
  // axes.
  const auto offCentre = [&] {
    const QPoint off = sheet->frameGeometry().center() - window_->geometry().center();
    return std::max(std::abs(off.x()), std::abs(off.y()));
  };
  // One pixel is allowed because QRect::center() works in whole numbers: for pixels 0 to 939 it
  // gives 469, not 469.5.
  EXPECT_LE(offCentre(), 1) << "on opening";
  struct Change {
    std::string name;
    std::function<void()> run;
  };
  // The changes build on one another with the same sheet open throughout. The position is read
  // right after each one without a turn of the event loop, so the sheet has to follow within the
  // move or resize itself.
  for (const Change& change : std::vector<Change>{
           {"placed by the window manager", [&] { window_->move(420, 260); }},
           {"moved again", [&] { window_->move(10, 300); }},
           {"resized", [&] { window_->resize(1200, 900); }},
       }) {
    change.run();
    EXPECT_LE(offCentre(), 1) << change.name;
  }
}

TEST_F(ContentViewTest, EachOpeningBuildsItsSheetAfresh) {
  view().setSheet(DashboardSheet::resolution);
  auto* first = view().sheetDialog()->findChild<CustomResolutionView*>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(view().sheetFrame(), nullptr) << "the custom size has its own frame";
  // An unfinished entry that is then cancelled: if the view were kept and reused, this "1" would
  // show up at the second opening.
  first->field(CustomResolutionView::Dimension::width)->setText("1");
  first->cancelButton()->click();
  EXPECT_EQ(view().sheet(), std::nullopt);
  settle();

  view().setSheet(DashboardSheet::resolution);
  auto* second = view().sheetDialog()->findChild<CustomResolutionView*>();
  ASSERT_NE(second, nullptr);
  // The new view takes its width from the model's quality, which the cancelled entry did not
  // change.
  EXPECT_EQ(second->field(CustomResolutionView::Dimension::width)->text(), QString::number(model().quality().width));
}

TEST_F(ContentViewTest, PreferencesWriteTheSwitchAndTellWhatClosingDoesOnlyWithATray) {
  for (bool tray : {false, true}) {
    SCOPED_TRACE(tray);
    // Set before the sheet opens, because the hint about closing exists, or is missing, from the
    // moment the contents are built.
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

    // Clears the write counts so that the numbers below cover this round alone.
    resetWrites();
    const bool before = model().autoReconnect();
    EXPECT_EQ(content->autoReconnect()->isChecked(), before);
    content->autoReconnect()->click();
    EXPECT_EQ(model().autoReconnect(), !before);
    // One click is one write to the model.
    EXPECT_EQ(writes(CastModel::Property::autoReconnect), 1);
    // A change elsewhere shows in the open sheet without a write back.
    model().setAutoReconnect(before);
    EXPECT_EQ(content->autoReconnect()->isChecked(), before);
    // Two writes in this round: the click, and the change made here from outside. Had the open
    // sheet answered that change with its own write, there would be three.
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
  // Hidden widgets keep their place in a layout, so the order can be checked before either one
  // shows.
  EXPECT_EQ(view().column()->indexOf(view().airPlayCard()), 0);
  EXPECT_EQ(view().column()->indexOf(view().airPlayBanner()), 1);

  model().setBusy(true);
  model().setAirPlayWaiting(true);
  // Two instructions have to become two step lines on the card, as counted below.
  model().setAirPlayInstruction({"Ouvre le Centre de contrôle.", "Choisis la TV."});
  EXPECT_FALSE(view().airPlayCard()->isHidden());
  EXPECT_EQ(view().airPlayCard()->stepLines().size(), 2u);
  // The card fills the column's width.
  QCoreApplication::processEvents();
  // Layouts are computed when events are processed, hence the turn before measuring. The 20 pixels
  // leave room for margins.
  EXPECT_GT(view().airPlayCard()->width(), view().scroll()->viewport()->width() - 20);

  view().setSheet(DashboardSheet::preferences);
  auto* content = dynamic_cast<PreferencesContent*>(view().sheetContent());
  ASSERT_NE(content, nullptr);
  EXPECT_FALSE(content->airPlayBeta()->toggle()->isEnabled()) << "held while busy";
  // The sheet stays open while the session ends, so the switch has to become usable again by
  // following the model, not by being rebuilt.
  model().setBusy(false);
  model().setAirPlayWaiting(false);
  EXPECT_TRUE(content->airPlayBeta()->toggle()->isEnabled());
  // The two rows may have different parents, so both positions are mapped to the contents before
  // they are compared.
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
  // With no statistics, a sentence takes their place. It has to return when the model's text
  // becomes empty again, as the last lines check.
  EXPECT_EQ(content->stats()->text(), "Les mesures apparaîtront pendant la diffusion.");
  EXPECT_TRUE(content->transport()->isHidden());
  EXPECT_TRUE(content->rule()->isHidden());
  // Selecting with the mouse lets the user copy the measurements.
  EXPECT_TRUE(content->stats()->textInteractionFlags() & Qt::TextSelectableByMouse);
  // Accepts either a font that was asked to be fixed pitch or one that turned out to be, since the
  // fonts installed differ between machines.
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
  // The options can be changed when idle or live, but not during the transitions: "starting" is
  // busy without streaming, and "stopping live" has the stop under way. The note depends on
  // streaming alone, so it stays while a live session is stopping even though the options are
  // frozen.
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
    // isHidden reports the widget's own flag, whatever its parents are doing.
    EXPECT_EQ(!content->liveNote()->isHidden(), c.note);
    view().setSheet(std::nullopt);
    settle();
  }
}

TEST_F(ContentViewTest, OutsideTextIsShownAsItIsNeverAsMarkup) {
  // Looks like markup on purpose: read as rich text, it would lose its tags and show an image and
  // bold letters.
  const std::string name = "<img src=x> Salon & <b>Co</b>";
  listTV(name);
  model().setPermitted(true);
  EXPECT_EQ(view().hero()->tv()->parentWidget() != nullptr, true);
  EXPECT_TRUE(view().hero()->accessibleName().contains(QString::fromStdString(name)));

  // The 400 letters push the text well beyond the three lines the label may take.
  const std::string error = "<b>Panne</b> & <a href=x>lien</a> " + std::string(400, 'x');
  model().setError(error);
  QLabel* detail = view().sessionBar()->detail();
  // The label keeps the whole text although its height is limited, and the tooltip lets the user
  // read the rest.
  EXPECT_EQ(detail->text().toStdString(), error);
  EXPECT_LE(detail->height(), QFontMetrics(detail->font()).lineSpacing() * 3) << "three lines at most";
  EXPECT_EQ(detail->toolTip(), plainTooltip(detail->text()));
  // Qt guesses whether a tooltip is rich text, so the tags have to be escaped there rather than
  // passed on raw.
  EXPECT_TRUE(detail->toolTip().contains("&lt;b&gt;Panne"));

  view().setSheet(DashboardSheet::diagnostics);
  model().setStats(name);
  QList<QLabel*> labels = view().findChildren<QLabel*>();
  // The sheet's dialog is a child of the window, not of the page, so its labels have to be
  // collected separately.
  for (QLabel* label : view().sheetDialog()->findChildren<QLabel*>()) labels.push_back(label);
  int outside = 0;
  for (QLabel* label : labels) {
    // The outside texts used here contain a '<', which is how their labels are picked out.
    if (!label->text().contains('<')) continue;
    ++outside;
    // PlainText is demanded explicitly because a QLabel otherwise decides from the content whether
    // it is markup.
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  }
  // Without a minimum, the loop would also pass if it had found no such label.
  EXPECT_GE(outside, 2) << "the error and the statistics";
}

TEST_F(ContentViewTest, TheButtonsKindWidthAndTheMarksLooks) {
  listTV("Salon");
  SessionBar* bar = view().sessionBar();
  EXPECT_EQ(bar->button()->kind(), kit::SketchButton::Kind::primary);
  EXPECT_GE(bar->button()->width(), SessionBar::kButtonMinimumWidth);
  EXPECT_EQ(bar->button()->doodle(), kit::Doodle::play);

  // Busy without streaming is the starting phase: the button turns from starting into cancelling,
  // steps back to the secondary style and keeps its minimum width.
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
  // Several short steps give the animation the chance to tick more than once.
  for (int turn = 0; turn < 3; ++turn) advance(0.2);
  EXPECT_TRUE(bar->liveDot()->boil().ticking());
  // Set while the dot is already moving, so the animation has to stop by itself and not merely
  // fail to start.
  kit::setReduceMotion(true);
  advance(0.2);
  EXPECT_FALSE(bar->liveDot()->boil().ticking());
  // The still dot goes back to its first drawing instead of freezing on whichever one it had
  // reached.
  EXPECT_EQ(bar->liveDot()->boil().seed(), 0);
}

TEST(StartupSheet, SmokeOptionsThenThePermissionThenTheStatisticsQuestion) {
  using S = DashboardSheet;
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    // The sheet already open when the question is put; if there is one, it is expected to stay.
    std::optional<S> current;
    bool permitted, consentAnswered;
    std::optional<S> expected;
  };
  const std::vector<std::string> smoke{"--ui-smoke-test"};
  // Puts the general smoke option in front, since the rows using this helper describe smoke runs.
  const auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), smoke.begin(), smoke.end());
    return more;
  };
  // The rows fix the order of precedence. On a normal start an open sheet comes first, then the
  // missing permission, then the unanswered question. In smoke runs the options alone decide:
  // consent beats the guide and the custom size, and the guide beats the extended screen. Options
  // have to match to the letter, so "--ui-smoke-guide=1" and capitals open nothing.
  for (const Case& c : std::vector<Case>{
           {"not permitted: only the guide", {}, {}, false, false, S::permission},
           {"permitted, no answer yet", {}, {}, true, false, S::consent},
           {"permitted and answered", {}, {}, true, true, std::nullopt},
           {"an open sheet stays", {}, S::preferences, false, false, S::preferences},
           {"an open sheet keeps the question for later", {}, S::diagnostics, true, false, S::diagnostics},
           {"smoke runs never prompt", smoke, {}, false, false, std::nullopt},
           {"smoke runs never ask", smoke, {}, true, false, std::nullopt},
           {"extended", with({"--ui-smoke-extended"}), {}, false, false, S::display},
           {"custom", with({"--ui-smoke-custom"}), {}, false, false, S::resolution},
           {"preferences", with({"--ui-smoke-preferences"}), {}, false, false, S::preferences},
           {"extended then guide", with({"--ui-smoke-extended", "--ui-smoke-guide"}), {}, true, true, S::permission},
           {"consent wins", with({"--ui-smoke-consent", "--ui-smoke-guide", "--ui-smoke-custom"}), {}, false, true,
            S::consent},
           {"options match exactly", with({"--ui-smoke-guide=1", "--UI-SMOKE-CONSENT"}), {}, true, false,
            std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    // The answer is passed as a function so that the test can count how often it is read.
    const auto answered = [&] {
      ++asked;
      return c.consentAnswered;
    };
    EXPECT_EQ(startupSheet(c.arguments, c.current, c.permitted, answered), c.expected);
    // The consent is read only where it decides.
    const bool smokeRun = std::find(c.arguments.begin(), c.arguments.end(), "--ui-smoke-test") != c.arguments.end();
    // One read is expected when capture is permitted, the run is no smoke run and no sheet is
    // open. "Permitted, no answer yet" therefore gives 1, while "an open sheet keeps the question
    // for later" gives 0, being decided before the question matters.
    EXPECT_EQ(asked, c.permitted && !smokeRun && !c.current ? 1 : 0);
  }
}

// The page with every sheet's services, as the program builds it.
class HostedSheetsTest : public ContentViewTest {
 protected:
  using Consent = model::OptInTelemetry::Consent;
  using Access = screen_access::SimScreenAccess::State;

  void SetUp() override {
    // Skips ContentViewTest::SetUp on purpose: that one would first build a page without these
    // services.
    WindowsTest::SetUp();
    telemetry_ = std::make_unique<model::OptInTelemetry>(model::OptInTelemetry::Setup{
        queue_, defaults_, info_, http_, false,
        model::TelemetryContextSources{{}, "/nonexistent", [](const char*) { return std::nullopt; }}});
    // Relaunching is replaced by a counter and the question about the next launch is answered with
    // no, so the guide can run its course inside the test process.
    show({.model = model(),
          .queue = queue_,
          .trayPresent = [] { return true; },
          .telemetry = telemetry_.get(),
          .launchAtLogin = &launchAtLogin_,
          .permission = PermissionGuideServices{
              .queue = queue_,
              .model = model(),
              .access = access_,
              .grantedForNextLaunch = [](std::function<void(bool)> answer) { answer(false); },
              .relaunch = [this] { ++relaunches_; },
              .opener = opener_}});
  }
  void TearDown() override {
    // The page holds a pointer to the telemetry, so it is closed before the telemetry is
    // destroyed.
    closePage();
    telemetry_.reset();
    advance(60);  // its delayed flush ends with it
    WindowsTest::TearDown();
  }
  template <typename View>
  View* hosted() {
    // Without an open sheet there is nothing to search, and the null result makes the caller's
    // check fail cleanly.
    if (!view().sheetDialog()) return nullptr;
    // Tries dynamic_cast on each child because that works for any widget class, while findChild
    // relies on Qt's meta-object information.
    for (QWidget* child : view().sheetDialog()->findChildren<QWidget*>()) {
      if (auto* found = dynamic_cast<View*>(child)) return found;
    }
    return nullptr;
  }
  // Counts the opt-in among the recorded statistics, so a test can tell a single signal from a
  // repeated or missing one.
  int optedIn() const {
    return static_cast<int>(std::count(telemetry_->recent().begin(), telemetry_->recent().end(), "Telemetry.optedIn"));
  }
  // Every child that shows lies inside the dialog: the sheet took its content's size.
  static void expectNothingCut(QDialog& dialog) {
    for (QWidget* child : dialog.findChildren<QWidget*>()) {
      // Hidden and empty widgets are skipped: they show nothing, and their geometry may never have
      // been laid out.
      if (!child->isVisibleTo(&dialog) || child->size().isEmpty()) continue;
      // A child's position is relative to its own parent, so it is mapped to the dialog before the
      // rectangles are compared.
      const QRect inDialog(child->mapTo(&dialog, QPoint(0, 0)), child->size());
      EXPECT_TRUE(dialog.rect().contains(inDialog))
          << child->metaObject()->className() << " " << child->objectName().toStdString();
    }
  }

  base::TableAppInfo info_{Json::Value(Json::objectValue)};
  http::SimClient http_{queue_};
  std::unique_ptr<model::OptInTelemetry> telemetry_;
  autostart::SimLaunchAtLogin launchAtLogin_;
  testing::RecordingOpener opener_;
  int relaunches_ = 0;
};

TEST_F(HostedSheetsTest, ThePermissionComesFirstThenTheStatisticsQuestionOnALaterShowing) {
  // The simulated system and the model hold the permission separately, so both are set to tell the
  // same story.
  access_.setState(Access::denied);
  model().setPermitted(false);
  // Standing for the window being shown, this is the point where the page decides whether to open
  // a sheet by itself.
  view().appeared();
  ASSERT_EQ(view().sheet(), DashboardSheet::permission);
  auto* guide = hosted<PermissionGuide>();
  ASSERT_NE(guide, nullptr);
  EXPECT_EQ(access_.requests(), 1) << "the guide lets the system ask once";
  EXPECT_EQ(hosted<TelemetryConsentView>(), nullptr);

  // Showing again while the guide is open changes nothing.
  view().appeared();
  // The same pointer shows that the guide was kept and not closed and rebuilt, which could have
  // asked the system again.
  EXPECT_EQ(hosted<PermissionGuide>(), guide);
  guide->laterButton()->click();
  EXPECT_EQ(view().sheet(), std::nullopt);
  settle();
  // Long enough for a guide that still had a check scheduled to reveal itself.
  advance(5);
  EXPECT_EQ(access_.requests(), 1) << "a closed guide asks and checks no more";

  // The source step's "Autoriser…" brings the guide back.
  ASSERT_TRUE(view().sourceStep()->allowButton()->isEnabled());
  view().sourceStep()->allowButton()->click();
  ASSERT_EQ(view().sheet(), DashboardSheet::permission);
  // "Later" closes the guide without settling anything, so it can be brought back as often as the
  // step's button is pressed.
  hosted<PermissionGuide>()->laterButton()->click();
  EXPECT_EQ(view().sheet(), std::nullopt);
  settle();

  // Capture now permitted: the question, answered once for good.
  access_.setState(Access::granted);
  // The question about statistics had to wait until now: without the permission, the guide takes
  // its place at each showing.
  model().setPermitted(true);
  view().appeared();
  ASSERT_EQ(view().sheet(), DashboardSheet::consent);
  auto* consent = hosted<TelemetryConsentView>();
  ASSERT_NE(consent, nullptr);
  consent->acceptButton()->click();
  EXPECT_EQ(view().sheet(), std::nullopt);
  EXPECT_EQ(telemetry_->consent(), Consent::granted);
  // One signal for one acceptance.
  EXPECT_EQ(optedIn(), 1);
  settle();
  // The answer is stored now, so a further showing opens nothing.
  view().appeared();
  EXPECT_EQ(view().sheet(), std::nullopt);
}

TEST_F(HostedSheetsTest, EveryWayOfClosingTheQuestionOtherThanAnAnswerKeepsItOpenForLater) {
  // With capture permitted, the statistics question is the sheet that showing the page opens.
  model().setPermitted(true);
  struct Way {
    std::string name;
    std::function<void(ContentView&)> close;
    Consent consent;
  };
  for (const Way& way : std::vector<Way>{
           {"the quit's dismissal", [](ContentView& v) { v.setSheet(std::nullopt); }, Consent::unknown},
           {"Escape", [](ContentView& v) { QTest::keyClick(v.sheetDialog(), Qt::Key_Escape); }, Consent::unknown},
           {"Non merci",
            [this](ContentView&) { hosted<TelemetryConsentView>()->declineButton()->click(); },
            Consent::denied},
       }) {
    SCOPED_TRACE(way.name);
    // Forgets the stored answer so that each round starts unasked, although the rounds share one
    // telemetry object.
    defaults_.remove("telemetryConsent");
    view().appeared();
    ASSERT_EQ(view().sheet(), DashboardSheet::consent);
    way.close(view());
    EXPECT_EQ(view().sheet(), std::nullopt);
    EXPECT_TRUE(visibleSheets().empty());
    // Closing leaves the answer unknown, so the question can come back at a later showing;
    // declining is a real answer and is stored as denied.
    EXPECT_EQ(telemetry_->consent(), way.consent);
    settle();
  }
  EXPECT_EQ(optedIn(), 0);
}

TEST_F(HostedSheetsTest, ReturnWhileTheGuideRelaunchesNeitherPressesNorClosesAnything) {
  // The system already grants capture while the model does not know it yet, which is the situation
  // that leads the guide towards a relaunch.
  access_.setState(Access::granted);
  model().setPermitted(false);
  view().setSheet(DashboardSheet::permission);
  auto* guide = hosted<PermissionGuide>();
  ASSERT_NE(guide, nullptr);
  // Gives the guide time to notice the permission and ask for a new listing, which the next check
  // expects to be waiting.
  advance(1);
  // The refreshed listing has no display: only a fresh launch will see one.
  ASSERT_EQ(listing_.pending.size(), 1u);
  // Moved out and removed from the queue before it is called, so the callback can add another
  // request without disturbing the one being run.
  auto completion = std::move(listing_.pending.front());
  listing_.pending.pop_front();
  completion(ShareableContent{}, {});
  advance(0);
  ASSERT_EQ(guide->state(), PermissionGuide::State::relaunching);

  // Return is sent to the dialog and to the guide, because either could react: the dialog by
  // closing, the guide by pressing a button.
  QTest::keyClick(view().sheetDialog(), Qt::Key_Return);
  QTest::keyClick(guide, Qt::Key_Return);
  EXPECT_EQ(view().sheet(), DashboardSheet::permission);
  EXPECT_EQ(hosted<PermissionGuide>(), guide);
  advance(1.5);
  // Exactly one relaunch: the key presses neither prevented it nor set off a second.
  EXPECT_EQ(relaunches_, 1);
}

TEST_F(HostedSheetsTest, PreferencesHoldTheLaunchAtLoginAndStatisticsRowsReadAfreshAtEachOpening) {
  telemetry_->setConsent(Consent::granted);
  // The second round reopens the sheet after the first has changed something in it, so it can tell
  // what was stored from what belonged to the closed sheet.
  for (int opening = 0; opening < 2; ++opening) {
    SCOPED_TRACE(opening);
    // Noted before the click, so that the comparison below sees the reads caused by this opening.
    const int reads = launchAtLogin_.reads;
    view().settingsButton()->click();
    auto* content = dynamic_cast<PreferencesContent*>(view().sheetContent());
    ASSERT_NE(content, nullptr);
    ASSERT_NE(content->launchAtLogin(), nullptr);
    ASSERT_NE(content->statistics(), nullptr);
    EXPECT_GT(launchAtLogin_.reads, reads) << "the status is read when the sheet shows";
    // Off at the first opening; on at the second, because the first round switched it on and the
    // state is read again.
    EXPECT_EQ(content->launchAtLogin()->toggle()->isChecked(), opening == 1);
    EXPECT_TRUE(content->statistics()->toggle()->isChecked());

    // Rows in order: the switch, launch at login, statistics, then the rule.
    const auto top = [&](QWidget* widget) { return widget->mapTo(content, QPoint(0, 0)).y(); };
    // Comparing neighbours in pairs fixes the whole order from top to bottom.
    EXPECT_LT(top(content->autoReconnect()), top(content->launchAtLogin()));
    EXPECT_LT(top(content->launchAtLogin()), top(content->statistics()));
    EXPECT_LT(top(content->statistics()), top(content->shortcuts()));
    expectNothingCut(*view().sheetDialog());

    if (opening == 0) {
      content->launchAtLogin()->toggle()->click();
      EXPECT_EQ(launchAtLogin_.registrations, 1);
      content->statistics()->recentButton()->click();
      // The expanded list is a state of the row alone, so it must be gone with the sheet; the
      // second round checks that.
      EXPECT_TRUE(content->statistics()->showRecent());
    } else {
      EXPECT_FALSE(content->statistics()->showRecent()) << "a fresh row each opening";
    }
    view().sheetFrame()->doneButton()->click();
    settle();
  }
}

TEST_F(ContentViewTest, WithoutTheirServicesTheGuideAndTheQuestionDoNotOpen) {
  model().setPermitted(false);
  view().appeared();
  // This page has no permission services, so the guide that the missing permission calls for has
  // nothing to run on, and no sheet opens.
  EXPECT_EQ(view().sheet(), std::nullopt);
  view().setSheet(DashboardSheet::preferences);
  // A sheet that cannot be built must not close the one already open, so the request has no
  // effect.
  view().setSheet(DashboardSheet::consent);
  EXPECT_EQ(view().sheet(), DashboardSheet::preferences) << "the open sheet stays";
  auto* content = dynamic_cast<PreferencesContent*>(view().sheetContent());
  ASSERT_NE(content, nullptr);
  // The rows whose services are absent are left out, and their accessors return null. Code using
  // them has to check first.
  EXPECT_EQ(content->launchAtLogin(), nullptr);
  EXPECT_EQ(content->statistics(), nullptr);
}

// Each sheet as the main window hosts it, sized to its content.
TEST_F(HostedSheetsTest, EachSheetTakesItsContentsSize) {
  telemetry_->setConsent(Consent::granted);
  // Records one statistic so that the list of recent ones, expanded further down, has an entry to
  // show.
  telemetry_->signal("App.launched", Json::Value(Json::objectValue), std::nullopt);
  // A live session with measurements gives the sheets their fuller contents, such as the note on
  // live changes.
  model().setStreaming(true);
  model().setBusy(true);
  model().setStats("30 images encodées/s · 0 ignorées");
  struct Case {
    DashboardSheet sheet;
    int width;
  };
  // The panels share one width, the custom size has its own, and the guide and the question use
  // the paper's.
  for (const Case& c : std::vector<Case>{{DashboardSheet::display, PanelSheet::kWidth},
                                         {DashboardSheet::resolution, CustomResolutionView::kWidth},
                                         {DashboardSheet::preferences, PanelSheet::kWidth},
                                         {DashboardSheet::diagnostics, PanelSheet::kWidth},
                                         {DashboardSheet::permission, PaperSheet::kWidth},
                                         {DashboardSheet::consent, PaperSheet::kWidth}}) {
    const std::string name(rawValue(c.sheet));
    SCOPED_TRACE(name);
    view().setSheet(c.sheet);
    QDialog* dialog = view().sheetDialog();
    ASSERT_NE(dialog, nullptr);
    // Expands the recent statistics after the sheet has opened, so the dialog also has to grow
    // with its contents.
    if (c.sheet == DashboardSheet::preferences) {
      dynamic_cast<PreferencesContent*>(view().sheetContent())->statistics()->recentButton()->click();
    }
    // Lets the layouts settle, since a new size would otherwise not have reached the children yet.
    QCoreApplication::processEvents();
    EXPECT_EQ(dialog->width(), c.width);
    expectNothingCut(*dialog);
    kit::testing::savePicture(testing::grabOnPaper(*dialog), "hosted_sheet_" + name);
    view().setSheet(std::nullopt);
    settle();
  }
}

}  // namespace
}  // namespace pelorin::windows

namespace pelorin::windows {
namespace {

TEST_F(ContentViewTest, TheThreeStepsInOrderOpenTheirSheetsThroughThePage) {
  listTV("Salon");
  std::vector<QWidget*> steps;
  for (int i = 0; i < view().column()->count(); ++i) {
    // A layout item can also be a spacer or a nested layout, for which widget() is null; those are
    // passed over.
    if (QWidget* widget = view().column()->itemAt(i)->widget()) steps.push_back(widget);
  }
  // The AirPlay card and banner head the column, each shown only when it applies.
  EXPECT_EQ(steps, (std::vector<QWidget*>{view().airPlayCard(), view().airPlayBanner(), view().tvStep(),
                                          view().sourceStep(), view().imageStep()}));

  // Arranging makes sense for an extended screen, so its button is expected once that mode is
  // chosen.
  view().sourceStep()->modeTiles().at(CastMode::extended)->click();
  ASSERT_FALSE(view().sourceStep()->arrangeButton()->isHidden());
  view().sourceStep()->arrangeButton()->click();
  EXPECT_EQ(view().sheet(), DashboardSheet::display);
  // Pictures are written just when this variable names a folder; an ordinary run leaves no files
  // behind.
  if (const char* folder = std::getenv("PELORIN_UI_PICTURES")) {
    window_->grab().save(QString("%1/page-extended-sheet.png").arg(folder));
  }
  view().setSheet(std::nullopt);
  settle();

  // The entry is found by its visible text. If that text changed, nothing would be triggered and
  // the check on the resolution sheet would fail.
  for (QAction* action : view().imageStep()->resolutionMenu()->menu()->actions()) {
    if (action->text() == "Personnaliser…") action->trigger();
  }
  EXPECT_EQ(view().sheet(), DashboardSheet::resolution);
  view().setSheet(std::nullopt);
  settle();

  // The three pictures build on one another: the extended mode left from above, then the whole
  // screen, then the permission withdrawn. The model is changed along the way, which is why this
  // comes last.
  if (const char* folder = std::getenv("PELORIN_UI_PICTURES")) {
    window_->grab().save(QString("%1/page-extended.png").arg(folder));
    model().setMode(CastMode::screen);
    window_->grab().save(QString("%1/page-screen.png").arg(folder));
    model().setPermitted(false);
    window_->grab().save(QString("%1/page-denied.png").arg(folder));
  }
}

}  // namespace
}  // namespace pelorin::windows
