/*
 * Checks the controls that set up an extended display: text size, cursor size, screen count,
 * placement and main display. Plain tests cover the static helpers that turn settings into seeds,
 * angles and sentences. Fixture tests build the widgets on a shared model and check both
 * directions: a click must reach the model, and a model change must show in widgets that already
 * exist. The last test saves pictures in both themes.
 */
#include "ui/windows/display_controls.h"

#include <gtest/gtest.h>

#include <QScrollArea>

#include "capture/cursor_overlay.h"
#include "ui/windows/tile_controls.h"
#include "windows_fixture.h"

namespace pelorin::windows {
namespace {

using Property = CastModel::Property;

// Turns are in radians and start from below, which is 0: above is half a turn, left and right are
// quarter turns of opposite sign. Left and right share the seed 40.
TEST(DisplayControls, PlacementSeedsAndChevronTurns) {
  constexpr double pi = std::numbers::pi;
  struct Case {
    DisplayPosition position;
    std::int64_t seed;
    double turn;
  };
  const Case cases[] = {{DisplayPosition::left, 40, pi / 2},
                        {DisplayPosition::right, 40, -pi / 2},
                        {DisplayPosition::above, 45, pi},
                        {DisplayPosition::below, 50, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(PlacementTiles::seed(c.position), c.seed);
    EXPECT_DOUBLE_EQ(PlacementTiles::chevronTurn(c.position), c.turn);
  }
}

// At 100 % the sentence gives neither percentage nor size. At 175 % it gives both, with the size
// taken from the quality passed in. The tooltip mentions the grid of four only when 4 is among the
// offered counts.
TEST(DisplayControls, TextsThatDependOnTheSettings) {
  const VideoQuality fullHD = *VideoQuality::fromRawValue("fullHD1080");
  EXPECT_EQ(ExtendedDisplayOptions::readabilitySentence(DisplayReadability(100), fullHD).toStdString(),
            "Plus de place pour tes fenêtres, avec des textes et des commandes à leur taille habituelle.");
  EXPECT_EQ(ExtendedDisplayOptions::readabilitySentence(DisplayReadability(175), fullHD).toStdString(),
            "Textes et commandes agrandis à 175 %, nets à distance. L’image reste transmise en 1920 × 1080.");
  EXPECT_EQ(ScreenCountPicker::tooltip({1, 2}).toStdString(),
            "Un écran, ou deux côte à côte sur la télé. Chacun est un vrai écran pour le système.");
  EXPECT_EQ(ScreenCountPicker::tooltip({1, 2, 4}).toStdString(),
            "Plusieurs écrans sur la même télé : deux côte à côte, ou quatre en grille. Chacun est un vrai écran "
            "pour le système.");
}

// Adds nothing to the base fixture. It exists for its own suite name, because GoogleTest does not
// allow TEST and TEST_F in the same suite.
class DisplayControlsTest : public testing::WindowsTest {};

// The widgets are built once and kept through all the rows, so their enabled state has to follow
// the model. Text size and placement are off while starting or stopping. Screen count is also off
// during live AirPlay, but not during live Cast. Cursor size stays on throughout.
TEST_F(DisplayControlsTest, EnabledRules) {
  TextSizeSlider text(model(), "Texte", true);
  CursorSizeSlider cursor(model(), true);
  ScreenCountPicker counts(model(), {1, 2, 4}, true);
  PlacementTiles placement(model());
  ExtendedDisplayOptions options(model());
  struct Case {
    const char* what;
    std::function<void()> state;
    bool text, cursor, counts, placement;
  };
  const Case cases[] = {
      {"idle", [] {}, true, true, true, true},
      {"starting", [this] { starting(); }, false, true, false, false},
      {"live AirPlay", [this] { liveAirPlay(); }, true, true, false, true},
      {"live Cast", [this] {
         // Busy is set here too, yet all the controls stay enabled, so busy alone cannot be the
         // rule that disables them.
         model().setStreaming(true);
         model().setBusy(true);
       }, true, true, true, true},
      {"stopping", [this] { model().setStopping(true); }, false, true, false, false},
  };
  for (const Case& c : cases) {
    // A row sets only the flags it needs, so all four are cleared first. Otherwise the busy and
    // streaming flags of the live Cast row would leak into the stopping row.
    model().setBusy(false);
    model().setStreaming(false);
    model().setStopping(false);
    model().setLiveIsAirPlay(false);
    c.state();
    EXPECT_EQ(text.isEnabled(), c.text) << c.what;
    EXPECT_EQ(cursor.isEnabled(), c.cursor) << c.what;
    EXPECT_EQ(counts.isEnabled(), c.counts) << c.what;
    EXPECT_EQ(placement.isEnabled(), c.placement) << c.what;
    EXPECT_TRUE(options.mainDisplay()->isEnabled()) << c.what;
  }
}

// Follows each write from the click to the model, then on to the widgets that display the value.
TEST_F(DisplayControlsTest, EachControlWritesItsSetting) {
  ScreenCountPicker counts(model(), {1, 2, 4}, false);
  ExtendedDisplayOptions options(model());
  options.resize(500, options.sizeHint().height());
  options.show();
  // Counting restarts here, so the totals checked below cover only what this test does: 2 writes
  // for placement and 1 for screen count.
  resetWrites();

  // The argument is the screen count itself, not an index: the picker has three choices, and this
  // one stores 4.
  counts.picker()->segment(4)->click();
  EXPECT_EQ(model().screenCount(), 4);
  EXPECT_EQ(counts.picker()->accessibleName(), "Écrans sur la télé");

  kit::ChoiceTile* above = options.placement()->tile(DisplayPosition::above);
  EXPECT_EQ(above->accessibleName(), "Placer la TV au-dessus de l’ordinateur");
  EXPECT_EQ(above->toolTip(), "Place le second écran au-dessus de l’ordinateur.");
  above->click();
  EXPECT_EQ(model().placement(), DisplayPosition::above);
  // One click has to move the selection, the chevron colours and the preview together, or the
  // tiles would disagree with the picture beside them.
  EXPECT_TRUE(above->selected());
  EXPECT_FALSE(options.placement()->tile(DisplayPosition::right)->selected());
  EXPECT_EQ(options.placement()->chevronInk(DisplayPosition::above), kit::Ink::accent());
  EXPECT_EQ(options.placement()->chevronInk(DisplayPosition::right), kit::Ink::soft());
  EXPECT_EQ(options.preview()->position(), DisplayPosition::above);
  // Choosing the chosen tile writes again: the model decides what a write does.
  above->click();
  EXPECT_EQ(writes(Property::placement), 2);

  options.mainDisplay()->click();
  EXPECT_TRUE(model().useTVAsMain());
  // The opposite direction: a change made in the model must uncheck the control without a click.
  model().setUseTVAsMain(false);
  EXPECT_FALSE(options.mainDisplay()->isChecked());

  // No quality is set in this test, so the sentence shows the starting one, 1280 × 720.
  model().setReadability(DisplayReadability(150));
  EXPECT_EQ(options.sentence()->text().toStdString(),
            "Textes et commandes agrandis à 150 %, nets à distance. L’image reste transmise en 1280 × 720.");
  EXPECT_EQ(options.textSize()->slider()->stepLabel()->text(), "150 %");
  EXPECT_EQ(writes(Property::screenCount), 1);
}

// Saves pictures and asserts nothing: for each theme, the full options once and the row of sliders
// in its compact and regular forms.
TEST_F(DisplayControlsTest, Pictures) {
  model().setReadability(DisplayReadability(175));
  model().setPlacement(DisplayPosition::above);
  model().setScreenCount(2);
  for (bool dark : {false, true}) {
    setDark(dark);
    // As the display sheet holds it: 500 wide, padding 26, on the paper.
    QWidget sheet;
    QPalette paper = sheet.palette();
    paper.setColor(QPalette::Window, DisplayControlsStyle::surface().resolved());
    sheet.setAutoFillBackground(true);
    sheet.setPalette(paper);
    auto* padding = new QVBoxLayout(&sheet);
    padding->setContentsMargins(26, 26, 26, 26);
    // The layout hands the new widget to the sheet as its parent, so it is deleted when the sheet
    // leaves scope at the end of the pass.
    padding->addWidget(new ExtendedDisplayOptions(model()));
    // heightForWidth gives -1 when the height does not depend on the width, and the size hint is
    // used then. Wrapped text may need more height at 500 wide than the hint allows for.
    sheet.resize(500, sheet.heightForWidth(500) > 0 ? sheet.heightForWidth(500) : sheet.sizeHint().height());
    sheet.show();
    advance(2);
    kit::testing::savePicture(kit::testing::grabWidget(sheet), dark ? "display_options_dark" : "display_options_light");
    for (bool compact : {true, false}) {
      QWidget row;
      auto* stack = new QVBoxLayout(&row);
      stack->addWidget(new TextSizeSlider(model(), compact ? "Texte" : "Taille du texte", compact));
      stack->addWidget(new CursorSizeSlider(model(), compact));
      stack->addWidget(new ScreenCountPicker(model(), {1, 2, 4}, compact));
      row.setAutoFillBackground(true);
      row.setPalette(paper);
      row.resize(compact ? 300 : 420, row.sizeHint().height());
      row.show();
      advance(1);
      // The name carries both the form and the theme, for example sliders_compact_dark, so the
      // four rows do not share a name.
      kit::testing::savePicture(testing::grabOnPaper(row), std::string("sliders_") +
                                                                  (compact ? "compact_" : "regular_") +
                                                                  (dark ? "dark" : "light"));
    }
  }
}

}  // namespace
}  // namespace pelorin::windows
