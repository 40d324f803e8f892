/*
 * Wires small settings widgets to one CastModel in both directions. A user's pick calls a setter
 * on the model; a ModelWatch calls sync() when the model changes, and sync() pushes the current
 * values and enabled state into the child widgets. The constructors also end in a sync(), once the
 * children it touches exist. ExtendedDisplayOptions embeds a TextSizeSlider and PlacementTiles
 * that watch the model for themselves, so its own sync() covers just the sentence, the preview and
 * the checkbox.
 */
#include "ui/windows/display_controls.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <numbers>

#include "capture/cursor_overlay.h"
#include "base/localized.h"
#include "ui/kit/decorative.h"
#include "ui/kit/doodle_views.h"

namespace pelorin::windows {

using kit::Ink;

namespace {

std::vector<std::int64_t> cursorSteps() { return {CursorOverlay::steps.begin(), CursorOverlay::steps.end()}; }

}  // namespace

// ---- Sliders ----

SettingSlider::SettingSlider(CastModel& model, const QString& title, std::vector<std::int64_t> steps, bool compact,
                             Binding binding, QWidget* parent)
    : QWidget(parent), model_(model), binding_(std::move(binding)), watch_(model, [this] { sync(); }) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  // Reads through binding_, not the binding parameter, which has been moved from by now. The write
  // callback captures this, so it uses the stored binding_ and model_ for as long as the widget
  // lives.
  slider_ = new StepSlider(title, std::move(steps), binding_.read(model), compact,
                           [this](std::int64_t step) { binding_.write(model_, step); });
  row->addWidget(slider_);
  sync();
}

// An empty enabled function is skipped, since calling an empty std::function throws; the widget
// then keeps the state it has. Disabling this widget also disables the slider inside it.
void SettingSlider::sync() {
  slider_->setValue(binding_.read(model_));
  if (binding_.enabled) setEnabled(binding_.enabled(model_));
}

// Supplies only the binding; the base class does the reading, writing and watching. A chosen step
// is a plain integer, so it is wrapped in a DisplayReadability before it reaches the model.
TextSizeSlider::TextSizeSlider(CastModel& model, const QString& title, bool compact, QWidget* parent)
    : SettingSlider(model, title, {DisplayReadability::steps.begin(), DisplayReadability::steps.end()}, compact,
                    {[](const CastModel& m) { return m.readability().percent(); },
                     [](CastModel& m, std::int64_t step) { m.setReadability(DisplayReadability(step)); },
                     [](const CastModel& m) { return !m.settingsLocked(); }},
                    parent) {
  setToolTip(qs(L("La taille du texte et des commandes sur la télé.")));
}

// The nullptr leaves the binding's enabled function empty, so sync() does not touch the enabled
// state, even when the settings are locked.
CursorSizeSlider::CursorSizeSlider(CastModel& model, bool compact, QWidget* parent)
    : SettingSlider(model, qs(L("Souris")), cursorSteps(), compact,
                    {[](const CastModel& m) { return m.cursorPercent(); },
                     [](CastModel& m, std::int64_t step) { m.setCursorPercent(step); }, nullptr},
                    parent) {
  setToolTip(qs(L("La taille du pointeur sur la télé. Au-delà de 100 %, il se cache après 3 secondes "
                  "d’immobilité.")));
}

// ---- ScreenCountPicker ----

ScreenCountPicker::ScreenCountPicker(CastModel& model, std::vector<std::int64_t> counts, bool compact,
                                     QWidget* parent)
    : QWidget(parent), model_(model), watch_(model, [this] { sync(); }) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  auto* label = new InkLabel(qs(L("Écrans")), kit::kitFont(compact ? 11 : 12, QFont::Medium), Ink::line(), this);
  label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  row->addWidget(label, 0, Qt::AlignVCenter);
  row->addSpacing(4);
  row->addStretch(1);
  picker_ = new SegmentedPicker(qs(L("Écrans sur la télé")), compact, this);
  std::vector<SegmentedPicker::Option> options;
  for (std::int64_t count : counts) options.push_back({static_cast<int>(count), QString::number(count)});
  picker_->setOptions(options);
  picker_->onPick([this](int count) { model_.setScreenCount(count); });
  row->addWidget(picker_, 0, Qt::AlignVCenter);
  setToolTip(tooltip(counts));
  sync();
}

// Only the presence of 4 decides: {1, 2, 4} gets the text about a grid of four, while {1, 2} gets
// the one about two side by side.
QString ScreenCountPicker::tooltip(const std::vector<std::int64_t>& counts) {
  const bool four = std::find(counts.begin(), counts.end(), 4) != counts.end();
  return four ? qs(L("Plusieurs écrans sur la même télé : deux côte à côte, ou quatre en grille. Chacun est un "
                     "vrai écran pour macOS."))
              : qs(L("Un écran, ou deux côte à côte sur la télé. Chacun est un vrai écran pour macOS."));
}

// The picker is off while settings are locked, and also when the model is busy with an AirPlay
// target selected, even if nothing is locked. Being busy with another target does not disable it
// by itself.
void ScreenCountPicker::sync() {
  picker_->setCurrent(static_cast<int>(model_.screenCount()));
  setEnabled(!model_.settingsLocked() && !(model_.busy() && model_.selectedIsAirPlay()));
}

// ---- PlacementTiles ----

class PlacementTiles::Chevron final : public QWidget {
 public:
  Chevron(double turn, QWidget* parent) : QWidget(parent), turn_(turn) {
    setFixedSize(14, 14);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    kit::markDecorative(this);
  }
  // PlacementTiles::sync() calls this at every model change, so an unchanged state returns early
  // and costs no repaint.
  void setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    update();
  }
  const kit::InkColor& color() const { return selected_ ? Ink::accent() : Ink::soft(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Turns about the widget's centre: a point is shifted by (-7, -7), rotated, then shifted back
    // by (7, 7), the reverse of the call order. Without the shifts, a half turn would put the
    // chevron outside its 14 by 14 box. rotate() wants degrees, so π/2 becomes 90.
    painter.translate(width() / 2.0, height() / 2.0);
    painter.rotate(turn_ * 180 / std::numbers::pi);
    painter.translate(-width() / 2.0, -height() / 2.0);
    kit::DoodleIcon::paint(painter, rect(), kit::Doodle::chevron, 14, color().resolved(), 2.2, 1, 0);
  }

 private:
  double turn_;
  bool selected_ = false;
};

PlacementTiles::PlacementTiles(CastModel& model, QWidget* parent)
    : QWidget(parent), model_(model), watch_(model, [this] { sync(); }) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  // Tile and chevron i belong to allCases[i]. tile() and chevronInk() index the same arrays by the
  // enum's value, so allCases must follow the enumerators' numeric order, and it must fit the
  // arrays' four slots.
  for (std::size_t i = 0; i < display_position::allCases.size(); ++i) {
    const DisplayPosition position = display_position::allCases[i];
    auto* content = new QWidget;
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(3);
    content->setMinimumHeight(34);
    // Lets clicks on the chevron or the name pass to the tile, which is the button; otherwise the
    // content would receive them first.
    content->setAttribute(Qt::WA_TransparentForMouseEvents);
    chevrons_[i] = new Chevron(chevronTurn(position), content);
    stack->addStretch(1);
    stack->addWidget(chevrons_[i], 0, Qt::AlignHCenter);
    auto* name = new InkLabel(qs(display_position::name(position)), kit::kitFont(11, QFont::Medium), Ink::line(),
                              content);
    name->setAlignment(Qt::AlignCenter);
    stack->addWidget(name, 0, Qt::AlignHCenter);
    stack->addStretch(1);
    tiles_[i] = new kit::ChoiceTile(content, model.placement() == position, 11, 7, seed(position), false, this);
    tiles_[i]->setAccessibleName(qs(L("Placer la TV ", display_position::relation(position))));
    tiles_[i]->setToolTip(qs(L("Place le second écran ", display_position::relation(position), ".")));
    connect(tiles_[i], &QAbstractButton::clicked, this, [this, position] { model_.setPlacement(position); });
    row->addWidget(tiles_[i], 1);
  }
  sync();
}

kit::ChoiceTile* PlacementTiles::tile(DisplayPosition position) const {
  return tiles_[static_cast<std::size_t>(position)];
}

const kit::InkColor& PlacementTiles::chevronInk(DisplayPosition position) const {
  return chevrons_[static_cast<std::size_t>(position)]->color();
}

// toUcs4() yields one entry per code point, so an accented letter such as é counts once although
// UTF-8 stores it in two bytes. A six-character name gives 30.
std::int64_t PlacementTiles::seed(DisplayPosition position) {
  return 5 * static_cast<std::int64_t>(qs(display_position::name(position)).toUcs4().size());
}

// The doodle points down at 0, so a quarter turn clockwise aims it left, a quarter turn back aims
// it right and a half turn aims it up. The final return covers a value outside the four
// enumerators.
double PlacementTiles::chevronTurn(DisplayPosition position) {
  switch (position) {
    case DisplayPosition::left: return std::numbers::pi / 2;
    case DisplayPosition::right: return -std::numbers::pi / 2;
    case DisplayPosition::above: return std::numbers::pi;
    case DisplayPosition::below: return 0;
  }
  return 0;
}

void PlacementTiles::sync() {
  for (std::size_t i = 0; i < tiles_.size(); ++i) {
    const bool selected = model_.placement() == display_position::allCases[i];
    tiles_[i]->setSelected(selected);
    chevrons_[i]->setSelected(selected);
  }
  setEnabled(!model_.settingsLocked());
}

// ---- ExtendedDisplayOptions ----

ExtendedDisplayOptions::ExtendedDisplayOptions(CastModel& model, QWidget* parent)
    : QWidget(parent), model_(model), watch_(model, [this] { sync(); }) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 12, 0, 0);
  stack->setSpacing(16);
  // Adds a column with its own inner spacing, while stack keeps 16 between the groups. It captures
  // stack by reference, so it must not outlive the constructor.
  const auto group = [&](int spacing) {
    auto* layout = new QVBoxLayout;
    layout->setSpacing(spacing);
    layout->setAlignment(Qt::AlignTop);
    stack->addLayout(layout);
    return layout;
  };

  QVBoxLayout* text = group(7);
  textSize_ = new TextSizeSlider(model, qs(L("Taille du texte")), false, this);
  text->addWidget(textSize_);
  sentence_ = (new InkLabel(QString(), text_style::caption(), Ink::soft(), this))->wrapping();
  text->addWidget(sentence_);

  QVBoxLayout* placement = group(9);
  placement->addWidget(new InkLabel(qs(L("La TV se trouve…")), text_style::subheadline(QFont::DemiBold),
                                    Ink::line(), this));
  placement_ = new PlacementTiles(model, this);
  placement->addWidget(placement_);
  // The preview is given a position rather than the model, so sync() has to pass on each later
  // change.
  preview_ = new DisplayPlacementPreview(model.placement(), this);
  placement->addWidget(preview_);

  QVBoxLayout* main = group(6);
  mainDisplay_ = new QCheckBox(qs(L("Faire de la TV l’écran principal")), this);
  mainDisplay_->setFont(text_style::subheadline());
  followInk(mainDisplay_);
  // Stays enabled during a session: the model applies it live.
  connect(mainDisplay_, &QCheckBox::clicked, this, [this](bool checked) { model_.setUseTVAsMain(checked); });
  main->addWidget(mainDisplay_);
  main->addWidget((new InkLabel(qs(L("La TV devient l’écran de référence du bureau. À l’arrêt, ta disposition "
                                     "initiale est restaurée si tu ne l’as pas modifiée.")),
                                text_style::caption(), Ink::soft(), this))
                      ->wrapping());
  stack->addStretch(1);
  sync();
}

// 100 % and below share the first sentence, which ignores quality. Above that, 150 at 1920 by 1080
// gives "150 %" and "1920 × 1080": the text grows while the transmitted size stays the quality's
// own.
QString ExtendedDisplayOptions::readabilitySentence(DisplayReadability readability, const VideoQuality& quality) {
  if (readability.percent() <= 100) {
    return qs(L("Plus de place pour tes fenêtres, avec des textes et des commandes à leur taille habituelle."));
  }
  const std::string percent = std::to_string(readability.percent()) + " %";
  const std::string size = std::to_string(quality.width) + " × " + std::to_string(quality.height);
  return qs(L("Textes et commandes agrandis à ", percent, ", nets à distance. L’image reste transmise en ", size,
              "."));
}

void ExtendedDisplayOptions::sync() {
  sentence_->setText(readabilitySentence(model_.readability(), model_.quality()));
  preview_->setPosition(model_.placement());
  // Holds back toggled until the function returns, so a value coming from the model is not
  // announced as a change of the checkbox. The model is written from clicked, which setChecked()
  // does not emit.
  const QSignalBlocker quiet(mainDisplay_);
  mainDisplay_->setChecked(model_.useTVAsMain());
}

}  // namespace pelorin::windows
