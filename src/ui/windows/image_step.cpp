/*
 * Builds the third step in two forms, a sound row for AirPlay and otherwise a block with priority,
 * sound and resolution, and shows one at a time. Clicks write to the CastModel or open the
 * resolution sheet, while sync() carries a MainSnapshot back into the widgets. The constructor
 * builds both forms before its own first sync(), which touches widgets of each. ImageStep sets up
 * no watch on the model, so later changes show only when sync() is called again.
 */
#include "ui/windows/image_step.h"

#include <QActionGroup>
#include <QHBoxLayout>
#include <QMenu>
#include <QVBoxLayout>

#include "base/localized.h"
#include "model/cast_start_values.h"
#include "ui/kit/doodle_views.h"
#include "ui/kit/surfaces.h"
#include "ui/windows/outside_text.h"

namespace pelorin::windows {

using kit::Ink;

namespace image_step {

// A lock outranks the priority's own text. Cinema leaves the switch for the last return, which
// also answers for a value outside the enum.
std::string priorityHint(const MainSnapshot& s) {
  if (s.settingsLocked) return L("Un instant, la connexion se termine…");
  switch (s.priority) {
    case CastPriority::reactive:
      return L("Le délai le plus court possible, ajusté en direct à ton réseau.");
    case CastPriority::sharp:
      return L("Texte toujours net ; la cadence baisse un peu si le Wi-Fi peine.");
    case CastPriority::cinema:
      break;
  }
  return L("Une marge confortable pour une lecture sans à-coups.");
}

std::string shortName(const VideoQuality& quality) { return qualityLabel(quality); }

// Lists the ultra HD presets first when the snapshot has that frame rate, then the regular ones, a
// divider and the custom entry. The check mark goes by rawValue, so a quality that matches no
// preset leaves the rows unchecked.
std::vector<MenuRow> resolutionRows(const MainSnapshot& s) {
  std::vector<VideoQuality> presets;
  if (s.ultraHDFrameRate) presets = VideoQuality::ultraHD();
  for (const VideoQuality& preset : VideoQuality::allCases()) presets.push_back(preset);
  std::vector<MenuRow> rows;
  for (const VideoQuality& preset : presets) {
    rows.push_back({MenuRow::Kind::preset,
                    std::to_string(preset.width) + " × " + std::to_string(preset.height) + " · " +
                        preset.aspectRatio(),
                    preset, preset.rawValue == s.quality.rawValue});
  }
  rows.push_back({MenuRow::Kind::divider, {}, {}, false});
  rows.push_back({MenuRow::Kind::custom, L("Personnaliser…"), {}, false});
  return rows;
}

}  // namespace image_step

namespace {

QWidget* holder() {
  auto* widget = new QWidget;
  widget->setAutoFillBackground(false);
  return widget;
}

QLabel* small(const QString& text) { return plainLabel(text, kit::kitFont(11, QFont::Normal), Ink::soft()); }

}  // namespace

SoundSwitch::SoundSwitch(CastModel& model, const QString& tooltip, QWidget* parent) : QCheckBox(parent) {
  setAccessibleName(qs(L("Son sur la télé")));
  setToolTip(plainTooltip(tooltip));
  followInk(this);
  // Listens to clicked rather than toggled, so sync() can call setChecked() without writing the
  // value back. The model is captured by reference and must outlive the switch.
  connect(this, &QCheckBox::clicked, this, [&model](bool on) { model.setAudioOnTV(on); });
}

ImageStep::ImageStep(CastModel& model, std::function<void(DashboardSheet)> openSheet, QWidget* parent)
    : QWidget(parent), model_(model), openSheet_(std::move(openSheet)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(airPlaySoundStep());
  column->addWidget(castImageStep());
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  sync(MainSnapshot::of(model_));
}

QWidget* ImageStep::airPlaySoundStep() {
  airPlay_ = holder();
  auto* column = new QVBoxLayout(airPlay_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(9);
  // Both forms carry the number 3, as only one of them is visible at a time.
  column->addWidget(new kit::StepHeader(3, qs(L("Son"))), 0, Qt::AlignLeft);
  auto* row = new QHBoxLayout;
  row->setSpacing(6);
  row->addWidget(small(qs(L("L’image passe par la recopie AirPlay de macOS, en 1080p."))));
  row->addSpacing(8);
  row->addStretch(1);
  row->addWidget(small(qs(L("Son sur la télé"))));
  airPlaySound_ =
      new SoundSwitch(model_, qs(L("Le son du Mac part sur la télé par AirPlay. Sinon, il reste sur le Mac.")));
  row->addWidget(airPlaySound_, 0, Qt::AlignVCenter);
  column->addLayout(row);
  return airPlay_;
}

QWidget* ImageStep::castImageStep() {
  cast_ = holder();
  auto* column = new QVBoxLayout(cast_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(9);
  column->addWidget(new kit::StepHeader(3, qs(L("Priorité"))), 0, Qt::AlignLeft);

  auto* tiles = new QHBoxLayout;
  tiles->setSpacing(14);
  tiles->addWidget(priorityTile(CastPriority::reactive, kit::Doodle::bolt, qs(L("Réactif"))));
  tiles->addWidget(priorityTile(CastPriority::sharp, kit::Doodle::pencil, qs(L("Net"))));
  tiles->addWidget(priorityTile(CastPriority::cinema, kit::Doodle::clapper, qs(L("Cinéma"))));
  tiles->addStretch(1);
  column->addLayout(tiles);

  auto* row = new QHBoxLayout;
  row->setSpacing(6);
  hint_ = small({});
  row->addWidget(hint_);
  row->addSpacing(8);
  row->addStretch(1);
  row->addWidget(small(qs(L("Son sur la télé"))));
  // A second switch for the same audioOnTV setting; sync() gives both the same value, so the two
  // forms agree when the target changes.
  castSound_ = new SoundSwitch(model_, qs(L("Le son du Mac part sur la télé, synchronisé avec l’image. Le Mac se "
                                             "tait, et ses touches de volume règlent la télé.")));
  row->addWidget(castSound_, 0, Qt::AlignVCenter);
  row->addWidget(small("·  " + qs(L("Image"))));

  resolution_ = new QToolButton;
  resolution_->setAutoRaise(true);
  // InstantPopup opens the menu on press, as the button has no action of its own. The menu starts
  // empty and fillMenu() fills it.
  resolution_->setPopupMode(QToolButton::InstantPopup);
  resolution_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  resolution_->setFont(kit::kitFont(12, QFont::Medium));
  resolution_->setAccessibleName(qs(L("Résolution de l’image")));
  resolution_->setMenu(new QMenu(resolution_));
  followInk(resolution_);
  row->addWidget(resolution_, 0, Qt::AlignVCenter);
  column->addLayout(row);
  return cast_;
}

kit::ChoiceTile* ImageStep::priorityTile(CastPriority priority, kit::Doodle doodle, const QString& title) {
  auto* content = holder();
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(11);
  // Made as the model stands, so that the first showing does not animate.
  const bool selected = model_.priority() == priority;
  auto* icon = new kit::DoodleIcon(doodle, 30, selected ? Ink::accent() : Ink::soft(), 2.2);
  row->addWidget(icon, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setContentsMargins(0, 0, 14, 0);
  texts->setSpacing(2);
  QLabel* name = plainLabel(title, kit::kitFont(14, QFont::Medium), Ink::line());
  texts->addWidget(name, 0, Qt::AlignLeft);
  const QString under = qs(subtitle(priority));
  texts->addWidget(small(under));
  row->addLayout(texts);

  // The enum's value is the slot in tiles_ and tileParts_, and sync() finds the tile the same way.
  // The parts are kept because sync() recolours the icon and highlights the name separately from
  // the tile.
  const auto index = static_cast<std::size_t>(priority);
  auto* tile = new kit::ChoiceTile(content, selected, 16, 10, kit::rawValue(doodle) * 17, true);
  tile->setAccessibleName(title);
  tile->setAccessibleDescription(under);
  connect(tile, &QAbstractButton::clicked, this, [this, priority] { model_.setPriority(priority); });
  tiles_[index] = tile;
  tileParts_[index] = {icon, name, kit::rawValue(doodle)};
  // Reads the seed from tileParts_, so it has to come after the slot is filled; sync() passes the
  // same seed again later.
  kit::markerHighlight(name, selected, tileParts_[index].seed);
  return tile;
}

void ImageStep::fillMenu(const std::vector<image_step::MenuRow>& rows) {
  std::vector<std::string> shown;
  // Each key is the row's text, with a control character added when it is checked, so moving the
  // mark from one preset to another counts as a change even though the texts are equal.
  for (const image_step::MenuRow& row : rows) shown.push_back(row.text + (row.checked ? "\x01" : ""));
  // Choosing a row makes Qt check it at once, even if the model then keeps its old quality. When
  // the rows are unchanged, the stored marks are put back on the existing actions.
  if (shown == menuShown_) {
    // The row chosen again keeps its mark; no other row takes one.
    for (const auto& [action, checked] : presetRows_) action->setChecked(checked);
    return;
  }
  menuShown_ = std::move(shown);
  QMenu* menu = resolution_->menu();
  // clear() deletes the actions the menu owns, so the pointers in presetRows_ must go with them.
  menu->clear();
  presetRows_.clear();
  // Groups are children of the menu and clear() leaves them, so without this each rebuild would
  // add another.
  for (QActionGroup* old : menu->findChildren<QActionGroup*>(Qt::FindDirectChildrenOnly)) delete old;
  // One check mark, on the current preset only (a custom size has none).
  auto* presets = new QActionGroup(menu);
  presets->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
  for (const image_step::MenuRow& row : rows) {
    switch (row.kind) {
      case image_step::MenuRow::Kind::divider:
        menu->addSeparator();
        break;
      case image_step::MenuRow::Kind::custom:
        menu->addAction(qs(actionText(row.text)), this, [this] { openSheet_(DashboardSheet::resolution); });
        break;
      case image_step::MenuRow::Kind::preset: {
        // The quality is copied into the callback, since sync() passes rows as a temporary that is
        // gone before the user picks anything.
        QAction* action =
            menu->addAction(qs(actionText(row.text)), this, [this, quality = row.quality] { model_.setQuality(quality); });
        action->setCheckable(true);
        presets->addAction(action);
        action->setChecked(row.checked);
        presetRows_.emplace_back(action, row.checked);
        break;
      }
    }
  }
}

void ImageStep::sync(const MainSnapshot& s) {
  airPlay_->setVisible(s.selectedIsAirPlay);
  cast_->setVisible(!s.selectedIsAirPlay);

  airPlaySound_->setChecked(s.audioOnTV);
  // The AirPlay switch is off only while stopping, whereas the cast controls below are off for as
  // long as the settings are locked.
  airPlaySound_->setEnabled(!s.stopping);

  const bool free = !s.settingsLocked;
  for (CastPriority priority : allCastPriorities) {
    const auto index = static_cast<std::size_t>(priority);
    const bool selected = s.priority == priority;
    tiles_[index]->setSelected(selected);
    tiles_[index]->setEnabled(free);
    tileParts_[index].icon->setColor(selected ? Ink::accent() : Ink::soft());
    kit::markerHighlight(tileParts_[index].title, selected, tileParts_[index].seed);
  }
  hint_->setText(qs(image_step::priorityHint(s)));
  castSound_->setChecked(s.audioOnTV);
  castSound_->setEnabled(free);

  const QString name = qs(image_step::shortName(s.quality));
  resolution_->setText(qs(actionText(name.toStdString())));
  resolution_->setAccessibleDescription(name);
  resolution_->setEnabled(free);
  fillMenu(image_step::resolutionRows(s));
}

}  // namespace pelorin::windows
