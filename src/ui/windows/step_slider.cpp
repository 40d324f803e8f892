#include "ui/windows/step_slider.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QProxyStyle>
#include <QSignalBlocker>
#include <cmath>

#include "ui/kit/controls.h"
#include "ui/kit/widget_look.h"

namespace pelorin::windows {

namespace {

// A left click on the track jumps the knob there, whatever the desktop style.
class JumpingStyle final : public QProxyStyle {
 public:
  // Over the kit's style: its track and knob, dimmed while locked.
  JumpingStyle() : QProxyStyle(new kit::KitStyle) {}

  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returned) const override {
    if (hint == SH_Slider_AbsoluteSetButtons) return Qt::LeftButton;
    if (hint == SH_Slider_PageSetButtons) return Qt::NoButton;
    return QProxyStyle::styleHint(hint, option, widget, returned);
  }
};

}  // namespace

// Qt moves the knob to a clicked track point before it reports the press, so
// the press is read here, ahead of Qt: editing begins before the first move.
// The release is Qt's sliderReleased.
class StepSlider::Track final : public QSlider {
 public:
  explicit Track(StepSlider& owner) : QSlider(Qt::Horizontal, &owner), owner_(owner) {
    auto* style = new JumpingStyle;
    style->setParent(this);
    setStyle(style);
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    const bool left = event->button() == Qt::LeftButton;
    if (left) owner_.setEditing(true);
    QSlider::mousePressEvent(event);
    // A press Qt did not take (outside the knob's reach) edits nothing.
    if (left && !isSliderDown()) owner_.setEditing(false);
  }

 private:
  StepSlider& owner_;
};

StepSlider::StepSlider(const QString& title, std::vector<std::int64_t> steps, std::int64_t value, bool compact,
                       Commit commit, Format format, QWidget* parent)
    : QWidget(parent), steps_(std::move(steps)), value_(value), commit_(std::move(commit)), format_(std::move(format)) {
  const double titleSize = compact ? 11 : 12;
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  title_ = new InkLabel(title, kit::kitFont(titleSize, QFont::Medium), kit::Ink::line(), this);
  title_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  row->addWidget(title_, 0, Qt::AlignVCenter);

  slider_ = new Track(*this);
  slider_->setRange(0, std::max<int>(static_cast<int>(steps_.size()), 2) - 1);
  slider_->setSingleStep(1);
  slider_->setPageStep(1);
  slider_->setTracking(true);
  slider_->setAccessibleName(title);
  followInk(slider_);
  if (compact) slider_->setMaximumHeight(18);
  row->addWidget(slider_, 1, Qt::AlignVCenter);

  step_ = new InkLabel(QString(), kit::kitFont(titleSize * 0.86, QFont::Medium, true), kit::Ink::line(), this);
  step_->setFixedWidth(42);
  step_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  row->addWidget(step_, 0, Qt::AlignVCenter);

  connect(slider_, &QSlider::valueChanged, this, [this](int position) { moved(position); });
  connect(slider_, &QSlider::sliderPressed, this, [this] { setEditing(true); });
  connect(slider_, &QSlider::sliderReleased, this, [this] { setEditing(false); });
  place();
}

QSlider* StepSlider::slider() const { return slider_; }

QString StepSlider::defaultFormat(std::int64_t step) { return QString::number(step) + " %"; }

void StepSlider::setValue(std::int64_t value) {
  value_ = value;
  if (!draft_) place();
}

double StepSlider::shownPosition() const {
  if (draft_) return *draft_;
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    if (steps_[i] == value_) return static_cast<double>(i);
  }
  return 0;
}

std::int64_t StepSlider::shownStep() const {
  const auto index = static_cast<std::size_t>(std::clamp<double>(std::trunc(shownPosition()), 0,
                                                                 static_cast<double>(steps_.size() - 1)));
  return steps_[index];
}

QString StepSlider::stepText() const { return format_(shownStep()); }

void StepSlider::moved(int position) {
  draft_ = position;
  place();
  if (!editing_) finish();
}

void StepSlider::setEditing(bool editing) {
  if (editing == editing_) return;
  editing_ = editing;
  if (!editing) finish();
}

void StepSlider::finish() {
  if (!draft_) return;
  const double position = *draft_;
  draft_.reset();
  place();
  // Disabled under the user's hand (settings locked mid-drag): Qt lets the
  // knob go, and the draft is dropped rather than written behind the lock.
  if (!slider_->isEnabled()) return;
  const auto index = static_cast<std::int64_t>(std::round(position));
  if (index < 0 || index >= static_cast<std::int64_t>(steps_.size())) return;
  const std::int64_t step = steps_[static_cast<std::size_t>(index)];
  if (step != value_) commit_(step);
}

// Puts the knob and the step text on the shown position without reporting it.
void StepSlider::place() {
  const QString text = stepText();
  step_->setText(text);
  slider_->setAccessibleDescription(text);
  const int position = static_cast<int>(std::round(shownPosition()));
  if (slider_->value() != position) {
    const QSignalBlocker quiet(slider_);
    slider_->setValue(position);
  }
}

}  // namespace pelorin::windows
