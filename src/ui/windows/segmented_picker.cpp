/*
 * Shows a row of joined, exclusive segments and reports the value of the one the user clicks.
 * Button ids in the group are indexes into options_, and setCurrent(), segment() and current()
 * translate between value and index through that vector, so the two have to change together, as
 * setOptions() does. Clicks reach the callback through idClicked, which setChecked() does not
 * emit, so setCurrent() can follow a model without echoing back.
 */
#include "ui/windows/segmented_picker.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include "ui/kit/controls.h"
#include "ui/kit/focus_mark.h"
#include "ui/kit/ink.h"
#include "ui/kit/surfaces.h"

namespace pelorin::windows {
namespace {

using kit::Ink;

enum class Edge { only, first, middle, last };

class Segment final : public QAbstractButton {
 public:
  Segment(const QString& text, bool compact, Edge edge, QWidget* parent)
      : QAbstractButton(parent), compact_(compact), edge_(edge) {
    setText(text);
    setCheckable(true);
    setFont(kit::kitFont(compact ? 11 : 12.5, QFont::Medium));
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    kit::trackKeyboardFocus();
  }

  QSize sizeHint() const override {
    const QFontMetrics metrics(font());
    const int padding = compact_ ? 8 : 11;
    // The text gets its padding on both sides but the width has a minimum: compact text 5 wide
    // asks for 21 and gets 24.
    return {std::max(metrics.horizontalAdvance(text()) + 2 * padding, compact_ ? 24 : 30), compact_ ? 20 : 26};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half of the 1.2 wide outline is 0.6, so an inset of 0.75 keeps it inside the widget.
    const QRectF box = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    const double radius = compact_ ? 5 : 6;
    // Only the outer corners are rounded.
    const bool roundLeft = edge_ == Edge::only || edge_ == Edge::first;
    const bool roundRight = edge_ == Edge::only || edge_ == Edge::last;
    QPainterPath shape;
    shape.addRoundedRect(box, radius, radius);
    QPainterPath squares;
    // A half-width rectangle covers the round corners of a side that joins a neighbour; a middle
    // segment gets both halves and ends up square. Uniting them with the rounded shape leaves one
    // outline with no seam inside.
    if (!roundLeft) squares.addRect(QRectF(box.left(), box.top(), box.width() / 2, box.height()));
    if (!roundRight) squares.addRect(QRectF(box.center().x(), box.top(), box.width() / 2, box.height()));
    shape = shape.united(squares);
    const double opacity = isEnabled() ? 1 : 0.45;
    painter.setOpacity(opacity);
    painter.fillPath(shape, (isChecked() ? Ink::accent() : Ink::card()).resolved());
    painter.setPen(QPen(Ink::line().resolved(), 1.2));
    painter.drawPath(shape);
    painter.setPen((isChecked() ? Ink::onAccent() : Ink::line()).resolved());
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
    if (kit::showsFocusMark(this)) kit::paintFocusRing(painter, box, radius, isChecked(), 2);
  }

 private:
  bool compact_;
  Edge edge_;
};

}  // namespace

SegmentedPicker::SegmentedPicker(const QString& label, bool compact, QWidget* parent)
    : QWidget(parent), compact_(compact) {
  setAccessibleName(label);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  group_.setExclusive(true);
  QObject::connect(&group_, &QButtonGroup::idClicked, this, [this](int id) {
    if (pick_ && id >= 0 && id < static_cast<int>(options_.size())) pick_(options_[id].value);
  });
}

void SegmentedPicker::setOptions(const std::vector<Option>& options) {
  const bool same = options.size() == options_.size() &&
                    std::equal(options.begin(), options.end(), options_.begin(), [](const Option& a, const Option& b) {
                      return a.value == b.value && a.text == b.text;
                    });
  if (same) return;
  // Read before the buttons go, since the checked id goes with them; the same value is checked
  // again below if it is still offered.
  const int checked = current();
  // Pointers got earlier from segments() or segment() end here. Deleting a button also takes it
  // out of the layout.
  for (QAbstractButton* button : group_.buttons()) {
    group_.removeButton(button);
    delete button;
  }
  options_ = options;
  for (std::size_t i = 0; i < options_.size(); ++i) {
    // Three options give first, middle, last; a single one is rounded on both sides.
    const Edge edge = options_.size() == 1 ? Edge::only
                      : i == 0             ? Edge::first
                      : i + 1 == options_.size() ? Edge::last
                                                 : Edge::middle;
    auto* button = new Segment(options_[i].text, compact_, edge, this);
    group_.addButton(button, static_cast<int>(i));
    layout()->addWidget(button);
  }
  setCurrent(checked);
  updateGeometry();
}

void SegmentedPicker::setCurrent(int value) {
  for (std::size_t i = 0; i < options_.size(); ++i) {
    // With duplicate values the first one is checked.
    if (options_[i].value == value) {
      group_.button(static_cast<int>(i))->setChecked(true);
      return;
    }
  }
  // No segment for the value: none checked.
  group_.setExclusive(false);
  // An exclusive group refuses to uncheck its checked button, so exclusivity is lifted for this
  // loop.
  for (QAbstractButton* button : group_.buttons()) button->setChecked(false);
  group_.setExclusive(true);
}

std::vector<QAbstractButton*> SegmentedPicker::segments() const {
  std::vector<QAbstractButton*> result;
  for (std::size_t i = 0; i < options_.size(); ++i) result.push_back(group_.button(static_cast<int>(i)));
  return result;
}

QAbstractButton* SegmentedPicker::segment(int value) const {
  for (std::size_t i = 0; i < options_.size(); ++i) {
    if (options_[i].value == value) return group_.button(static_cast<int>(i));
  }
  return nullptr;
}

int SegmentedPicker::current() const {
  const int id = group_.checkedId();
  // checkedId() is -1 when nothing is checked, and so is the result.
  return id >= 0 && id < static_cast<int>(options_.size()) ? options_[id].value : -1;
}

}  // namespace pelorin::windows
