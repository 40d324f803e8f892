#pragma once
// How several screens share the TV picture: the style picker, a mini map of
// the picture and one chip per screen with its menu and eye button. Every
// action assigns the whole arrangement to the model once.
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QMenu>
#include <QToolButton>
#include <QWidget>
#include <cstdint>
#include <vector>

#include "displays/tile_arrangement.h"
#include "model/cast_model.h"
#include "ui/windows/controls_style.h"
#include "ui/windows/segmented_picker.h"

namespace pelorin::windows {

// The changes the controls make, as pure functions of the arrangement.
namespace tile_changes {
TileArrangement enlarge(TileArrangement arrangement, std::int64_t tile);
TileArrangement fullScreen(TileArrangement arrangement, std::int64_t tile);
TileArrangement reduce(TileArrangement arrangement);
TileArrangement toggle(TileArrangement arrangement, std::int64_t tile, std::int64_t count);
TileArrangement chooseStyle(TileArrangement arrangement, TileArrangement::Style style);
TileArrangement mapDoubleClick(TileArrangement arrangement, std::int64_t tile, std::int64_t count);

// Tiles not hidden; 1 when all are, since the clamped main tile is shown then.
std::int64_t visibleCount(const TileArrangement& arrangement, std::int64_t count);
// The tile is shown and no other is: it may not be hidden.
bool onlyVisible(const TileArrangement& arrangement, std::int64_t count, std::int64_t tile);

// The tile menu's items and whether each can be chosen.
struct MenuState {
  bool enlarge;
  bool fullScreen;
  bool reduce;
  bool toggle;
  bool hidden;  // the toggle item shows the tile
};
MenuState menuState(const TileArrangement& arrangement, std::int64_t count, std::int64_t tile);
}  // namespace tile_changes

class TileControlsView : public QWidget {
 public:
  TileControlsView(CastModel& model, bool compact, QWidget* parent = nullptr);

  static QSize mapSize(bool compact);
  // The tile menu of `tile` for the current arrangement (the caller owns it).
  QMenu* tileMenu(std::int64_t tile, QWidget* parent = nullptr);
  void fillTileMenu(QMenu& menu, std::int64_t tile);

  class Map;
  class Chip;
  Map* map() const { return map_; }
  SegmentedPicker* stylePicker() const { return styles_; }
  const std::vector<Chip*>& chips() const { return chips_; }

 private:
  void sync();
  void assign(TileArrangement arrangement);

  CastModel& model_;
  bool compact_;
  Map* map_;
  SegmentedPicker* styles_;
  QHBoxLayout* chipRow_;
  std::vector<Chip*> chips_;
  ModelWatch watch_;
};

// The mini map: the picture at width / 1920 with its drawn tiles.
class TileControlsView::Map final : public QWidget {
 public:
  Map(TileControlsView& owner, bool compact);

  double scale() const { return width() / 1920.0; }
  // Tile index → its rectangle on the map, for every drawn tile.
  std::map<std::int64_t, QRectF> tileRects() const;
  // The tile with the accent fill, if any: the stored main outside the even style.
  std::optional<std::int64_t> accented() const;
  std::optional<std::int64_t> tileAt(const QPointF& point) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  TileControlsView& owner_;
  bool compact_;
};

// One screen's chip: the number with its menu, and the eye button.
class TileControlsView::Chip final : public QWidget {
 public:
  Chip(TileControlsView& owner, std::int64_t tile, bool compact);

  std::int64_t tile() const { return tile_; }
  QToolButton* menuButton() const { return menuButton_; }
  QAbstractButton* eye() const { return eye_; }
  bool enlarged() const { return enlarged_; }
  bool drawn() const { return drawn_; }
  bool hiddenTile() const { return hidden_; }
  double opacity() const { return drawn_ ? 1 : 0.6; }
  const kit::InkColor& outline() const;
  void sync(const TileArrangement& arrangement, std::int64_t count);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  TileControlsView& owner_;
  std::int64_t tile_;
  bool compact_;
  bool enlarged_ = false;
  bool drawn_ = true;
  bool hidden_ = false;
  QToolButton* menuButton_;
  QAbstractButton* eye_;
  QMenu* menu_;
  QGraphicsOpacityEffect* fade_;
};

}  // namespace pelorin::windows
