/*
 * Builds the panel's source section and keeps it in step with the model. SourceSection::refresh()
 * takes a MenuSnapshot, rebuilds the tiles when the offered modes change and the extended block
 * when the kind of TV changes, then shows either that block or the picker. Clicks go the other
 * way: they write to the CastModel, and the tiles' selection follows at a later refresh().
 * ArrangementGroup keeps its fold state in the Defaults store, while one spring turns the chevron
 * and, through follow(), sets how much of the Reveal clip is open.
 */
#include "app/cast_menu_source.h"

#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/qt_text.h"
#include "app/ui_smoke.h"
#include "base/localized.h"
#include "displays/display_position.h"
#include "model/cast_model.h"
#include "ui/kit/appearance.h"
#include "ui/kit/doodle_views.h"
#include "ui/windows/display_controls.h"
#include "ui/windows/tile_controls.h"

namespace pelorin::app {
namespace {

using kit::Ink;

}  // namespace

// ---- ArrangementGroup ----

// "Disposition", the TV's place and the turning chevron, as one plain button.
class ArrangementGroup::Header final : public QAbstractButton {
 public:
  explicit Header(ArrangementGroup& group) : group_(group) {
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  // ArrangementGroup installs the row layout after construction; before that there is nothing to
  // measure and the size is invalid.
  QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    constexpr double side = 11;
    // The centre lies 6.5 px from the right edge, so the unturned 11 px chevron ends 1 px inside
    // it.
    const QPointF centre(width() - side / 2 - 1, height() / 2.0);
    painter.translate(centre);
    // QPainter turns in degrees and the spring counts in radians: π becomes 180°. The origin was
    // moved to the centre first, so the chevron turns on the spot.
    painter.rotate(group_.chevronTurn() * 180 / std::numbers::pi);
    kit::DoodleIcon::paint(painter, QRectF(-side / 2, -side / 2, side, side), kit::Doodle::chevron, side,
                           Ink::soft().resolved(), 2, 1, 0);
  }

 private:
  ArrangementGroup& group_;
};

// Clips the open part while it comes in from the top edge: its height grows
// with the progress, the part slides down inside it and fades in.
class ArrangementGroup::Reveal final : public QWidget {
 public:
  explicit Reveal(QWidget* content) : content_(content) {
    content_->setParent(this);
    fade_ = new QGraphicsOpacityEffect(content_);
    content_->setGraphicsEffect(fade_);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }

  // 0 folded, 1 open; a sprung progress can pass a little beyond either end.
  void show(double progress) {
    // Without the clamp a spring at 1.04 would make the clip taller than its content and leave a
    // gap below it.
    progress_ = std::clamp(progress, 0.0, 1.0);
    const int full = content_->sizeHint().height();
    const int height = static_cast<int>(std::lround(progress_ * full));
    // setFixedHeight() also sets the maximum, so maximumHeight() is the height of the previous
    // step and must be read before the next line. Shrinking counts as a change too, and so does
    // the first call, when no maximum is set yet.
    const bool grew = height != maximumHeight();
    setFixedHeight(height);
    fade_->setOpacity(progress_);
    fade_->setEnabled(progress_ < 1);  // no offscreen pass once settled
    // An unchanged height or a hidden widget brings no resize event here, so the content is placed
    // directly as well.
    place();
    if (grew) layOutWindowNow();
  }
  double progress() const { return progress_; }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }

 private:
  // Qt lays out one level per loop turn; the window (the panel) follows
  // each step of the reveal at once instead, so nothing is squeezed between.
  void layOutWindowNow() {
    for (QWidget* above = parentWidget(); above; above = above->parentWidget()) {
      // Layouts cache their size hints; each one on the way up must drop its cache or the window
      // would lay out with the old height.
      if (above->layout()) above->layout()->invalidate();
      if (above->isWindow()) {
        QEvent request(QEvent::LayoutRequest);
        // Sent, not posted: the window has handled the request when this returns, which is also
        // why the event can live on the stack.
        QCoreApplication::sendEvent(above, &request);
        return;
      }
    }
  }

  void place() {
    const int full = content_->sizeHint().height();
    // The content keeps its full height and its bottom edge stays on the clip's bottom edge. With
    // a full height of 120 and progress 0.25, the clip is 30 high and the content sits at y = -90.
    content_->setGeometry(0, static_cast<int>(std::lround((progress_ - 1) * full)), width(), full);
  }

  QWidget* content_;
  QGraphicsOpacityEffect* fade_;
  double progress_ = 0;
};

ArrangementGroup::ArrangementGroup(CastModel& model, base::Defaults& store, bool openByDefault, QWidget* parent)
    : QWidget(parent),
      model_(model),
      store_(store),
      openByDefault_(openByDefault),
      ticker_([this] { return turn_.running(); },
              [this] {
                // These steps use header_ and reveal_, which the constructor body sets, so the
                // ticker must not run before that. toggle() is what kicks it.
                header_->update();
                follow();
              }) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  header_ = new Header(*this);
  header_->setAccessibleName(qs(L("Disposition")));
  auto* row = new QHBoxLayout(header_);
  // The chevron takes 12 px from the right edge (11 wide, 1 of margin), which leaves 3 px between
  // it and the row.
  row->setContentsMargins(0, 0, 15, 0);  // room for the chevron
  row->setSpacing(6);
  row->addWidget(inkedLabel(qs(L("Disposition")), kit::kitFont(11, QFont::Medium), Ink::line()));
  relation_ = inkedLabel({}, kit::kitFont(11, QFont::Normal), Ink::soft());
  row->addWidget(relation_);
  row->addStretch(1);
  connect(header_, &QAbstractButton::clicked, this, [this] { toggle(); });
  column->addWidget(header_);

  content_ = new QWidget;
  auto* inside = new QVBoxLayout(content_);
  inside->setContentsMargins(0, 0, 0, 0);
  inside->setSpacing(8);
  inside->addWidget(new windows::PlacementTiles(model_));
  mainDisplay_ = new QCheckBox(qs(menu::actionText(L("La TV devient l’écran principal"))));
  mainDisplay_->setFont(kit::kitFont(11, QFont::Normal));
  inkPalette(mainDisplay_, Ink::line());
  // Uses clicked rather than toggled: setChecked() in refresh() emits toggled, which would write
  // the model's own value back to it.
  connect(mainDisplay_, &QAbstractButton::clicked, this, [this](bool on) { model_.setUseTVAsMain(on); });
  inside->addWidget(mainDisplay_);
  // Reveal makes content_ its child, so content_ needs no parent of its own above.
  reveal_ = new Reveal(content_);
  column->addWidget(reveal_);

  // Starts at rest in the stored state, without animation. follow() comes last because it touches
  // the header, the clip and the content.
  turn_.animate(isOpen() ? std::numbers::pi : 0, false);
  follow();
}

QAbstractButton* ArrangementGroup::header() const { return header_; }

// Read from the store at each call, with no copy kept here. The default counts until the first
// toggle() stores a value.
bool ArrangementGroup::isOpen() const { return store_.boolean(kArrangementOpenKey).value_or(openByDefault_); }

void ArrangementGroup::toggle() {
  store_.set(kArrangementOpenKey, !isOpen());
  // isOpen() already gives the new state here, since the store was written first. With reduced
  // motion the spring jumps to its target and follow() below shows the end state at once.
  turn_.animate(isOpen() ? std::numbers::pi : 0, !kit::reduceMotion());
  ticker_.kick();
  follow();
}

double ArrangementGroup::revealed() const { return reveal_->progress(); }

// A hidden clip still has its last height, hence the test. isHidden() looks at this widget's own
// flag, so a closed panel does not turn the result into 0.
int ArrangementGroup::revealHeight() const { return reveal_->isHidden() ? 0 : reveal_->height(); }

void ArrangementGroup::follow() {
  const bool open = isOpen();
  // The chevron's spring drives the open part too; folding, the part stays
  // until the spring has settled.
  const bool shown = open || turn_.running();
  // The turn runs from 0 to π, so dividing by π gives the progress: a half turned chevron at π/2
  // means 0.5.
  reveal_->show(turn_.value() / std::numbers::pi);
  // Hiding the clip, rather than leaving it at height 0, also removes the column's 8 px spacing
  // above it.
  reveal_->setVisible(shown);
  content_->setVisible(shown);
  header_->setAccessibleDescription(qs(open ? L("Ouverte") : L("Repliée")));
  header_->update();
}

void ArrangementGroup::refresh(const MenuSnapshot& s) {
  // The placement and the main-display choice are not in the snapshot, so they are read from the
  // model directly; the lock comes from the snapshot.
  relation_->setText(qs(L("TV ", display_position::relation(model_.placement()))));
  mainDisplay_->setChecked(model_.useTVAsMain());
  mainDisplay_->setEnabled(!s.settingsLocked);
  follow();
}

// ---- SourceSection ----

SourceSection::SourceSection(CastModel& model, base::Defaults& store, bool arrangeByDefault, QWidget* parent)
    : QWidget(parent), model_(model), store_(store), arrangeByDefault_(arrangeByDefault) {
  // The column holds the tile row and the picker; buildExtended() later inserts its block between
  // them. Tiles and extended block do not exist until refresh() has run.
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(9);

  tileRow_ = new QWidget;
  tileLayout_ = new QHBoxLayout(tileRow_);
  tileLayout_->setContentsMargins(0, 0, 0, 0);
  tileLayout_->setSpacing(9);
  column_->addWidget(tileRow_);

  picker_ = new QWidget;
  auto* pickerColumn = new QVBoxLayout(picker_);
  pickerColumn->setContentsMargins(0, 0, 0, 0);
  pickerColumn->setSpacing(9);
  pickerColumn->addWidget(new windows::CursorSizeSlider(model_, true));
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  loadingRow_ = new QWidget;
  auto* loading = new QHBoxLayout(loadingRow_);
  loading->setContentsMargins(0, 0, 0, 0);
  loading->setSpacing(8);
  loading->addWidget(new kit::ScribbleSpinner(14, Ink::soft()));
  loading->addWidget(inkedLabel(qs(L("Chargement des sources…")), kit::kitFont(11, QFont::Normal), Ink::soft()));
  row->addWidget(loadingRow_);
  sourceMenu_ = new PanelMenuButton({}, kit::kitFont(12, QFont::Normal));
  sourceMenu_->onChoice([this](const std::string& id) {
    // The id is the decimal number that menu::sourceEntries() wrote with std::to_string. Choices
    // must keep that form, since stoul throws on text that is not a number. The current mode tells
    // whether it names a display or a window.
    const auto value = static_cast<std::uint32_t>(std::stoul(id));
    if (model_.mode() == CastMode::screen) {
      model_.setSelectedDisplay(value);
    } else {
      model_.setSelectedWindow(value);
    }
  });
  row->addWidget(sourceMenu_);
  row->addStretch(1);
  refresh_ = new kit::SketchButton({}, kit::SketchButton::Kind::quiet);
  refresh_->setDoodle(kit::Doodle::refresh);
  const QString refreshName = qs(L("Actualiser les sources"));
  // Qt guesses whether a tooltip is rich text; escaping keeps the name from being read as markup.
  refresh_->setToolTip(refreshName.toHtmlEscaped());
  refresh_->setAccessibleName(refreshName);
  // Not awaited: the model shows its progress through loading.
  connect(refresh_, &QAbstractButton::clicked, this, [this] { model_.refreshSources(); });
  row->addWidget(refresh_);
  pickerColumn->addLayout(row);
  column_->addWidget(picker_);
}

void SourceSection::buildTiles(const std::vector<CastMode>& modes) {
  for (auto& [mode, tile] : tiles_) delete tile;
  tiles_.clear();
  // Captions and icons sit inside the tiles just deleted, so these pointers must go with them.
  captions_.clear();
  icons_.clear();
  modes_ = modes;
  for (CastMode mode : modes) {
    const menu::ModeTile look = menu::modeTile(mode);
    auto* content = new QWidget;
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);
    auto* icon = new kit::DoodleIcon(look.doodle, 24, Ink::soft(), 2);
    stack->addWidget(icon, 0, Qt::AlignHCenter);
    QLabel* caption = inkedLabel(qs(menu::sourceName(mode)), kit::kitFont(11, QFont::Medium), Ink::line());
    stack->addWidget(caption, 0, Qt::AlignHCenter);
    auto* tile = new kit::ChoiceTile(content, false, 12, 8, look.seed, false);
    tile->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The accessible name is the translated raw value of the mode, while the visible caption comes
    // from sourceName().
    LocalizedText key;
    key.appendLiteral(cast_mode::rawValue(mode));
    tile->setAccessibleName(qs(L(key)));
    connect(tile, &QAbstractButton::clicked, this, [this, mode] { model_.setMode(mode); });
    tileLayout_->addWidget(tile, 1);
    tiles_[mode] = tile;
    captions_[mode] = caption;
    icons_[mode] = icon;
  }
}

void SourceSection::buildExtended(bool airPlay) {
  // Also deletes the child widgets, so arrangement_ is cleared next: the AirPlay case makes no new
  // one. tileControls_ is replaced in both cases.
  delete extended_;
  arrangement_ = nullptr;
  extended_ = new QWidget;
  auto* block = new QVBoxLayout(extended_);
  block->setContentsMargins(0, 0, 0, 0);
  block->setSpacing(9);
  // screenCounts() reads just this field, so a snapshot with defaults elsewhere is enough.
  const MenuSnapshot shape{.selectedIsAirPlay = airPlay};
  block->addWidget(new windows::ScreenCountPicker(model_, menu::screenCounts(shape), true));
  tileControls_ = new windows::TileControlsView(model_, true);
  block->addWidget(tileControls_);
  block->addWidget(new windows::TextSizeSlider(model_, qs(L("Texte")), true));
  block->addWidget(new windows::CursorSizeSlider(model_, true));
  if (!airPlay) {
    // A rebuilt group comes back open or folded as before, because that state lives in the store.
    arrangement_ = new ArrangementGroup(model_, store_, arrangeByDefault_);
    block->addWidget(arrangement_);
  }
  // Index 1 is the place right after the tile row and before the picker.
  column_->insertWidget(1, extended_);
  extendedForAirPlay_ = airPlay;
}

void SourceSection::refresh(const MenuSnapshot& s) {
  const std::vector<CastMode> modes = menu::offeredModes(s);
  if (modes != modes_) buildTiles(modes);
  for (CastMode mode : modes_) {
    const bool selected = s.mode == mode;
    tiles_[mode]->setSelected(selected);
    icons_[mode]->setColor(selected ? Ink::line() : Ink::soft());
    kit::markerHighlight(captions_[mode], selected, menu::modeTile(mode).markerSeed);
  }
  tileRow_->setEnabled(!menu::deviceLocked(s) && !s.loading);

  const bool extended = menu::extended(s);
  // extendedForAirPlay_ starts empty and so differs from both true and false, which makes the
  // first extended refresh build the block. Later, leaving and re-entering extended mode with the
  // same kind of TV reuses it.
  if (extended && extendedForAirPlay_ != s.selectedIsAirPlay) buildExtended(s.selectedIsAirPlay);
  // The block is null until extended mode is first needed.
  if (extended_) extended_->setVisible(extended);
  if (extended) {
    // With a single screen there are no tiles to arrange.
    tileControls_->setVisible(s.screenCount >= 2);
    if (arrangement_) arrangement_->refresh(s);
  }

  // Extended mode has no source to pick, and without the permission the picker stays hidden too.
  picker_->setVisible(!extended && s.permitted);
  loadingRow_->setVisible(s.loading);
  sourceMenu_->setVisible(!s.loading);
  sourceMenu_->setAccessibleName(qs(menu::sourceMenuName(s)));
  sourceMenu_->setLabel(menu::sourceMenuLabel(s));
  sourceMenu_->setEntries(menu::sourceEntries(s));
  sourceMenu_->setEnabled(!s.settingsLocked);
  refresh_->setEnabled(!menu::locked(s) && !s.loading);
}

}  // namespace pelorin::app
