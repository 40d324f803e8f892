/*
 * Lays out a status row and redraws it from each snapshot given to sync(). The constructor builds
 * the four marks and both buttons once; after that sync() shows, hides and relabels them, with the
 * decisions taken by the main_status functions. Clicks go out through the two callbacks in
 * actions_, either of which may be empty, and change nothing here until the next sync(). The rule
 * along the top is placed by hand in resizeEvent().
 */
#include "ui/windows/session_bar.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "base/localized.h"
#include "ui/kit/decorative.h"
#include "ui/kit/doodle.h"

namespace pelorin::windows {
namespace {

constexpr int kDetailLines = 3;

// The idle dot: an open loop, stroked.
class IdleDot : public QWidget {
 public:
  IdleDot() {
    setFixedSize(10, 10);
    kit::markDecorative(this);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(kit::Ink::soft().resolved(), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // The seed is fixed at 4, so the loop does not change between repaints, unlike the live dot's.
    painter.drawPath(kit::DoodleShape{kit::Doodle::loop, 4}.path(QRectF(rect())));
  }
};

}  // namespace

LinkButton::LinkButton(const QString& text, QWidget* parent) : QAbstractButton(parent) {
  setText(text);
  setFont(kit::kitFont(12, QFont::Normal));
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
}

QSize LinkButton::sizeHint() const {
  const QFontMetrics metrics(font());
  return {metrics.horizontalAdvance(text()) + 2, metrics.height()};
}

void LinkButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QFont face = font();
  // The underline goes on a copy of the font, so the widget's own font, which sizeHint() measures,
  // stays as set.
  face.setUnderline(underMouse() || hasFocus());
  painter.setFont(face);
  painter.setPen(kit::Ink::accent().resolved());
  painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, text());
}

LiveDot::LiveDot(QWidget* parent) : QWidget(parent), boil_(this, true, 0) {
  setFixedSize(11, 11);
  kit::markDecorative(this);
}

void LiveDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(kit::Ink::signal().resolved());
  painter.drawPath(kit::DoodleShape{kit::Doodle::loop, boil_.seed()}.path(QRectF(rect())));
}

SessionBar::SessionBar(Actions actions, QWidget* parent) : QWidget(parent), actions_(std::move(actions)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 12, 0, 0);
  auto* row = new QHBoxLayout;
  row->setSpacing(16);
  outer->addLayout(row);

  auto* column = new QVBoxLayout;
  column->setSpacing(4);
  auto* heading = new QHBoxLayout;
  heading->setSpacing(8);
  warning_ = new kit::DoodleIcon(kit::Doodle::warning, 16, kit::Ink::signal(), 2.0);
  spinner_ = new kit::ScribbleSpinner(15, kit::Ink::accent());
  liveDot_ = new LiveDot;
  idleDot_ = new IdleDot;
  // The marks share one place in the heading: a layout gives hidden widgets no room, and sync()
  // leaves just one unhidden.
  for (QWidget* mark : {static_cast<QWidget*>(warning_), static_cast<QWidget*>(spinner_),
                        static_cast<QWidget*>(liveDot_), idleDot_}) {
    heading->addWidget(mark, 0, Qt::AlignVCenter);
  }
  title_ = plainLabel({}, kit::kitFont(14, QFont::Medium), kit::Ink::line());
  heading->addWidget(title_, 1);
  column->addLayout(heading);

  detail_ = plainLabel({}, kit::kitFont(12, QFont::Normal), kit::Ink::soft());
  detail_->wrapping();
  // At most three lines of detail fit; sync() puts the same text in the tooltip, where it can be
  // read in full.
  detail_->setMaximumHeight(QFontMetrics(detail_->font()).lineSpacing() * kDetailLines);
  detail_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  column->addWidget(detail_);

  measurements_ = new LinkButton(QString::fromStdString(L("Voir les mesures")));
  column->addWidget(measurements_, 0, Qt::AlignLeft);
  connect(measurements_, &QAbstractButton::clicked, this, [this] {
    if (actions_.measurements) actions_.measurements();
  });
  // Joining the column to a row that already belongs to this widget gives the parentless widgets
  // above their parent.
  row->addLayout(column, 1);

  // One button of each kind; the one for the state shows.
  start_ = new kit::SketchButton({}, kit::SketchButton::Kind::primary, true);
  start_->setDoodle(kit::Doodle::play);
  stop_ = new kit::SketchButton({}, kit::SketchButton::Kind::secondary, true);
  stop_->setDoodle(kit::Doodle::stop);
  for (kit::SketchButton* button : {start_, stop_}) {
    button->setMinimumWidth(kButtonMinimumWidth);
    row->addWidget(button, 0, Qt::AlignVCenter);
    connect(button, &QAbstractButton::clicked, this, [this] {
      if (actions_.primary) actions_.primary();
    });
  }

  // Over the top edge, outside the layout.
  rule_ = new HandRuleView(kit::Ink::faint(), 1.6, this);
  // Gives the bar a consistent look before the first real snapshot; without it all the marks and
  // both buttons would show.
  sync(MainSnapshot{});
}

QWidget* SessionBar::markWidget(main_status::Mark mark) const {
  switch (mark) {
    case main_status::Mark::warning:
      return warning_;
    case main_status::Mark::spinner:
      return spinner_;
    case main_status::Mark::liveDot:
      return liveDot_;
    case main_status::Mark::idleDot:
      return idleDot_;
  }
  return nullptr;
}

// isHidden() tells only of an explicit hide, so the answer is right even while the window itself
// is not on screen.
kit::SketchButton* SessionBar::button() const { return stop_->isHidden() ? start_ : stop_; }

void SessionBar::sync(const MainSnapshot& s) {
  using namespace main_status;
  mark_ = statusMark(s);
  for (Mark each : {Mark::warning, Mark::spinner, Mark::liveDot, Mark::idleDot}) {
    markWidget(each)->setHidden(each != mark_);
  }
  title_->setText(QString::fromStdString(statusTitle(s)));
  detail_->setText(QString::fromStdString(statusDetail(s)));
  detail_->setInk(detailShowsError(s) ? kit::Ink::line() : kit::Ink::soft());
  detail_->setToolTip(plainTooltip(detail_->text()));
  measurements_->setHidden(!showsMeasures(s));

  const bool stops = primaryStops(s);
  start_->setHidden(stops);
  stop_->setHidden(!stops);
  // button() looks at stop_, so the two lines above have to run first. The hidden button keeps its
  // old text and enabled state until it is shown again.
  kit::SketchButton* shown = button();
  shown->setText(QString::fromStdString(primaryTitle(s)));
  shown->setEnabled(primaryEnabled(s));
}

void SessionBar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // No layout places the rule, so each resize stretches it to the new width and keeps it above its
  // siblings.
  rule_->setGeometry(0, 0, width(), static_cast<int>(HandRule::kHeight));
  rule_->raise();
}

}  // namespace pelorin::windows
