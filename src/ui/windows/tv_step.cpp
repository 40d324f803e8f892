/*
 * Shows the TVs of a snapshot as selectable chips in a sideways strip, or a searching message when
 * there are none. The owner passes each new MainSnapshot to TvStep::sync(), which rebuilds the
 * chips if the devices or their names differ from those last shown, then updates selection and
 * locking. A click on a chip only tells the model which device was chosen; the chip's look changes
 * when a later snapshot names that device as selected. The search button acts on the model's
 * discovery directly.
 */
#include "ui/windows/tv_step.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "base/localized.h"
#include "ui/kit/surfaces.h"

namespace pelorin::windows {

namespace tv_step {

// The AirPlay test comes first, so the model of such a device is not looked at. For the others, a
// device named Salon with model M1 gives "M1", and one whose name is also M1 gives nothing, which
// saves a repeated line.
std::optional<std::string> detail(const CastDevice& device) {
  if (device.kind == CastDevice::Kind::airplay) return L("AirPlay · bêta");
  if (device.model && *device.model != device.name) return *device.model;
  return std::nullopt;
}

// Tests the model only for presence, not against the name as detail() does. The spoken name can
// therefore hold a model that the tile does not show.
std::string accessibleName(const CastDevice& device, const std::string& listedName) {
  if (device.kind == CastDevice::Kind::airplay) return listedName + ", " + L("AirPlay · bêta");
  if (device.model) return listedName + ", " + *device.model;
  return listedName;
}

std::string searchingNote(const MainSnapshot& s) {
  if (s.searchFailed) return s.discoveryNote;
  return L("Allume-la, sur le même Wi-Fi que ton Mac.");
}

}  // namespace tv_step

namespace {

constexpr double kCheckDuration = 0.32;

}  // namespace

// Static because it runs before the tile exists: the ChoiceTile base wants its content in its
// constructor. The pointers in Parts let the chip reach the pieces inside that content later.
TvChip::Parts TvChip::makeParts(const CastDevice& device, const std::string& listedName, bool selected) {
  Parts parts{new QWidget, nullptr, nullptr, nullptr, nullptr};
  auto* row = new QHBoxLayout(parts.content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  // Holds the content at its size hint, so the chip is as wide as its texts need and is not
  // stretched or squeezed.
  row->setSizeConstraint(QLayout::SetFixedSize);
  parts.icon = new kit::DoodleIcon(kit::Doodle::tv, 20, selected ? kit::Ink::line() : kit::Ink::soft(), 1.9);
  row->addWidget(parts.icon, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  row->addLayout(texts);
  parts.name = plainLabel(QString::fromStdString(listedName), kit::kitFont(13, QFont::Medium), kit::Ink::line());
  texts->addWidget(parts.name);
  if (auto line = tv_step::detail(device)) {
    parts.detail = plainLabel(QString::fromStdString(*line), kit::kitFont(10, QFont::Normal), kit::Ink::soft());
    texts->addWidget(parts.detail);
  }
  parts.mark = new kit::DrawnDoodle(kit::Doodle::check, 14, kit::Ink::accent(), 2.4, selected, kCheckDuration);
  row->addWidget(parts.mark, 0, Qt::AlignVCenter);
  return parts;
}

// Delegates so that makeParts() runs once and its result serves both the base and the members. The
// base is initialised before any member, so the parts could not be kept in the members first.
TvChip::TvChip(const CastDevice& device, const std::string& listedName, bool selected, QWidget* parent)
    : TvChip(device, listedName, selected, parent, makeParts(device, listedName, selected)) {}

TvChip::TvChip(const CastDevice& device, const std::string& listedName, bool selected, QWidget* parent,
               Parts parts)
    : kit::ChoiceTile(parts.content, selected, 13, 10, sketchSeed(device.id), false, parent),
      id_(device.id),
      markerSeed_(sketchSeed(device.name)),
      icon_(parts.icon),
      name_(parts.name),
      detail_(parts.detail),
      mark_(parts.mark) {
  setAccessibleName(QString::fromStdString(tv_step::accessibleName(device, listedName)));
  setFocusPolicy(Qt::StrongFocus);
  // The highlighter sits behind the name; its stroke follows the name alone.
  kit::markerHighlight(name_, selected, markerSeed_);
}

// Called for every chip on each sync, mostly without a change. The early return leaves the
// highlighter and the check of such a chip untouched. This changes only the look and does not tell
// the model.
void TvChip::choose(bool selected) {
  if (selected == this->selected()) return;
  setSelected(selected);
  icon_->setColor(selected ? kit::Ink::line() : kit::Ink::soft());
  kit::markerHighlight(name_, selected, markerSeed_);
  mark_->setDrawnVisible(selected);
}

ChipStrip::ChipStrip(QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The row keeps its own width, which may exceed the viewport. That excess is what the strip
  // scrolls through.
  setWidgetResizable(false);
  viewport()->setAutoFillBackground(false);
  // Not a stop of its own: Tab goes to its chips, and the strip follows them.
  setFocusPolicy(Qt::NoFocus);
  // Focus events go to the chips, not to the strip, so the filter is set on the application to see
  // them without registering each new chip. Qt drops the filter when the strip is destroyed.
  QApplication::instance()->installEventFilter(this);
}

void ChipStrip::wheelEvent(QWheelEvent* event) {
  // A plain wheel turns vertically: the strip takes it sideways.
  const QPoint delta = event->angleDelta();
  // A real sideways movement wins over the vertical one. From position 200, a wheel delta of (0,
  // -120) leads to 320; the scroll bar holds the value within its range.
  const int step = delta.x() != 0 ? delta.x() : delta.y();
  horizontalScrollBar()->setValue(horizontalScrollBar()->value() - step);
  // Accepted even at either end of the strip, so the wheel does not go on to scroll a parent.
  event->accept();
}

// Sees the events of the whole application, so it tests the cheap event type first and ignores
// focus outside the row. The event is only observed: the base class decides the result, and the
// focused widget still gets it.
bool ChipStrip::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusIn && widget()) {
    auto* focused = qobject_cast<QWidget*>(watched);
    if (focused && widget()->isAncestorOf(focused)) ensureWidgetVisible(focused, 8, 0);
  }
  return QScrollArea::eventFilter(watched, event);
}

TvStep::TvStep(CastModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(9);

  auto* heading = new QHBoxLayout;
  heading->addWidget(new kit::StepHeader(1, QString::fromStdString(L("Destination"))));
  heading->addStretch(1);
  search_ = new kit::SketchButton(QString::fromStdString(L("Chercher")), kit::SketchButton::Kind::quiet);
  search_->setDoodle(kit::Doodle::refresh);
  search_->setToolTip(plainTooltip(QString::fromStdString(L("Relancer la recherche de TV"))));
  // The list is emptied between stop and start, so TVs from the previous search do not linger.
  // With no devices left, the next snapshot brings up the searching state.
  connect(search_, &QAbstractButton::clicked, this, [this] {
    CastDiscovery& discovery = model_.discovery();
    discovery.stop();
    discovery.setDevices({});
    discovery.start();
  });
  heading->addWidget(search_);
  column->addLayout(heading);

  searching_ = new QWidget;
  auto* wait = new QHBoxLayout(searching_);
  wait->setContentsMargins(4, 0, 0, 0);
  wait->setSpacing(10);
  wait->addWidget(new kit::ScribbleSpinner(18, kit::Ink::soft()), 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(plainLabel(QString::fromStdString(L("On cherche ta télé…")), kit::kitFont(13, QFont::Medium),
                              kit::Ink::line()));
  searchingNote_ = plainLabel({}, kit::kitFont(12, QFont::Normal), kit::Ink::soft());
  texts->addWidget(searchingNote_);
  wait->addLayout(texts);
  wait->addStretch(1);
  column->addWidget(searching_);

  strip_ = new ChipStrip;
  row_ = new QWidget;
  row_->setAutoFillBackground(false);
  auto* chips = new QHBoxLayout(row_);
  chips->setContentsMargins(2, 2, 8, 6);
  chips->setSpacing(12);
  chips->setSizeConstraint(QLayout::SetFixedSize);
  // The layout is already in place here, as QScrollArea asks of a widget before it is set.
  strip_->setWidget(row_);
  // setWidget() turns the background fill on, so it has to be turned off after that call for the
  // row to stay transparent.
  row_->setAutoFillBackground(false);
  column->addWidget(strip_);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  sync(MainSnapshot::of(model_));
}

// Replaces all the chips, in the order of the snapshot's devices, and records what they were made
// from for the comparison in sync().
void TvStep::rebuild(const MainSnapshot& s) {
  for (TvChip* chip : chips_) delete chip;
  chips_.clear();
  for (const CastDevice& device : s.devices) {
    auto* chip = new TvChip(device, main_status::listedName(s, device), device.id == s.selectedDevice);
    // The id is captured by value because the device belongs to the snapshot, which need not
    // outlive this call.
    connect(chip, &QAbstractButton::clicked, this, [this, id = device.id] { model_.choose(id); });
    row_->layout()->addWidget(chip);
    // A child added to a parent that is already visible stays hidden until it is shown.
    chip->show();
    chips_.push_back(chip);
  }
  shown_ = s.devices;
  shownNames_ = s.distinctNames;
  row_->adjustSize();
  // The height follows the tallest chip, so it changes with the presence of a second line.
  strip_->setFixedHeight(row_->sizeHint().height());
}

void TvStep::sync(const MainSnapshot& s) {
  // The names are compared apart from the devices, since the name a TV is listed under can change
  // while the device list stays the same.
  if (s.devices != shown_ || s.distinctNames != shownNames_ || chips_.empty() != s.devices.empty()) rebuild(s);
  const bool locked = main_status::deviceLocked(s);
  for (TvChip* chip : chips_) {
    // The selection is updated even while the chips are locked; locking only stops clicks.
    chip->choose(chip->deviceId() == s.selectedDevice);
    chip->setEnabled(!locked);
  }
  search_->setEnabled(!locked);
  // The searching state and the strip exclude each other: exactly one is unhidden after each sync.
  searching_->setHidden(!s.devices.empty());
  searchingNote_->setText(QString::fromStdString(tv_step::searchingNote(s)));
  strip_->setHidden(s.devices.empty());
}

}  // namespace pelorin::windows
