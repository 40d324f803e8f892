/*
 * Builds the shared pieces of the hand-drawn sheets: a fixed-width paper background whose content
 * goes into stack(), plain-text labels, link-like buttons and a header row. sheetHeader() makes
 * its two texts with plainLabel(); the other pieces do not depend on each other.
 */
#include "ui/windows/sheet_parts.h"

#include <QPainter>

#include "ui/kit/appearance.h"
#include "ui/kit/controls.h"
#include "ui/kit/doodle_views.h"
#include "ui/kit/surfaces.h"

namespace pelorin::windows {

using kit::Ink;

PaperSheet::PaperSheet(int spacing, QWidget* parent) : QWidget(parent) {
  setFixedWidth(kWidth);
  auto* outer = new QVBoxLayout(this);
  // Margins of 26 on both sides leave 488 of the 540 for the stack.
  outer->setContentsMargins(26, 26, 26, 26);
  stack_ = new QVBoxLayout;
  stack_->setSpacing(spacing);
  outer->addLayout(stack_);
  // Height given beyond what the content asks for stays below it.
  outer->addStretch(1);
}

void PaperSheet::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  kit::GridPaper::paint(painter, size(), 18, rect());
}

InkLabel* plainLabel(const QString& text, const QFont& font, const kit::InkColor& ink, QWidget* parent, bool wraps) {
  auto* label = new InkLabel(text, font, ink, parent);
  // Left to itself Qt guesses the format, and text that looks like markup would be rendered
  // instead of shown as typed.
  label->setTextFormat(Qt::PlainText);
  if (wraps) {
    // A wrapped label may be given more height than its lines take: they stay on top.
    label->wrapping();
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  }
  return label;
}

QPushButton* linkButton(const QString& text, double pixels, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setFont(kit::kitFont(pixels, QFont::Normal));
  // The style sheet holds the colour as a fixed name, so it is written again at each appearance
  // change. Having the button as context ends the connection when it is destroyed.
  const auto paint = [button] {
    button->setStyleSheet(QString("QPushButton { border: none; padding: 0; text-align: left; color: %1; }")
                              .arg(Ink::accent().resolved().name()));
  };
  paint();
  QObject::connect(&kit::appearanceNotice(), &kit::AppearanceNotice::changed, button, paint);
  return button;
}

// The layout comes back without a parent, so the caller has to add it to one.
QHBoxLayout* sheetHeader(QWidget* parent, const QString& title, const QString& detail, kit::Doodle doodle,
                         double size, double weight) {
  auto* header = new QHBoxLayout;
  header->setSpacing(14);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  texts->addWidget(plainLabel(title, kit::kitFont(21, QFont::DemiBold), Ink::line(), parent));
  texts->addWidget(plainLabel(detail, kit::kitFont(13, QFont::Normal), Ink::soft(), parent, true));
  header->addLayout(texts, 1);
  header->addWidget(new kit::DoodleIcon(doodle, size, Ink::accent(), weight, 1, false, parent), 0, Qt::AlignTop);
  return header;
}

}  // namespace pelorin::windows
