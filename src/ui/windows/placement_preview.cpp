/*
 * Draws a sketched panel with a small picture of two screens at its left and a wrapped hint at its
 * right. The position is held once, in the panel: setPosition() stores it, rewrites the hint and
 * the accessible name and asks for a repaint, while the inner Diagram reads it back through its
 * owner each time it paints. figures() turns a position into two rectangles and needs no widget.
 */
#include "ui/windows/placement_preview.h"

#include <QHBoxLayout>
#include <QPainter>

#include "base/localized.h"
#include "ui/kit/controls.h"
#include "ui/kit/decorative.h"
#include "ui/kit/doodle_views.h"
#include "ui/kit/surfaces.h"

namespace pelorin::windows {
namespace {

using kit::Ink;

constexpr double kDiagramWidth = 140, kDiagramHeight = 88;
constexpr double kFigureWidth = 64, kFigureHeight = 40;
kit::SketchPanel::Look panelLook() { return {10, Ink::card(), Ink::soft(), 1.4, 0, 61}; }

// One screen figure: the doodle over its label, framed 64 × 40.
void paintFigure(QPainter& painter, const QRectF& frame, bool tv) {
  const QColor color = (tv ? Ink::accent() : Ink::soft()).resolved();
  const QFont font = kit::kitFont(9.46, QFont::Medium, true);
  const double label = QFontMetricsF(font).height();
  const double icon = 26, spacing = 1;
  // Icon, gap and label are centred as one block: with a label 11 high they take 38 of the 40, so
  // the block starts 1 below the frame's top.
  const double top = frame.top() + (frame.height() - icon - spacing - label) / 2;
  kit::DoodleIcon::paint(painter, QRectF(frame.left(), top, frame.width(), icon), tv ? kit::Doodle::tv
                                                                                     : kit::Doodle::laptop,
                         icon, color, 1.9, 1, 0);
  painter.setPen(color);
  painter.setFont(font);
  painter.drawText(QRectF(frame.left(), top + icon + spacing, frame.width(), label), Qt::AlignCenter,
                   tv ? QStringLiteral("TV") : QString::fromStdString(L("Mac")));
}

}  // namespace

class DisplayPlacementPreview::Diagram final : public QWidget {
 public:
  explicit Diagram(const DisplayPlacementPreview& owner, QWidget* parent) : QWidget(parent), owner_(owner) {
    setFixedSize(static_cast<int>(kDiagramWidth), static_cast<int>(kDiagramHeight));
    // A picture of what the words beside it say.
    kit::markDecorative(this);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Figures placed = figures(owner_.position());
    paintFigure(painter, placed.tv, true);
    paintFigure(painter, placed.mac, false);
  }

 private:
  // The owner is also the Qt parent, so it is there for as long as the diagram can paint.
  const DisplayPlacementPreview& owner_;
};

DisplayPlacementPreview::DisplayPlacementPreview(DisplayPosition position, QWidget* parent)
    : QWidget(parent), position_(position) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 5, 12, 5);
  row->setSpacing(12);
  diagram_ = new Diagram(*this, this);
  row->addWidget(diagram_, 0, Qt::AlignVCenter);
  hint_ = (new InkLabel(QString(), text_style::caption(), Ink::soft(), this))->wrapping();
  hint_->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  row->addWidget(hint_, 1);
  // Fills the hint and the accessible name; it comes last because setPosition() uses both hint_
  // and diagram_.
  setPosition(position);
}

void DisplayPlacementPreview::setPosition(DisplayPosition position) {
  position_ = position;
  hint_->setText(qs(display_position::movementHint(position)));
  setAccessibleName(accessibleLabel(position));
  update();
  diagram_->update();
}

DisplayPlacementPreview::Figures DisplayPlacementPreview::figures(DisplayPosition position) {
  const bool row = position == DisplayPosition::left || position == DisplayPosition::right;
  const double gap = row ? 8 : 4;
  // Side by side the pair is 136 × 40 and starts at (2, 24); stacked it is 64 × 84 and starts at
  // (38, 2), so either way a margin of 2 is left in the tight direction.
  const double width = row ? 2 * kFigureWidth + gap : kFigureWidth;
  const double height = row ? kFigureHeight : 2 * kFigureHeight + gap;
  const QPointF origin((kDiagramWidth - width) / 2, (kDiagramHeight - height) / 2);
  const QRectF first(origin, QSizeF(kFigureWidth, kFigureHeight));
  const QRectF second = first.translated(row ? kFigureWidth + gap : 0, row ? 0 : kFigureHeight + gap);
  // first is the left or the upper frame, so the TV takes it for left and above, and the Mac takes
  // it otherwise.
  const bool tvFirst = position == DisplayPosition::left || position == DisplayPosition::above;
  return tvFirst ? Figures{first, second} : Figures{second, first};
}

QString DisplayPlacementPreview::accessibleLabel(DisplayPosition position) {
  return qs(L("TV ", display_position::relation(position), ". ", display_position::movementHint(position)));
}

void DisplayPlacementPreview::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  kit::SketchPanel::paint(painter, QRectF(rect()).adjusted(1, 1, -1, -1), panelLook());
}

}  // namespace pelorin::windows
