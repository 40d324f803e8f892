/*
 * Checks how the screens shown on the TV are arranged, first as plain functions from one
 * TileArrangement to the next, then through the chips, style picker, map and menus that a user
 * works. In the widget tests a gesture ends in a new arrangement on the model, the fixture counts
 * that write, and the view is read back from the model's state. The setup has to come before the
 * gestures, because it also clears the write counter. The last tests compare colours and whole
 * pictures, in which both the light and the dark appearance take part.
 */
#include "ui/windows/tile_controls.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QTest>

#include "ui/kit/surfaces.h"
#include "ui/windows/placement_preview.h"
#include "windows_fixture.h"

namespace pelorin::windows {
namespace {

using Style = TileArrangement::Style;
using Property = CastModel::Property;

// Tiles are numbered from 0 here, while the labels count from 1: tile 3 is "écran 4". Leaving out
// the last argument means nothing is hidden.
TileArrangement arrangement(Style style, std::int64_t main, std::set<std::int64_t> hidden = {}) {
  TileArrangement a;
  a.style = style;
  a.main = main;
  a.hidden = std::move(hidden);
  return a;
}

// The result is compared whole, so a change that touches the main tile or the hidden set without
// being asked to fails as well.
TEST(TileChanges, EachChangeGivesTheWholeNewArrangement) {
  namespace c = tile_changes;
  struct Case {
    const char* what;
    TileArrangement before;
    std::function<TileArrangement(TileArrangement)> change;
    TileArrangement after;
  };
  // Enlarging tile 2 while {1, 2} are hidden gives focus on 2 with {1} left hidden, since a large
  // tile has to be shown. Full screen on 3 likewise takes 3 out of the hidden set. Reducing goes
  // down one step at a time, full to focus to even, and leaves the main tile and the hidden set
  // alone.
  const Case cases[] = {
      {"enlarge a hidden tile shows it", arrangement(Style::even, 0, {1, 2}),
       [](TileArrangement a) { return c::enlarge(a, 2); }, arrangement(Style::focus, 2, {1})},
      {"full screen", arrangement(Style::focus, 0, {3}), [](TileArrangement a) { return c::fullScreen(a, 3); },
       arrangement(Style::full, 3)},
      {"reduce full", arrangement(Style::full, 1, {0}), [](TileArrangement a) { return c::reduce(a); },
       arrangement(Style::focus, 1, {0})},
      {"reduce focus", arrangement(Style::focus, 1, {0}), [](TileArrangement a) { return c::reduce(a); },
       arrangement(Style::even, 1, {0})},
      {"toggle hides", arrangement(Style::even, 0), [](TileArrangement a) { return c::toggle(a, 1, 2); },
       arrangement(Style::even, 0, {1})},
      {"toggle never hides the last shown", arrangement(Style::even, 0, {1}),
       [](TileArrangement a) { return c::toggle(a, 0, 2); }, arrangement(Style::even, 0, {1})},
      {"showing under full goes to focus", arrangement(Style::full, 0, {1}),
       [](TileArrangement a) { return c::toggle(a, 1, 2); }, arrangement(Style::focus, 0)},
      {"style keeps main and hidden", arrangement(Style::focus, 3, {1}),
       [](TileArrangement a) { return c::chooseStyle(a, Style::even); }, arrangement(Style::even, 3, {1})},
      {"double-click the full tile", arrangement(Style::full, 1), [](TileArrangement a) {
         // The arguments after the arrangement are the tile and the number of screens. Tile 1
         // already fills the screen, so the double-click steps down to focus; in the next two rows
         // the clicked tile is not full yet and goes up to full, even when it is the large one in
         // focus.
         return c::mapDoubleClick(a, 1, 2);
       },
       arrangement(Style::focus, 1)},
      {"double-click in even", arrangement(Style::even, 0, {3}),
       [](TileArrangement a) { return c::mapDoubleClick(a, 2, 4); }, arrangement(Style::full, 2, {3})},
      {"double-click the large tile in focus", arrangement(Style::focus, 1),
       [](TileArrangement a) { return c::mapDoubleClick(a, 1, 2); }, arrangement(Style::full, 1)},
  };
  for (const Case& k : cases) EXPECT_EQ(k.change(k.before), k.after) << k.what;
}

TEST(TileChanges, MenuEnabledRules) {
  // The first four flags say whether a menu entry can be used. The last says whether the tile is
  // hidden, which decides between offering to show it and offering to hide it.
  struct Case {
    const char* what;
    TileArrangement a;
    std::int64_t count, tile;
    bool enlarge, full, reduce, toggle, hidden;
  };
  // The large tile is worked out and not just read from main. With main 0 hidden among four
  // screens, the first shown tile is 1, so 1 cannot be enlarged but can be reduced. With main 9
  // and two screens, main is clamped to 1. The toggle is refused for the last shown tile, yet a
  // hidden tile can still be shown.
  const Case cases[] = {
      {"even: reduce never", arrangement(Style::even, 0), 2, 0, true, true, false, true, false},
      {"focus, the large tile", arrangement(Style::focus, 1), 2, 1, false, true, true, true, false},
      {"focus, another tile", arrangement(Style::focus, 1), 2, 0, true, true, false, true, false},
      {"full, the shown tile", arrangement(Style::full, 0), 4, 0, true, false, true, true, false},
      {"two screens, one hidden: the shown one", arrangement(Style::even, 0, {1}), 2, 0, true, true, false, false,
       false},
      {"two screens, one hidden: the hidden one", arrangement(Style::even, 0, {1}), 2, 1, true, true, false, true,
       true},
      {"focus with the stored main hidden: the first shown is large", arrangement(Style::focus, 0, {0}), 4, 1, false,
       true, true, true, false},
      {"one screen", arrangement(Style::even, 0), 1, 0, true, true, false, false, false},
      {"all hidden: the clamped main is the large tile", arrangement(Style::focus, 9, {0, 1}), 2, 1, false, true, true,
       true, true},
  };
  for (const Case& k : cases) {
    const tile_changes::MenuState s = tile_changes::menuState(k.a, k.count, k.tile);
    EXPECT_EQ(s.enlarge, k.enlarge) << k.what;
    EXPECT_EQ(s.fullScreen, k.full) << k.what;
    EXPECT_EQ(s.reduce, k.reduce) << k.what;
    EXPECT_EQ(s.toggle, k.toggle) << k.what;
    EXPECT_EQ(s.hidden, k.hidden) << k.what;
  }
  // With both screens hidden the count is still 1, as something has to be on the TV.
  EXPECT_EQ(tile_changes::visibleCount(arrangement(Style::even, 0, {0, 1}), 2), 1);
  // Tile 7 does not exist among four screens, so hiding it takes nothing away from the count.
  EXPECT_EQ(tile_changes::visibleCount(arrangement(Style::even, 0, {7}), 4), 4);
}

class TileControlsTest : public testing::WindowsTest {
 protected:
  // The returned view refers to the fixture's model. It is local to the test, so it is gone before
  // TearDown destroys the model.
  std::unique_ptr<TileControlsView> make(bool compact) {
    auto view = std::make_unique<TileControlsView>(model(), compact);
    // Widens the view to at least 300 or 420 and keeps the hinted height, because a minimum height
    // of 0 changes nothing.
    view->resize(view->sizeHint().expandedTo(QSize(compact ? 300 : 420, 0)));
    view->show();
    // Lets the pending layout work finish, so that sizes and tile rectangles can be read straight
    // away.
    QCoreApplication::processEvents();
    return view;
  }
  // The setup writes through the model too. Clearing the counter last means a test counts the
  // view's writes alone.
  void setTiles(std::int64_t count, TileArrangement a) {
    model().setScreenCount(count);
    model().setTileArrangement(std::move(a));
    resetWrites();
  }
  static std::vector<QString> texts(QMenu& menu) {
    std::vector<QString> result;
    // A separator has no text of its own; the dash keeps its place, so one comparison covers both
    // order and grouping.
    for (QAction* action : menu.actions()) result.push_back(action->isSeparator() ? "—" : action->text());
    return result;
  }
};

TEST_F(TileControlsTest, ChipsStyleSegmentsAndMapFollowTheArrangement) {
  setTiles(4, arrangement(Style::even, 2, {3}));
  auto view = make(false);
  // The segments are found by the numeric value of the style, so the picker's order and the enum's
  // order have to agree.
  EXPECT_EQ(view->stylePicker()->segment(static_cast<int>(Style::even))->text(), "Grille");
  EXPECT_EQ(view->stylePicker()->segment(static_cast<int>(Style::focus))->text(), "Un grand");
  EXPECT_EQ(view->stylePicker()->segment(static_cast<int>(Style::full))->text(), "Plein écran");
  EXPECT_EQ(view->stylePicker()->accessibleName(), "Disposition des écrans");
  // Stops the test here if the count is wrong, since the chips are indexed below.
  ASSERT_EQ(view->chips().size(), 4u);
  for (auto* chip : view->chips()) {
    // Its number and 4 pt above and below, however tall the map beside it.
    EXPECT_LE(chip->height(), 28) << chip->tile();
    EXPECT_GE(chip->height(), 20) << chip->tile();
    EXPECT_EQ(chip->outline(), kit::Ink::faint());
    EXPECT_FALSE(kit::markerHighlight(chip->menuButton(), false, chip->tile())->on());
  }
  EXPECT_EQ(view->chips()[3]->opacity(), 0.6);
  EXPECT_EQ(view->chips()[3]->eye()->toolTip(), "Afficher l’écran 4 sur la télé");
  EXPECT_EQ(view->chips()[0]->eye()->toolTip(), "Masquer l’écran 1 (il reste sur l’ordinateur)");
  // Tile 2 is the stored main, but the even style has no large tile, so nothing is accented.
  EXPECT_FALSE(view->map()->accented());
  // The map is a picture of what the chips say.
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(view->map())->state().invisible);
  EXPECT_FALSE(QAccessible::queryAccessibleInterface(view->chips()[0])->state().invisible);
  EXPECT_EQ(view->chips()[0]->accessibleName(), "Écran 1");

  // In full screen the others dim although shown; the large chip is outlined.
  model().setTileArrangement(arrangement(Style::full, 1));
  EXPECT_EQ(view->map()->tileRects().size(), 1u);
  // This is the number of the accented tile and not a count: tile 1 is the main one.
  EXPECT_EQ(view->map()->accented(), 1);
  for (auto* chip : view->chips()) {
    const bool large = chip->tile() == 1;
    EXPECT_EQ(chip->opacity(), large ? 1 : 0.6) << chip->tile();
    EXPECT_EQ(chip->outline(), large ? kit::Ink::line() : kit::Ink::faint()) << chip->tile();
  }

  // Focus with the stored main hidden: the first shown tile is the large one, and no fill.
  model().setTileArrangement(arrangement(Style::focus, 0, {0}));
  // The outline and the accent follow different rules. The outline goes to the tile that is large
  // in effect, here 1, while the accent follows the stored main, which is hidden and so has no
  // place on the map.
  EXPECT_EQ(view->chips()[1]->outline(), kit::Ink::line());
  EXPECT_TRUE(view->chips()[1]->enlarged());
  EXPECT_FALSE(view->map()->accented());

  // Two screens: side by side, two chips.
  model().setScreenCount(2);
  // Two screens rename the even style and change the number of chips, so the chips are asked for
  // again instead of using earlier pointers.
  EXPECT_EQ(view->stylePicker()->segment(static_cast<int>(Style::even))->text(), "Côte à côte");
  EXPECT_EQ(view->chips().size(), 2u);
}

TEST_F(TileControlsTest, ActionsAssignOnceAndTheEyeGuardsTheLastScreen) {
  // With tile 1 hidden out of two, tile 0 is the last one shown, and its eye has to be disabled.
  setTiles(2, arrangement(Style::even, 0, {1}));
  auto view = make(true);
  EXPECT_FALSE(view->chips()[0]->eye()->isEnabled());
  EXPECT_TRUE(view->chips()[1]->eye()->isEnabled());
  view->chips()[1]->eye()->click();
  EXPECT_EQ(model().tileArrangement(), arrangement(Style::even, 0));
  EXPECT_EQ(writes(Property::tileArrangement), 1);

  view->stylePicker()->segment(static_cast<int>(Style::focus))->click();
  EXPECT_EQ(model().tileArrangement(), arrangement(Style::focus, 0));
  // The counter runs on from the click before, so 2 means one write for this click.
  EXPECT_EQ(writes(Property::tileArrangement), 2);

  // "En grand" on a hidden screen, from the chip's menu.
  model().setTileArrangement(arrangement(Style::even, 0, {1}));
  // Setting the arrangement on the model counts as a write as well, so the counter starts again
  // before the menu is used.
  resetWrites();
  QMenu* menu = view->chips()[1]->menuButton()->menu();
  // Stands in for a real opening, so whatever the menu does as it opens is done before its entries
  // are read.
  emit menu->aboutToShow();
  EXPECT_EQ(texts(*menu), (std::vector<QString>{"En grand", "Plein écran", "Réduire", "—", "Afficher sur la télé"}));
  menu->actions()[0]->trigger();
  // Style, main tile and hidden set all change here, and they must reach the model as one write.
  EXPECT_EQ(model().tileArrangement(), arrangement(Style::focus, 1));
  EXPECT_EQ(writes(Property::tileArrangement), 1);
}

TEST_F(TileControlsTest, MapDoubleClickAndContextMenu) {
  setTiles(2, arrangement(Style::even, 0));
  auto view = make(false);
  auto* map = view->map();
  // The rectangles are keyed by tile number, not by position in a list.
  const auto rects = map->tileRects();
  ASSERT_EQ(rects.size(), 2u);
  QTest::mouseDClick(map, Qt::LeftButton, Qt::NoModifier, rects.at(1).center().toPoint());
  EXPECT_EQ(model().tileArrangement(), arrangement(Style::full, 1));
  EXPECT_EQ(writes(Property::tileArrangement), 1);
  // The arrangement has just changed, so the rectangle is fetched again; the old centre belonged
  // to the side-by-side layout.
  const QPoint full = map->tileRects().at(1).center().toPoint();
  QTest::mouseDClick(map, Qt::LeftButton, Qt::NoModifier, full);
  EXPECT_EQ(model().tileArrangement(), arrangement(Style::focus, 1));
  EXPECT_EQ(writes(Property::tileArrangement), 2);

  const QPoint tile0 = map->tileRects().at(0).center().toPoint();
  QContextMenuEvent context(QContextMenuEvent::Mouse, tile0, map->mapToGlobal(tile0));
  QCoreApplication::sendEvent(map, &context);
  // The handler has to return with the menu still open. A menu that ran its own event loop would
  // hold up sendEvent, and this line would not be reached.
  auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(texts(*menu), (std::vector<QString>{"En grand", "Plein écran", "Réduire", "—", "Masquer de la télé"}));
  EXPECT_TRUE(menu->actions()[0]->isEnabled());
  EXPECT_FALSE(menu->actions()[2]->isEnabled());  // tile 1 is the large one
  // The separator takes index 3, which puts the show or hide entry at 4.
  menu->actions()[4]->trigger();
  menu->close();
  EXPECT_EQ(model().tileArrangement(), arrangement(Style::focus, 1, {0}));
  EXPECT_EQ(writes(Property::tileArrangement), 3);
}

TEST_F(TileControlsTest, LockedSettingsDisableEverything) {
  setTiles(2, arrangement(Style::even, 0));
  auto view = make(false);
  // The view is built while the settings are free, so it has to pick up the lock from the model as
  // it happens.
  starting();
  EXPECT_FALSE(view->isEnabled());
  QTest::mouseDClick(view->map(), Qt::LeftButton, Qt::NoModifier, view->map()->tileRects().at(0).center().toPoint());
  view->chips()[0]->eye()->click();
  EXPECT_EQ(writes(Property::tileArrangement), 0);
}

// The accent fill sits on the stored main tile, and on no other.
TEST_F(TileControlsTest, AccentFillOnTheStoredMainTileOnly) {
  const auto fillAt = [](const QImage& image, QPointF centre) {
    // Beside the number, inside the tile.
    return image.pixelColor((centre + QPointF(-12, -8)).toPoint());
  };
  setTiles(4, arrangement(Style::focus, 2));
  auto view = make(false);
  const QImage image = kit::testing::grabWidget(*view->map());
  QColor accent = kit::Ink::accent().resolved();
  // Colours are resolved for the appearance in force, so the expected blend and the picture share
  // one theme.
  const QColor card = kit::Ink::card().resolved();
  // 22 % accent over the card.
  const QColor expected((0.22 * accent.red() + 0.78 * card.red()), (0.22 * accent.green() + 0.78 * card.green()),
                        (0.22 * accent.blue() + 0.78 * card.blue()));
  // Kept from the focus layout, because the accented pixel of this first picture is sampled again
  // at the end.
  const auto rects = view->map()->tileRects();
  for (const auto& [tile, r] : rects) {
    const QColor seen = fillAt(image, r.center());
    // Three steps per channel leave room for rounding in the blend.
    const bool near = std::abs(seen.red() - expected.red()) <= 3 && std::abs(seen.green() - expected.green()) <= 3 &&
                      std::abs(seen.blue() - expected.blue()) <= 3;
    // Works both ways: tile 2 has to show the blend, and every other tile must not.
    EXPECT_EQ(near, tile == 2) << "tile " << tile << " " << seen.name().toStdString() << " vs "
                               << expected.name().toStdString();
  }
  // The even style has no accent anywhere.
  model().setTileArrangement(arrangement(Style::even, 2));
  const QImage even = kit::testing::grabWidget(*view->map());
  for (const auto& [tile, r] : view->map()->tileRects()) {
    // Each point comes from the new layout and is compared with the accented pixel of the earlier
    // picture. The stored main is still 2, so only the style can have removed the fill.
    EXPECT_NE(fillAt(even, r.center()), fillAt(image, rects.at(2).center())) << tile;
  }
}

TEST_F(TileControlsTest, PreviewPlacesTheFiguresAndSaysTheHint) {
  using F = DisplayPlacementPreview;
  const F::Figures above = F::figures(DisplayPosition::above);
  // Widget coordinates grow downwards, so a bottom smaller than a top means the TV stands above,
  // with a gap between them.
  EXPECT_LT(above.tv.bottom(), above.mac.top());
  EXPECT_EQ(above.tv.left(), above.mac.left());
  const F::Figures right = F::figures(DisplayPosition::right);
  EXPECT_LT(right.mac.right(), right.tv.left());
  const F::Figures left = F::figures(DisplayPosition::left);
  EXPECT_LT(left.tv.right(), left.mac.left());
  const F::Figures below = F::figures(DisplayPosition::below);
  EXPECT_LT(below.mac.bottom(), below.tv.top());
  F preview(DisplayPosition::right);
  EXPECT_EQ(preview.hint()->text(), "Glisse une fenêtre vers la droite pour la déplacer sur la TV.");
  preview.setPosition(DisplayPosition::left);
  // The spoken name puts the position in front of the hint, and both have to follow the change.
  EXPECT_EQ(preview.accessibleName(),
            "TV à gauche de l’ordinateur. Glisse une fenêtre vers la gauche pour la déplacer sur la TV.");
}

TEST_F(TileControlsTest, BothFormsMatchTheirPictures) {
  // One arrangement brings a large tile, ordinary tiles and a hidden tile into the same picture.
  setTiles(4, arrangement(Style::focus, 1, {3}));
  for (bool dark : {false, true}) {
    // Set before the views are made, so they are built and drawn in the appearance named in the
    // picture.
    setDark(dark);
    for (bool compact : {true, false}) {
      auto view = make(compact);
      EXPECT_EQ(view->map()->size(), TileControlsView::mapSize(compact));
      // Moves the virtual clock on a second, so that a timed change does not catch the picture
      // halfway.
      advance(1);
      // The focus frame would depend on which window the system made active.
      if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
      // The name carries both loop values, for example "tile_controls_compact_light", so each
      // combination has its own reference.
      kit::testing::expectMatchesReference(
          testing::grabOnPaper(*view),
          std::string("tile_controls_") + (compact ? "compact_" : "regular_") + (dark ? "dark" : "light"),
          testing::kReferences);
    }
    for (DisplayPosition position : display_position::allCases) {
      DisplayPlacementPreview preview(position);
      preview.resize(360, preview.sizeHint().height());
      preview.show();
      kit::testing::expectMatchesReference(
          testing::grabOnPaper(preview),
          std::string("preview_") + std::string(display_position::rawValue(position)) + (dark ? "_dark" : "_light"),
          testing::kReferences);
    }
  }
}

}  // namespace
}  // namespace pelorin::windows
