/*
 * Turns clicks, double-clicks and menu choices on the screens into a new tile arrangement for the
 * model. The functions of tile_changes take a copy of the arrangement and return the changed one,
 * and the widgets hand that result to assign(), which stores it in the model. No handler here
 * redraws its own widget: sync(), the callback given to the watch on the model, reads the
 * arrangement back and refreshes the style picker, the chips and the map. The map and the chips
 * keep a reference to the view that owns them and read the model through it.
 */
#include "ui/windows/tile_controls.h"

#include <QContextMenuEvent>
#include <QGraphicsOpacityEffect>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "base/localized.h"
#include "ui/kit/appearance.h"
#include "ui/kit/focus_mark.h"
#include "ui/kit/controls.h"
#include "ui/kit/decorative.h"
#include "ui/kit/surfaces.h"
#include "ui/windows/symbols.h"

namespace pelorin::windows {

using kit::Ink;
using Style = TileArrangement::Style;

// The map's coordinate space; the real picture size is the session's.
constexpr std::int64_t kPictureWidth = 1920, kPictureHeight = 1080;

namespace tile_changes {

// Erasing the tile from the hidden set brings a masked screen back as it grows. With main 0 and
// hidden {2}, enlarging tile 2 gives the focus style, main 2 and an empty hidden set.
TileArrangement enlarge(TileArrangement arrangement, std::int64_t tile) {
  arrangement.style = Style::focus;
  arrangement.main = tile;
  arrangement.hidden.erase(tile);
  return arrangement;
}

TileArrangement fullScreen(TileArrangement arrangement, std::int64_t tile) {
  arrangement.style = Style::full;
  arrangement.main = tile;
  arrangement.hidden.erase(tile);
  return arrangement;
}

// Goes down one step at a time: full becomes focus, focus becomes even, and even stays even. The
// main tile and the hidden set are kept, so a later return to focus finds the same main tile.
TileArrangement reduce(TileArrangement arrangement) {
  arrangement.style = arrangement.style == Style::full ? Style::focus : Style::even;
  return arrangement;
}

TileArrangement toggle(TileArrangement arrangement, std::int64_t tile, std::int64_t count) {
  arrangement.toggleHidden(tile, count);
  return arrangement;
}

// Only the style changes. The stored main tile survives a passage through the even style, where it
// plays no visible part on the map.
TileArrangement chooseStyle(TileArrangement arrangement, Style style) {
  arrangement.style = style;
  return arrangement;
}

// A second double-click undoes the first: the tile that already fills the picture steps back to
// focus, through reduce(). In every other case, a tile enlarged in the focus style included, the
// tile goes to full screen.
TileArrangement mapDoubleClick(TileArrangement arrangement, std::int64_t tile, std::int64_t count) {
  if (arrangement.enlarged(tile, count) && arrangement.style == Style::full) return reduce(std::move(arrangement));
  return fullScreen(std::move(arrangement), tile);
}

std::int64_t visibleCount(const TileArrangement& arrangement, std::int64_t count) {
  const auto shown = static_cast<std::int64_t>(arrangement.shown(count).size());
  return shown == 0 ? 1 : shown;
}

// A hidden tile gives false even when one screen or none is left, so it can still be brought back.
// With three screens and hidden {0, 2}, tile 1 gives true and its hiding is barred, while tiles 0
// and 2 give false.
bool onlyVisible(const TileArrangement& arrangement, std::int64_t count, std::int64_t tile) {
  return arrangement.hidden.count(tile) == 0 && visibleCount(arrangement, count) < 2;
}

MenuState menuState(const TileArrangement& arrangement, std::int64_t count, std::int64_t tile) {
  const bool enlarged = arrangement.enlarged(tile, count);
  // The values follow the declaration order of MenuState. All five are bools, so a swap would
  // compile unnoticed. A tile enlarged in the focus style gets enlarge false, fullScreen true and
  // reduce true.
  return {!(enlarged && arrangement.style == Style::focus), !(enlarged && arrangement.style == Style::full), enlarged,
          !onlyVisible(arrangement, count, tile), arrangement.hidden.count(tile) != 0};
}

}  // namespace tile_changes

namespace {

// The eye that hides or shows a screen.
class EyeButton final : public QAbstractButton {
 public:
  // With Qt::TabFocus the eye is reached by the Tab key but does not take the focus on a click.
  EyeButton(double size, QWidget* parent) : QAbstractButton(parent), size_(size) {
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    kit::trackKeyboardFocus();
  }
  void setHiddenTile(bool hidden) {
    hidden_ = hidden;
    update();
  }
  // Leaves room around the symbol and rounds up to whole pixels: size 10 gives a side of 15, size
  // 11 gives 16.5 and so 17.
  QSize sizeHint() const override {
    const int side = static_cast<int>(std::ceil(size_ * 1.5));
    return {side, side};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setOpacity(isEnabled() ? (isDown() ? 0.6 : 1) : 0.35);
    paintSymbol(painter, rect(), hidden_ ? Symbol::eyeSlash : Symbol::eye, size_ * 1.2,
                (hidden_ ? Ink::soft() : Ink::line()).resolved());
    // The ring is drawn at full strength, whatever opacity the pressed or disabled state gave the
    // symbol.
    painter.setOpacity(1);
    if (kit::showsFocusMark(this)) kit::paintFocusRing(painter, rect(), width() / 2.0, false, 0);
  }

 private:
  double size_;
  bool hidden_ = false;
};

// Tiles are counted from 0 in the code and from 1 on the screen: tile 0 reads "1".
QString number(std::int64_t tile) { return QString::number(tile + 1); }

}  // namespace

// ---- TileControlsView ----

TileControlsView::TileControlsView(CastModel& model, bool compact, QWidget* parent)
    : QWidget(parent), model_(model), compact_(compact), watch_(model, [this] { sync(); }) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(8);
  auto* row = new QHBoxLayout;
  row->setSpacing(compact ? 8 : 12);
  outer->addLayout(row);

  map_ = new Map(*this, compact);
  row->addWidget(map_, 0, Qt::AlignVCenter);

  auto* column = new QVBoxLayout;
  column->setSpacing(6);
  row->addLayout(column);
  row->addStretch(1);
  styles_ = new SegmentedPicker(qs(L("Disposition des écrans")), compact, this);
  // The picker deals in plain ints. They are the Style values that sync() gives as option ids, so
  // the cast back holds only while both places use the same enum.
  styles_->onPick([this](int style) {
    assign(tile_changes::chooseStyle(model_.tileArrangement(), static_cast<Style>(style)));
  });
  column->addWidget(styles_, 0, Qt::AlignLeft);
  chipRow_ = new QHBoxLayout;
  chipRow_->setSpacing(compact ? 4 : 6);
  column->addLayout(chipRow_);
  // The stretch goes in before any chip exists. sync() inserts the chips at their own index, which
  // keeps the stretch last and the chips packed to the left.
  chipRow_->addStretch(1);

  setToolTip(qs(L("Choisis comment les écrans se partagent la télé. Un écran masqué garde ses fenêtres sur le "
                  "Mac.")));
  // The first call creates the chips and fills the picker, which are still empty at this point.
  sync();
}

// The compact map is the 1920 by 1080 picture at a scale of 0.05. The larger one has the scale 150
// / 1920 = 0.078125, which makes the picture 84.375 high, held in 84 pixels.
QSize TileControlsView::mapSize(bool compact) { return compact ? QSize(96, 54) : QSize(150, 84); }

void TileControlsView::assign(TileArrangement arrangement) { model_.setTileArrangement(std::move(arrangement)); }

// Rebuilds the items from nothing, so the same menu can be filled again and again. The enabled
// states and the hide or show wording are those of the moment of filling. The view is the context
// object of each action, so the handlers are disconnected when the view goes.
void TileControlsView::fillTileMenu(QMenu& menu, std::int64_t tile) {
  menu.clear();
  const std::int64_t count = model_.screenCount();
  const tile_changes::MenuState state = tile_changes::menuState(model_.tileArrangement(), count, tile);
  // Each action reads the arrangement afresh when chosen.
  menu.addAction(qs(L("En grand")), this, [this, tile] { assign(tile_changes::enlarge(model_.tileArrangement(), tile)); })
      ->setEnabled(state.enlarge);
  menu.addAction(qs(L("Plein écran")), this,
                 [this, tile] { assign(tile_changes::fullScreen(model_.tileArrangement(), tile)); })
      ->setEnabled(state.fullScreen);
  menu.addAction(qs(L("Réduire")), this, [this] { assign(tile_changes::reduce(model_.tileArrangement())); })
      ->setEnabled(state.reduce);
  menu.addSeparator();
  menu.addAction(state.hidden ? qs(L("Afficher sur la télé")) : qs(L("Masquer de la télé")), this,
                 [this, tile] {
                   // The screen count is read again as well, since it may have changed while the
                   // menu was open.
                   assign(tile_changes::toggle(model_.tileArrangement(), tile, model_.screenCount()));
                 })
      ->setEnabled(state.toggle);
}

QMenu* TileControlsView::tileMenu(std::int64_t tile, QWidget* parent) {
  auto* menu = new QMenu(parent);
  fillTileMenu(*menu, tile);
  return menu;
}

// Brings every control in line with the model. It may run at any time after construction and
// changes nothing in the model itself.
void TileControlsView::sync() {
  const std::int64_t count = model_.screenCount();
  const TileArrangement& arrangement = model_.tileArrangement();
  // The even style is called a grid only with exactly four screens; any other count is described
  // as side by side.
  styles_->setOptions({{static_cast<int>(Style::even), count == 4 ? qs(L("Grille")) : qs(L("Côte à côte"))},
                       {static_cast<int>(Style::focus), qs(L("Un grand"))},
                       {static_cast<int>(Style::full), qs(L("Plein écran"))}});
  styles_->setCurrent(static_cast<int>(arrangement.style));
  // Chips are replaced only when the number of screens changes. Otherwise the existing widgets are
  // updated in place, so an open menu or the keyboard focus on a chip is not lost. Deleting a chip
  // also takes it out of the row's layout.
  if (static_cast<std::int64_t>(chips_.size()) != count) {
    for (Chip* chip : chips_) delete chip;
    chips_.clear();
    for (std::int64_t tile = 0; tile < count; ++tile) {
      chips_.push_back(new Chip(*this, tile, compact_));
      chipRow_->insertWidget(static_cast<int>(tile), chips_.back(), 0, Qt::AlignVCenter);
    }
  }
  for (Chip* chip : chips_) chip->sync(arrangement, count);
  // Disabling the view disables its children with it. An eye that Chip::sync() disabled for its
  // own reason stays disabled when the view is enabled again.
  setEnabled(!model_.settingsLocked());
  // The map stores no arrangement: it reads the model as it paints, so a repaint is enough.
  map_->update();
}

// ---- Map ----

TileControlsView::Map::Map(TileControlsView& owner, bool compact) : QWidget(&owner), owner_(owner), compact_(compact) {
  setFixedSize(mapSize(compact));
  // A picture of what the chips say.
  kit::markDecorative(this);
}

// Scales the frames of the arrangement to the map and draws each in by 1.5 on every side, which
// leaves a gap of 3 between neighbours. On the compact map a 960 by 540 frame at the origin
// becomes 45 by 24 at (1.5, 1.5). Painting and hit testing both use this result, so a click meets
// what is drawn.
std::map<std::int64_t, QRectF> TileControlsView::Map::tileRects() const {
  const double s = scale();
  std::map<std::int64_t, QRectF> result;
  for (const auto& [tile, r] : owner_.model_.tileArrangement().frames(owner_.model_.screenCount(), kPictureWidth,
                                                                       kPictureHeight)) {
    result[tile] = QRectF(r.x * s + 1.5, r.y * s + 1.5, r.width * s - 3, r.height * s - 3);
  }
  return result;
}

std::optional<std::int64_t> TileControlsView::Map::accented() const {
  const TileArrangement& arrangement = owner_.model_.tileArrangement();
  if (arrangement.style == Style::even) return std::nullopt;
  const auto rects = tileRects();
  // The stored main may have no frame, for instance when its index is past the current screen
  // count. Nothing is accented then.
  if (rects.count(arrangement.main) == 0) return std::nullopt;
  return arrangement.main;
}

// A point in the gaps or the border belongs to no tile, and the mouse handlers then do nothing.
std::optional<std::int64_t> TileControlsView::Map::tileAt(const QPointF& point) const {
  for (const auto& [tile, r] : tileRects()) {
    if (r.contains(point)) return tile;
  }
  return std::nullopt;
}

void TileControlsView::Map::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF frame(0, 0, width(), height());
  // The inset of 0.8 is half the 1.6 pen, so the stroke stays inside the widget and is not cut at
  // its edge.
  const QPainterPath outline = kit::SketchPanel::continuousRoundedRect(frame.adjusted(0.8, 0.8, -0.8, -0.8), 6);
  painter.fillPath(outline, Ink::card().resolved());
  const std::optional<std::int64_t> accent = accented();
  QColor accentFill = Ink::accent().resolved();
  // Multiplies the colour's own alpha instead of replacing it: an opaque accent ends at 0.22.
  accentFill.setAlphaF(accentFill.alphaF() * 0.22);
  const QFont font = kit::kitFont(compact_ ? 8.6 : 10.32, QFont::Medium, true);
  for (const auto& [tile, r] : tileRects()) {
    // An empty accent compares unequal to every tile, so all of them get the faint fill.
    painter.fillPath(kit::SketchPanel::continuousRoundedRect(r, 3), tile == accent ? accentFill : Ink::faint().resolved());
    painter.setPen(Ink::line().resolved());
    painter.setFont(font);
    painter.drawText(r, Qt::AlignCenter, number(tile));
  }
  // The outline is stroked after the tiles so that their fills cannot cover it.
  painter.setPen(QPen(Ink::line().resolved(), 1.6));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(outline);
}

void TileControlsView::Map::mouseDoubleClickEvent(QMouseEvent* event) {
  const std::optional<std::int64_t> tile = tileAt(event->position());
  if (!tile) return;
  owner_.assign(tile_changes::mapDoubleClick(owner_.model_.tileArrangement(), *tile, owner_.model_.screenCount()));
}

void TileControlsView::Map::contextMenuEvent(QContextMenuEvent* event) {
  const std::optional<std::int64_t> tile = tileAt(event->pos());
  if (!tile) return;
  // popup() returns at once, so the menu has to outlive this call and is made on the heap.
  // WA_DeleteOnClose frees it once closed; otherwise each right-click would leave one more menu
  // attached to the map.
  QMenu* menu = owner_.tileMenu(*tile, this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
}

// ---- Chip ----

TileControlsView::Chip::Chip(TileControlsView& owner, std::int64_t tile, bool compact)
    : QWidget(&owner), owner_(owner), tile_(tile), compact_(compact), fade_(new QGraphicsOpacityEffect(this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(compact ? 4 : 7, 4, compact ? 4 : 7, 4);
  row->setSpacing(compact ? 2 : 4);
  // As high as its number and 4 pt above and below, whatever room the row has.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

  menuButton_ = new QToolButton(this);
  menuButton_->setText(number(tile));
  menuButton_->setFont(kit::kitFont(compact ? 11 : 12, QFont::Medium));
  menuButton_->setAutoRaise(true);
  menuButton_->setPopupMode(QToolButton::InstantPopup);
  menuButton_->setMinimumWidth(14);
  // One height serves both the number button and the eye, which keeps them level and sets the
  // height of the chip.
  const int line = QFontMetrics(menuButton_->font()).height() + 2;
  menuButton_->setFixedHeight(line);
  followInk(menuButton_);
  menuButton_->setToolTip(qs(L("Écran ", number(tile).toStdString(), " : en grand, plein écran, réduit ou masqué")));
  menu_ = new QMenu(menuButton_);
  menuButton_->setMenu(menu_);
  // sync() fills the menu too, but filling it again just before it opens makes its states match
  // the model at that moment.
  connect(menu_, &QMenu::aboutToShow, this, [this] { owner_.fillTileMenu(*menu_, tile_); });
  row->addWidget(menuButton_, 0, Qt::AlignVCenter);

  auto* eye = new EyeButton(compact ? 10 : 11, this);
  eye->setFixedHeight(line);
  eye_ = eye;
  connect(eye_, &QAbstractButton::clicked, this, [this] {
    owner_.assign(tile_changes::toggle(owner_.model_.tileArrangement(), tile_, owner_.model_.screenCount()));
  });
  row->addWidget(eye_, 0, Qt::AlignVCenter);

  setAccessibleName(qs(L("Écran ", number(tile).toStdString())));
  // The effect is off until sync() finds the tile undrawn, so a chip at full opacity is painted
  // directly.
  fade_->setEnabled(false);
  setGraphicsEffect(fade_);
}

const kit::InkColor& TileControlsView::Chip::outline() const { return enlarged_ ? Ink::line() : Ink::faint(); }

// Keeps two facts apart. hidden_ comes from the hidden set and decides the eye's symbol and
// tooltip; drawn_ asks whether the tile has a frame in the picture and decides the fading. A tile
// that is not hidden but gets no frame therefore shows an open eye on a faded chip.
void TileControlsView::Chip::sync(const TileArrangement& arrangement, std::int64_t count) {
  enlarged_ = arrangement.enlarged(tile_, count);
  hidden_ = arrangement.hidden.count(tile_) != 0;
  drawn_ = arrangement.frames(count, kPictureWidth, kPictureHeight).count(tile_) != 0;
  kit::markerHighlight(menuButton_, enlarged_, tile_);
  static_cast<EyeButton*>(eye_)->setHiddenTile(hidden_);
  // The last visible screen cannot be masked, by the same test that greys out the menu item.
  eye_->setEnabled(!tile_changes::onlyVisible(arrangement, count, tile_));
  eye_->setToolTip(hidden_ ? qs(L("Afficher l’écran ", number(tile_).toStdString(), " sur la télé"))
                           : qs(L("Masquer l’écran ", number(tile_).toStdString(), " (il reste sur le Mac)")));
  owner_.fillTileMenu(*menu_, tile_);
  fade_->setOpacity(opacity());
  fade_->setEnabled(opacity() < 1);
  update();
}

void TileControlsView::Chip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(outline().resolved(), 1.3));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(kit::SketchPanel::continuousRoundedRect(QRectF(rect()).adjusted(0.65, 0.65, -0.65, -0.65), 7));
}

}  // namespace pelorin::windows
