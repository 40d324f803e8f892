/*
 * Builds the step where the user chooses what to show on the TV, and keeps it in line with the
 * model. The source_step functions only read a snapshot and work out which tiles, texts, rows and
 * enabled flags apply. The constructor puts the blocks together from smaller builders, and sync()
 * then sets visibility, text and state from those functions. User actions go the other way, to the
 * model, the queue or the callbacks in Setup, and the widgets follow at a later sync(). The screen
 * count picker is the one widget sync() replaces, because its choices depend on the target.
 */
#include "ui/windows/source_step.h"

#include <QAbstractItemView>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "airplay/airplay.h"
#include "base/localized.h"
#include "displays/display_position.h"
#include "displays/tile_arrangement.h"
#include "ui/kit/doodle_views.h"
#include "ui/kit/surfaces.h"
#include "ui/windows/display_controls.h"
#include "ui/windows/outside_text.h"
#include "ui/windows/symbols.h"
#include "ui/windows/tile_controls.h"

namespace pelorin::windows {

using kit::Ink;

namespace source_step {

// An AirPlay target counts as extended whatever mode says, so this, not mode alone, decides which
// block shows.
bool extended(const MainSnapshot& s) { return s.mode == CastMode::extended || s.selectedIsAirPlay; }

std::vector<CastMode> tiles(const MainSnapshot& s) {
  if (s.selectedIsAirPlay) return {CastMode::extended};
  return {CastMode::screen, CastMode::extended};
}

std::string relationLine(const MainSnapshot& s) {
  // For AirPlay the stored placement is ignored: with placement left the line still says right.
  const std::string where = display_position::relation(s.selectedIsAirPlay ? DisplayPosition::right : s.placement);
  if (s.streaming) return L("Glisse tes fenêtres vers la télé, ", where, ".");
  return L("Un bureau en plus sur ta télé, ", where, ".");
}

// The order of the tests matters. Extended comes first, so it shows even without permission or
// during a load; loading comes before the lists, so a list being refreshed is not offered. What is
// left is a permitted, finished load with nothing to list for the mode.
Body body(const MainSnapshot& s) {
  if (extended(s)) return Body::extended;
  if (!s.permitted) return Body::nothing;
  if (s.loading) return Body::loading;
  if (s.mode == CastMode::screen && !s.displays.empty()) return Body::displays;
  if (s.mode == CastMode::window && !s.windows.empty()) return Body::windows;
  return Body::empty;
}

std::string emptyText(const MainSnapshot& s) {
  return s.mode == CastMode::window ? L("Aucune fenêtre à partager") : L("Aucun écran disponible");
}

std::string hint(const MainSnapshot& s) {
  // sync() sets this text in every mode, but it sits in the picker block, which is hidden when
  // extended.
  if (s.mode == CastMode::screen) return L("Tout cet écran sera visible, notifications comprises.");
  return L("Seule cette fenêtre part sur la télé. Garde-la ouverte, pas réduite.");
}

std::vector<std::int64_t> screenCounts(const MainSnapshot& s) {
  if (s.selectedIsAirPlay) return {AirPlay::screenCounts.begin(), AirPlay::screenCounts.end()};
  return {std::begin(TileLayout::counts), std::end(TileLayout::counts)};
}

// With one screen there is nothing to arrange in tiles, so the controls wait for two.
bool showsTileControls(const MainSnapshot& s) { return extended(s) && s.screenCount >= 2; }

Enabled enabled(const MainSnapshot& s) {
  const bool locked = main_status::locked(s);
  // The conditions differ by control: a load holds back the tiles and the refresh, while the
  // arrange button and the source fields heed settingsLocked alone.
  return Enabled{.tiles = !main_status::deviceLocked(s) && !s.loading,
                 .arrange = !s.settingsLocked,
                 .fields = !s.settingsLocked,
                 .refresh = !locked && !s.loading,
                 .allow = !locked};
}

std::string displayRowText(std::size_t position, const ShareableDisplay& display) {
  // Sizes are rounded to whole numbers: a display 1512.5 wide and 982 high reads 1513 × 982.
  return L("Écran ", position, " · ", std::llround(display.frame.width), " × ", std::llround(display.frame.height));
}

std::string windowRowText(const ShareableWindow& window) {
  // The X listing gives a window without WM_CLASS an owner of no name.
  const bool named = window.application && !window.application->name.empty();
  // A window with neither owner nor title still gets a readable row: App, the dash, then the
  // untitled text.
  const std::string application = named ? window.application->name : "App";
  return application + " — " + (window.title.empty() ? L("Sans titre") : window.title);
}

std::vector<Row> displayRows(const std::vector<ShareableDisplay>& displays) {
  std::vector<Row> rows;
  for (const ShareableDisplay& display : displays) {
    // The number is the place of the first display with this ID, so repeats share it: IDs 7, 9, 7
    // give 1, 2, 1.
    std::size_t position = 1;
    for (std::size_t i = 0; i < displays.size(); ++i) {
      if (displays[i].displayID == display.displayID) {
        position = i + 1;
        break;
      }
    }
    rows.push_back({display.displayID, displayRowText(position, display)});
  }
  return rows;
}

std::vector<Row> windowRows(const std::vector<ShareableWindow>& windows) {
  std::vector<Row> rows;
  for (const ShareableWindow& window : windows) rows.push_back({window.windowID, windowRowText(window)});
  return rows;
}

}  // namespace source_step

namespace {

// The picker's text beside the doodle and the arrow, inside the 380 wide field.
constexpr int kPickerTextWidth = 290;

QWidget* holder() {
  auto* widget = new QWidget;
  widget->setAutoFillBackground(false);
  return widget;
}

QHBoxLayout* rowIn(QWidget* widget, int spacing) {
  auto* row = new QHBoxLayout(widget);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(spacing);
  return row;
}

}  // namespace

SourcePicker::SourcePicker(const QString& name, const QString& placeholder,
                           std::function<void(std::uint32_t)> chosen, QWidget* parent)
    : QComboBox(parent), chosen_(std::move(chosen)) {
  setFrame(false);
  setAccessibleName(name);
  setPlaceholderText(placeholder);
  setFont(kit::kitFont(12, QFont::Normal));
  setSizeAdjustPolicy(QComboBox::AdjustToContents);
  view()->setTextElideMode(Qt::ElideMiddle);
  followInk(this);
  // Only the user's choice writes; a refill from the model never does.
  connect(this, &QComboBox::activated, this, [this](int index) {
    // rows_ matches the items by index, so the id comes from there. chosen_ is called untested and
    // must not be empty.
    if (index >= 0 && index < static_cast<int>(rows_.size())) chosen_(rows_[index].id);
  });
}

// Rebuilds the items only when the rows changed, but sets the selection each time, so a choice the
// model did not take is undone at the next fill.
void SourcePicker::fill(const std::vector<source_step::Row>& rows, std::uint32_t current) {
  if (rows != rows_) {
    rows_ = rows;
    clear();
    const QFontMetrics metrics(font());
    for (const source_step::Row& row : rows_) {
      const QString text = QString::fromStdString(rowText(row.text));
      addItem(metrics.elidedText(text, Qt::ElideMiddle, kPickerTextWidth), row.id);
    }
  }
  int index = -1;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].id == current) {
      index = static_cast<int>(i);
      break;
    }
  }
  // Still -1 when no row has the current id, which shows the placeholder. Set after the items,
  // since adding them can move the index.
  setCurrentIndex(index);
}

SourceStep::SourceStep(Setup setup, QWidget* parent)
    : QWidget(parent), model_(setup.model), queue_(setup.queue), setup_(std::move(setup)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  column->addWidget(new kit::StepHeader(2, qs(L("Ce qui s’affiche"))), 0, Qt::AlignLeft);
  column->addWidget(tileRow());
  column->addWidget(extendedDetails());
  column->addWidget(pickerDetails());

  tileControls_ = new TileControlsView(model_, false);
  column->addWidget(tileControls_, 0, Qt::AlignLeft);

  QWidget* extras = holder();
  extras_ = rowIn(extras, 28);
  // The stretch pushes the sliders right; sync() later inserts the count picker at index 0, to the
  // left of it.
  extras_->addStretch(1);
  textSize_ = new TextSizeSlider(model_, qs(L("Texte")), false);
  textSize_->setFixedWidth(260);
  extras_->addWidget(textSize_, 0, Qt::AlignVCenter);
  cursorSize_ = new CursorSizeSlider(model_, false);
  cursorSize_->setFixedWidth(260);
  extras_->addWidget(cursorSize_, 0, Qt::AlignVCenter);
  column->addWidget(extras);

  column->addWidget(permissionBanner());
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // Has to come last: sync() uses the widgets made by the builders above, and this first call
  // creates counts_.
  sync(MainSnapshot::of(model_));
}

QWidget* SourceStep::tileRow() {
  QWidget* row = holder();
  auto* tiles = rowIn(row, 14);
  tiles->addWidget(modeTile(CastMode::screen, kit::Doodle::laptop, qs(L("Tout mon écran")),
                            qs(L("Une copie conforme"))));
  tiles->addWidget(modeTile(CastMode::extended, kit::Doodle::extend, qs(L("Un écran en plus")),
                            qs(L("La télé devient ton 2ᵉ écran"))));
  tiles->addStretch(1);
  return row;
}

kit::ChoiceTile* SourceStep::modeTile(CastMode mode, kit::Doodle doodle, const QString& title,
                                      const QString& subtitle) {
  auto* content = holder();
  auto* row = rowIn(content, 11);
  // Made as the model stands, so that the first showing does not animate.
  const bool selected = model_.mode() == mode;
  auto* icon = new kit::DoodleIcon(doodle, 34, selected ? Ink::line() : Ink::soft(), 2.2);
  row->addWidget(icon, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setContentsMargins(0, 0, 14, 0);
  texts->setSpacing(2);
  texts->addWidget(plainLabel(title, kit::kitFont(14, QFont::Medium), Ink::line()));
  InkLabel* under = plainLabel(subtitle, kit::kitFont(11, QFont::Normal), Ink::soft())->wrapping();
  under->setMaximumWidth(170);
  texts->addWidget(under);
  row->addLayout(texts);
  auto* tile = new kit::ChoiceTile(content, selected, 16, 10, kit::rawValue(doodle) * 13, true);
  tile->setAccessibleName(title);
  tile->setAccessibleDescription(subtitle);
  // The click only tells the model; sync() moves the selection once a snapshot carries the new
  // mode.
  connect(tile, &QAbstractButton::clicked, this, [this, mode] { model_.setMode(mode); });
  // sync() walks tiles_ and looks up the icon by the same key, so a mode has to be entered in both
  // maps.
  tiles_[mode] = tile;
  tileIcons_[mode] = icon;
  return tile;
}

QWidget* SourceStep::extendedDetails() {
  extendedBlock_ = holder();
  auto* block = new QVBoxLayout(extendedBlock_);
  block->setContentsMargins(0, 0, 0, 0);
  block->setSpacing(6);
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  relation_ = plainLabel({}, kit::kitFont(12, QFont::Normal), Ink::soft())->wrapping();
  row->addWidget(relation_, 1);
  arrange_ = new kit::SketchButton(qs(L("Disposer…")), kit::SketchButton::Kind::quiet);
  // openSheet is called without a test, so Setup must supply it; allow, by contrast, may be empty.
  connect(arrange_, &QAbstractButton::clicked, this, [this] { setup_.openSheet(DashboardSheet::display); });
  row->addWidget(arrange_, 0, Qt::AlignVCenter);
  block->addLayout(row);

  unavailable_ = holder();
  auto* warning = rowIn(unavailable_, 5);
  warning->addWidget(new SymbolIcon(Symbol::exclamationCircle, 12, Ink::signal()), 0, Qt::AlignVCenter);
  warning->addWidget(plainLabel(qs(L("Indisponible sur ce Mac")), kit::kitFont(12, QFont::Normal), Ink::signal()));
  warning->addStretch(1);
  block->addWidget(unavailable_);
  return extendedBlock_;
}

QWidget* SourceStep::sourceField(kit::Doodle doodle, SourcePicker* picker) {
  auto* field = new kit::SketchPanel({10, Ink::card(), Ink::soft(), 1.4, 0, 31});
  auto* row = new QHBoxLayout(field);
  row->setContentsMargins(10, 5, 10, 5);
  row->setSpacing(8);
  row->addWidget(new kit::DoodleIcon(doodle, 18, Ink::line(), 1.8), 0, Qt::AlignVCenter);
  row->addWidget(picker, 1, Qt::AlignVCenter);
  // The 380 leaves 334 for the picker after margins of 20, a doodle of 18 and a gap of 8; its text
  // is cut at 290, which leaves 44 for the arrow. The Maximum policy keeps the field at its
  // content's width when that is less.
  field->setMaximumWidth(380);
  field->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  return field;
}

QWidget* SourceStep::pickerDetails() {
  pickerBlock_ = holder();
  auto* block = new QVBoxLayout(pickerBlock_);
  block->setContentsMargins(0, 0, 0, 0);
  block->setSpacing(6);
  auto* row = new QHBoxLayout;
  row->setSpacing(10);

  // Spinner, display field, window field and empty text share this row; sync() shows one of them,
  // and the hidden ones take no room.
  loading_ = holder();
  auto* wait = rowIn(loading_, 8);
  wait->addWidget(new kit::ScribbleSpinner(16, Ink::soft()), 0, Qt::AlignVCenter);
  wait->addWidget(plainLabel(qs(L("Chargement des sources…")), kit::kitFont(12, QFont::Normal), Ink::soft()));
  row->addWidget(loading_);

  displays_ = new SourcePicker(qs(L("Écran à partager")), qs(L("Choisir un écran…")),
                               [this](std::uint32_t id) { model_.setSelectedDisplay(id); });
  displayField_ = sourceField(kit::Doodle::laptop, displays_);
  row->addWidget(displayField_, 0, Qt::AlignVCenter);
  windows_ = new SourcePicker(qs(L("Fenêtre à partager")), qs(L("Choisir une fenêtre…")),
                              [this](std::uint32_t id) { model_.setSelectedWindow(id); });
  windowField_ = sourceField(kit::Doodle::window, windows_);
  row->addWidget(windowField_, 0, Qt::AlignVCenter);
  empty_ = plainLabel({}, kit::kitFont(12, QFont::Normal), Ink::soft());
  row->addWidget(empty_);
  row->addStretch(1);

  refresh_ = new kit::SketchButton({}, kit::SketchButton::Kind::quiet);
  refresh_->setDoodle(kit::Doodle::refresh);
  const QString refreshName = qs(L("Actualiser les sources"));
  refresh_->setToolTip(plainTooltip(refreshName));
  refresh_->setAccessibleName(refreshName);
  // Not awaited, kept or cancelled: the model shows its progress through loading.
  connect(refresh_, &QAbstractButton::clicked, this, [this] {
    // The queued work holds the model and not this widget, so it does not depend on the step still
    // being there, but the model has to outlive it.
    CastModel& model = model_;
    queue_.post([&model] { model.refreshSources(); });
  });
  row->addWidget(refresh_, 0, Qt::AlignVCenter);
  block->addLayout(row);

  hint_ = plainLabel({}, kit::kitFont(11, QFont::Normal), Ink::soft());
  block->addWidget(hint_);
  return pickerBlock_;
}

QWidget* SourceStep::permissionBanner() {
  auto* banner = new kit::SketchPanel({10, Ink::alert(), Ink::line(), 1.8, 0, 17});
  auto* row = new QHBoxLayout(banner);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(12);
  row->addWidget(new kit::DoodleIcon(kit::Doodle::lock, 26, Ink::signal(), 2.2), 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(plainLabel(qs(L("Un petit accord avant de partager")), kit::kitFont(13, QFont::Medium), Ink::line()));
  texts->addWidget(plainLabel(qs(L("macOS doit autoriser ", std::string_view("Orvanta"), " à enregistrer l’écran.")),
                              kit::kitFont(12, QFont::Normal), Ink::soft()));
  row->addLayout(texts);
  row->addStretch(1);
  allow_ = new kit::SketchButton(qs(L("Autoriser…")), kit::SketchButton::Kind::primary);
  connect(allow_, &QAbstractButton::clicked, this, [this] {
    if (setup_.allow) setup_.allow();
  });
  row->addWidget(allow_, 0, Qt::AlignVCenter);
  banner_ = banner;
  return banner_;
}

void SourceStep::sync(const MainSnapshot& s) {
  const source_step::Enabled on = source_step::enabled(s);
  const std::vector<CastMode> shown = source_step::tiles(s);
  for (auto& [mode, tile] : tiles_) {
    const bool listed = std::find(shown.begin(), shown.end(), mode) != shown.end();
    tile->setVisible(listed);
    const bool selected = s.mode == mode;
    tile->setSelected(selected);
    tileIcons_[mode]->setColor(selected ? Ink::line() : Ink::soft());
    tile->setEnabled(on.tiles);
  }

  const source_step::Body body = source_step::body(s);
  extendedBlock_->setVisible(body == source_step::Body::extended);
  relation_->setText(qs(source_step::relationLine(s)));
  // The AirPlay relation is fixed, so there is nothing to arrange.
  arrange_->setVisible(!s.selectedIsAirPlay);
  arrange_->setEnabled(on.arrange);
  unavailable_->setVisible(!s.virtualAvailable);

  // The remaining bodies all live in the picker block, whose parts are then shown one at a time.
  const bool pickers = body != source_step::Body::extended && body != source_step::Body::nothing;
  pickerBlock_->setVisible(pickers);
  loading_->setVisible(body == source_step::Body::loading);
  displayField_->setVisible(body == source_step::Body::displays);
  windowField_->setVisible(body == source_step::Body::windows);
  empty_->setVisible(body == source_step::Body::empty);
  empty_->setText(qs(source_step::emptyText(s)));
  // Both pickers are filled even while hidden, so each is already up to date when its body comes
  // up.
  displays_->fill(source_step::displayRows(s.displays), s.selectedDisplay);
  windows_->fill(source_step::windowRows(s.windows), s.selectedWindow);
  displays_->setEnabled(on.fields);
  windows_->setEnabled(on.fields);
  refresh_->setEnabled(on.refresh);
  hint_->setText(qs(source_step::hint(s)));

  tileControls_->setVisible(source_step::showsTileControls(s));

  const bool extended = source_step::extended(s);
  const std::vector<std::int64_t> counts = source_step::screenCounts(s);
  if (!counts_ || counts != shownCounts_) {
    // A switch between AirPlay and another target can change the list of counts, and the picker is
    // given its list at construction, so it is replaced. Deleting the old one also frees its place
    // in the layout, and on the first call there is only a null to delete.
    delete counts_;
    counts_ = new ScreenCountPicker(model_, counts, false);
    counts_->setFixedWidth(170);
    extras_->insertWidget(0, counts_, 0, Qt::AlignVCenter);
    shownCounts_ = counts;
  }
  // Set outside the rebuild, as visibility can change while the counts stay the same. The cursor
  // slider is not touched here, whatever the mode.
  counts_->setVisible(extended);
  textSize_->setVisible(extended);

  banner_->setVisible(!s.permitted);
  // Without a callback a press would do nothing, so the button is disabled even when nothing is
  // locked.
  allow_->setEnabled(on.allow && static_cast<bool>(setup_.allow));
}

}  // namespace pelorin::windows
