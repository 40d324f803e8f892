/*
 * Hand-drawn controls: a button, a selectable tile, a numbered step title, a spinner and a live
 * stamp. In the button and the tile, pointer, press and enabled changes all lead to follow(),
 * which gives the hover, press and selection transitions their new targets and starts the ticker;
 * painting then reads the values of the moment. Size hints and painting use the same card insets
 * and metrics, so the two must change together. The spinner and the stamp have no such state and
 * derive each frame from a time or a seed.
 */
#include "ui/kit/controls.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEnterEvent>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

#include "base/localized.h"
#include "ui/kit/appearance.h"
#include "ui/kit/decorative.h"
#include "ui/kit/focus_mark.h"
#include "ui/kit/miter.h"
#include "ui/kit/trim.h"

namespace pelorin::kit {
namespace {

// In seconds.
constexpr double kHoverDuration = 0.15;
// Room below and right of a card for its lift outline and its press offset.
constexpr double kLiftRoom = 2;

constexpr char kHeadingProperty[] = "pelorin.heading";

class HeadingAccessible final : public QAccessibleWidget {
 public:
  explicit HeadingAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Heading) {}
};

QAccessibleInterface* headingFactory(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  // Qt asks this for any object that needs an accessible interface. Null lets it go on to its
  // other factories, so only widgets marked by markHeading() become headings.
  return widget && widget->property(kHeadingProperty).toBool() ? new HeadingAccessible(widget) : nullptr;
}

void markHeading(QWidget* widget) {
  // One factory serves all headings, so it is installed once, with the first of them.
  static std::once_flag installed;
  std::call_once(installed, [] { QAccessible::installFactory(headingFactory); });
  widget->setProperty(kHeadingProperty, true);
}

double logicalDpi() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  const double dpi = screen ? screen->logicalDotsPerInchY() : 0;
  // Without a screen, or with one that reports no resolution, 96 keeps kitFont from dividing by
  // zero.
  return dpi > 0 ? dpi : 96;
}

// The card's rectangle inside a widget: the stroke's outer half inside on
// every side, and room for the lift outline and the press at the bottom right.
QRectF cardRect(const QRect& widget, double lineWidth) {
  // For a line width of 2.2 the inset is 1.182 at the left and top and 3.182 at the right and
  // bottom, so a 40 × 30 widget holds a card of about 35.6 × 25.6.
  const double inset = lineWidth * 0.62 / 2 + 0.5;
  return QRectF(widget).adjusted(inset, inset, -inset - kLiftRoom, -inset - kLiftRoom);
}

// The sum of cardRect's insets along one axis, rounded up: 4.364 becomes 5 for a width of 2.2.
// Size hints add it to the content; if it fell behind cardRect, the card would come out too small
// for its label.
int cardRoom(double lineWidth) { return static_cast<int>(std::ceil(2 * (lineWidth * 0.62 / 2 + 0.5) + kLiftRoom)); }

}  // namespace

QFont kitFont(double pixels, QFont::Weight weight, bool monospaced) {
  QFont font = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QApplication::font();
  if (monospaced) font.setStyleHint(QFont::Monospace);
  // Turns pixels into points at the screen's logical resolution: 15 pixels at 96 dpi are 11.25
  // points.
  font.setPointSizeF(pixels * 72 / logicalDpi());
  font.setWeight(weight);
  return font;
}

// ---- SketchButton ----

SketchButton::SketchButton(const QString& text, Kind kind, bool large, QWidget* parent)
    : QAbstractButton(parent),
      kind_(kind),
      large_(large),
      ticker_([this] { return hover_.running() || press_.running(); }, [this] { update(); }) {
  setText(text);
  setAttribute(Qt::WA_Hover);
  trackKeyboardFocus();
  // Layout and painting measure the text with font(), so it has to match the metrics of the kind;
  // setKind sets it again for the same reason.
  setFont(kitFont(metrics(kind, large).fontPixels, metrics(kind, large).weight));
  connect(this, &QAbstractButton::pressed, this, [this] { follow(); });
  connect(this, &QAbstractButton::released, this, [this] { follow(); });
}

void SketchButton::setKind(Kind kind) {
  if (kind == kind_) return;
  kind_ = kind;
  setFont(kitFont(metrics(kind, large_).fontPixels, metrics(kind, large_).weight));
  updateGeometry();
  update();
}

void SketchButton::setDoodle(std::optional<Doodle> doodle) {
  doodle_ = doodle;
  updateGeometry();
  update();
}

SketchButton::Metrics SketchButton::metrics(Kind kind, bool large) {
  const bool quiet = kind == Kind::quiet;
  // The values go in field order, ending with the panel's look. Its lift is 0 here because it
  // depends on the state of one button; paintEvent fills it in from panelLift().
  return {large ? 15.0 : 13.0,
          large ? QFont::DemiBold : QFont::Medium,
          large ? 22.0 : 12.0,
          large ? 13.0 : 7.0,
          {large ? 11.0 : 9.0, kind == Kind::primary ? Ink::accent() : Ink::card(), quiet ? Ink::soft() : Ink::line(),
           quiet ? 1.6 : 2.2, 0, large ? 7 : 2}};
}

InkColor SketchButton::foreground(Kind kind) { return kind == Kind::primary ? Ink::onAccent() : Ink::line(); }

// Quiet and disabled buttons lie flat: they get neither the lift nor the press offset, whatever
// the transitions hold.
bool SketchButton::lifted() const { return kind_ != Kind::quiet && isEnabled(); }

double SketchButton::panelLift() const {
  if (!lifted()) return 0;
  // Settled values are 2.5 at rest, 3.5 under the pointer and 1.5 when pressed there. The press
  // also shifts the card by 1 through offset(), so it seems to sink towards its shadow.
  return 2.5 + hover_.value() - 2 * press_.value();
}

double SketchButton::offset() const { return lifted() ? press_.value() : 0; }

void SketchButton::follow() {
  const double hover = hovering_ ? 1 : 0;
  // Several events lead here, often with nothing new for one of the transitions. Animating again
  // to the same target would restart a running transition and make it last longer.
  if (hover != hover_.target()) hover_.animate(hover, kHoverDuration);
  const double pressed = isDown() && isEnabled() ? 1 : 0;
  if (pressed != press_.target()) press_.animate(pressed);
  // Harmless when nothing is moving: the ticker repaints once and stops.
  ticker_.kick();
  update();
}

void SketchButton::enterEvent(QEnterEvent* event) {
  QAbstractButton::enterEvent(event);
  hovering_ = true;
  follow();
}

void SketchButton::leaveEvent(QEvent* event) {
  QAbstractButton::leaveEvent(event);
  hovering_ = false;
  follow();
}

void SketchButton::changeEvent(QEvent* event) {
  QAbstractButton::changeEvent(event);
  // A button disabled while held down has to let go of its press, and its lift changes as well.
  if (event->type() == QEvent::EnabledChange) follow();
}

QSize SketchButton::sizeHint() const {
  const Metrics m = metrics(kind_, large_);
  const QFontMetricsF fm(font());
  double width = fm.horizontalAdvance(text());
  double height = fm.height();
  if (doodle_) {
    const double side = m.fontPixels * 1.2;
    // The gap of 6 is there only between a doodle and a text. A large button with a 60-wide text
    // and a doodle needs 60 + 18 + 6 = 84, plus 44 of padding and 5 of card room: 133. paintEvent
    // repeats the same side and gap.
    width += side + (text().isEmpty() ? 0 : 6);
    height = std::max(height, side);
  }
  const int room = cardRoom(m.panel.lineWidth);
  return {static_cast<int>(std::ceil(width + 2 * m.paddingX)) + room,
          static_cast<int>(std::ceil(height + 2 * m.paddingY)) + room};
}

void SketchButton::paintEvent(QPaintEvent*) {
  const Metrics m = metrics(kind_, large_);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(opacity());
  const double shift = offset();
  // Moves the painter before anything is drawn, so the card, label and focus ring shift together
  // when pressed.
  painter.translate(shift, shift);
  SketchPanel::Look look = m.panel;
  look.lift = panelLift();
  const QRectF card = cardRect(rect(), look.lineWidth);
  SketchPanel::paint(painter, card, look);

  // The label, centred: the doodle, then the text.
  const QColor color = foreground(kind_).resolved();
  const QFontMetricsF fm(font());
  const double side = m.fontPixels * 1.2;
  const double textWidth = fm.horizontalAdvance(text());
  const double gap = doodle_ && !text().isEmpty() ? 6 : 0;
  const double total = (doodle_ ? side : 0) + gap + textWidth;
  // Centres the doodle, gap and text as one group, on the card and not on the widget, whose right
  // and bottom edges keep extra room.
  double x = card.center().x() - total / 2;
  if (doodle_) {
    DoodleIcon::paint(painter, QRectF(x, card.center().y() - side / 2, side, side), *doodle_, side, color,
                      std::nullopt, 1, 0);
    x += side + gap;
  }
  painter.setPen(color);
  painter.setFont(font());
  // One spare pixel of width keeps rounding from cutting the last letter.
  painter.drawText(QRectF(x, card.top(), textWidth + 1, card.height()), Qt::AlignLeft | Qt::AlignVCenter, text());
  if (showsFocusMark(this)) paintFocusRing(painter, card, look.radius, kind_ == Kind::primary);
}

// ---- ChoiceTile ----

ChoiceTile::ChoiceTile(QWidget* content, bool selected, double radius, double padding, std::int64_t seed,
                       bool showsCheck, QWidget* parent)
    : QAbstractButton(parent),
      content_(content),
      selected_(selected),
      radius_(radius),
      padding_(padding),
      seed_(seed),
      fade_(new QGraphicsOpacityEffect(this)),
      selection_(0.28, 0.62, selected ? 1 : 0),
      ticker_([this] { return selection_.running() || press_.running() || hover_.running(); },
              [this] {
                // The content is a child widget and does not follow the painter's shift, so each
                // frame has to move it along with the card.
                place();
                update();
              }) {
  setAttribute(Qt::WA_Hover);
  trackKeyboardFocus();
  // Checked is how Qt's accessibility tells a selected option.
  setCheckable(true);
  setChecked(selected);
  content_->setParent(this);
  // The mark is a child of its own, created already drawn when the tile starts out selected.
  if (showsCheck) check_ = new DrawnDoodle(Doodle::check, 17, Ink::accent(), 2.6, selected, 0.32, this);
  // The effect fades the tile together with its child widgets, which the opacity of the tile's own
  // painter would not reach. It is switched on only while the opacity is below 1, since it makes
  // Qt render the tile through a buffer.
  fade_->setEnabled(false);
  setGraphicsEffect(fade_);
  connect(this, &QAbstractButton::pressed, this, [this] { follow(); });
  connect(this, &QAbstractButton::released, this, [this] { follow(); });
  place();
}

void ChoiceTile::setSelected(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  setChecked(selected);
  if (check_) check_->setDrawnVisible(selected);
  follow();
}

double ChoiceTile::panelLift() const {
  const double s = selection_.value();
  // Blends two cases by the selection's progress: a selected tile is lifted by 3 whether hovered
  // or not, an unselected one by 2 when hovered and 0 otherwise. A full press takes away at most
  // 2, leaving 1 on a selected tile and 0 on the others.
  const double lift = s * 3 + (1 - s) * 2 * hover_.value();
  return lift - press_.value() * std::min(2.0, lift);
}

double ChoiceTile::offset() const {
  const double s = selection_.value();
  const double lift = s * 3 + (1 - s) * 2 * hover_.value();
  // Half of the lift that the press takes away: 1 for a selected or hovered tile. A flat tile
  // pressed from the keyboard has no lift to lose and does not move.
  return press_.value() * std::min(2.0, lift) / 2;
}

void ChoiceTile::follow() {
  const double selection = selected_ ? 1 : 0;
  if (selection != selection_.target()) selection_.animate(selection);
  // Checked here because the lift formula, unlike the button's, does not look at the enabled
  // state.
  const double hover = hovering_ && isEnabled() ? 1 : 0;
  if (hover != hover_.target()) hover_.animate(hover, kHoverDuration);
  const double pressed = isDown() && isEnabled() ? 1 : 0;
  if (pressed != press_.target()) press_.animate(pressed);
  fade_->setOpacity(opacity());
  fade_->setEnabled(opacity() < 1);
  ticker_.kick();
  place();
  update();
}

void ChoiceTile::place() {
  // The line width must be the one paintEvent uses, or the content would be off from the card.
  // Selecting changes the inset from 0.965 to 1.306.
  const QRectF card = cardRect(rect(), selected_ ? 2.6 : 1.5);
  const double shift = offset();
  content_->setGeometry(QRectF(card.adjusted(padding_, padding_, -padding_, -padding_))
                            .translated(shift, shift)
                            .toRect());
  if (check_) {
    check_->move(static_cast<int>(std::round(card.right() - 8 - check_->width())),
                 static_cast<int>(std::round(card.top() + 8)));
    // The content may reach under the mark, so the mark is kept on top.
    check_->raise();
  }
}

QSize ChoiceTile::sizeHint() const {
  // Always counts the thicker line of a selected tile, so selecting does not change the size the
  // layout sees.
  const int room = cardRoom(2.6) + static_cast<int>(std::ceil(2 * padding_));
  const QSize content = content_->sizeHint().expandedTo(content_->minimumSizeHint());
  // The check mark sits in the top-trailing corner, beside short content.
  const int check = check_ ? 17 + 8 : 0;
  // A plain widget reports -1 × -1 when it has no hint; the lower bound of 0 keeps that from
  // eating into the room.
  return {std::max(content.width(), 0) + room + check, std::max(content.height(), 0) + room};
}

QSize ChoiceTile::minimumSizeHint() const {
  // Leaves out the check mark's 25 pixels, so a tile squeezed to its minimum lets the mark overlap
  // the content.
  const int room = cardRoom(2.6) + static_cast<int>(std::ceil(2 * padding_));
  const QSize content = content_->minimumSizeHint();
  return {std::max(content.width(), 0) + room, std::max(content.height(), 0) + room};
}

void ChoiceTile::resizeEvent(QResizeEvent* event) {
  QAbstractButton::resizeEvent(event);
  // The content is in no layout, so it has to be placed again by hand at every new size.
  place();
}

void ChoiceTile::enterEvent(QEnterEvent* event) {
  QAbstractButton::enterEvent(event);
  hovering_ = true;
  follow();
}

void ChoiceTile::leaveEvent(QEvent* event) {
  QAbstractButton::leaveEvent(event);
  hovering_ = false;
  follow();
}

void ChoiceTile::changeEvent(QEvent* event) {
  QAbstractButton::changeEvent(event);
  if (event->type() == QEvent::EnabledChange) follow();
}

void ChoiceTile::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const double shift = offset();
  // The same shift that place() gives the content, which keeps the two aligned during a press.
  painter.translate(shift, shift);
  const double width = selected_ ? 2.6 : 1.5;
  const QRectF card = cardRect(rect(), width);
  SketchPanel::paint(painter, card,
                     {radius_, Ink::card(), selected_ ? Ink::line() : Ink::soft(), width, panelLift(), seed_});
  if (showsFocusMark(this)) paintFocusRing(painter, card, radius_, false);
}

// ---- StepHeader ----

namespace {
constexpr double kBadgeWidth = 28, kBadgeHeight = 22, kStepSpacing = 9;
QFont badgeFont() { return kitFont(13 * 0.86, QFont::Medium, true); }
QFont stepTitleFont() { return kitFont(15, QFont::DemiBold); }
}  // namespace

StepHeader::StepHeader(int number, const QString& title, QWidget* parent)
    : QWidget(parent), number_(number), title_(title) {
  markHeading(this);
  // The text is painted and not held by a label, so assistive technology has only this name to
  // read, such as "03 Title".
  setAccessibleName(numberText(number) + " " + title);
}

QString StepHeader::numberText(int number) { return QString::asprintf("%02d", number); }

QSize StepHeader::sizeHint() const {
  const QFontMetricsF fm(stepTitleFont());
  // The extra pixel makes up for the 0.55 by which paintEvent moves the title, so it is not elided
  // at its natural width. The height allows 1 more than the badge for its frame.
  return {static_cast<int>(std::ceil(kBadgeWidth + kStepSpacing + fm.horizontalAdvance(title_))) + 1,
          static_cast<int>(std::ceil(std::max(kBadgeHeight + 1, fm.height())))};
}

void StepHeader::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor color = Ink::line().resolved();
  const double middle = height() / 2.0;
  // Starts half of the 1.1 stroke in from the edge, so the frame's left side is not cut off.
  const QRectF badge(0.55, middle - kBadgeHeight / 2, kBadgeWidth, kBadgeHeight);
  QPen frame(color, 1.1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
  frame.setMiterLimit(kMiterLimit);
  painter.setPen(frame);
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(SketchPanel::continuousRoundedRect(badge, 6));
  painter.setPen(color);
  painter.setFont(badgeFont());
  painter.drawText(badge, Qt::AlignCenter, numberText(number_));
  painter.setFont(stepTitleFont());
  const QRectF title(kBadgeWidth + kStepSpacing + 0.55, 0, width() - kBadgeWidth - kStepSpacing, height());
  painter.drawText(title, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(stepTitleFont()).elidedText(title_, Qt::ElideRight, title.width()));
}

// ---- ScribbleSpinner ----

namespace {
constexpr double kSpinPeriod = 1.2;
constexpr double kSpinTurn = 140;
}  // namespace

ScribbleSpinner::ScribbleSpinner(double size, InkColor color, QWidget* parent)
    : QWidget(parent), size_(size), color_(std::move(color)), timeline_(this) {
  // A size that is not finite or not positive gives an empty widget; converting NaN to int would
  // be undefined.
  const int side = std::isfinite(size) && size > 0 ? static_cast<int>(std::ceil(size)) : 0;
  setFixedSize(side, side);
  markDecorative(this);
}

ScribbleSpinner::Frame ScribbleSpinner::frameAt(double t) {
  if (!std::isfinite(t)) t = 0;
  double phase = std::fmod(t, kSpinPeriod);
  if (phase < 0) phase += kSpinPeriod;
  const double p = phase / kSpinPeriod;
  // Only the cycle modulo 4 matters: take it from the double.
  std::int64_t seed = static_cast<std::int64_t>(std::fmod(std::trunc(t / kSpinPeriod), 4.0));
  // std::fmod keeps the sign, so for a negative time cycle -1 becomes 3 and the seed stays within
  // 0 to 3.
  if (seed < 0) seed += 4;
  // The stroke grows from its start in the first half of the turn and is erased from its start in
  // the second. At t = 1.5 the phase is 0.3 and p is 0.25: seed 1, the stretch from 0 to 0.5,
  // turned by 35°. At p = 0.75 it is the stretch from 0.5 to 1 at 105°.
  return {seed, std::max(0.0, 2 * p - 1), std::min(1.0, 2 * p), kSpinTurn * p};
}

// The lower bound takes over below a size of about 13.3, where 12% would be thinner than 1.6.
double ScribbleSpinner::lineWidth(double size) { return std::max(1.6, size * 0.12); }

void ScribbleSpinner::paint(QPainter& painter, const QRectF& area, double size, const QColor& color,
                            double seconds) {
  if (!std::isfinite(size) || !(size > 0)) return;
  const Frame frame = frameAt(seconds);
  const QPointF centre = area.center();
  const QRectF square(centre.x() - size / 2, centre.y() - size / 2, size, size);
  const QPainterPath stroke =
      trimmedPath(DoodleShape{Doodle::loop, frame.seed}.path(square), frame.trimFrom, frame.trimTo);
  // At the very start of a cycle both trims are 0 and there is nothing to stroke.
  if (stroke.isEmpty()) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // Painters rotate about their origin, so the origin is moved to the centre for the turn and back
  // again, which leaves the path's coordinates valid.
  painter.translate(centre);
  painter.rotate(frame.degrees);
  painter.translate(-centre);
  QPen pen(color, lineWidth(size), Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
  pen.setMiterLimit(kMiterLimit);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(stroke);
  painter.restore();
}

void ScribbleSpinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint(painter, rect(), size_, color_.resolved(), timeline_.time());
}

// ---- ShakeEffect ----

double ShakeEffect::offset(double value) const { return travel * std::sin(value * std::numbers::pi * 6); }

// ---- LiveStamp ----

namespace {
constexpr double kStampDot = 7, kStampSpacing = 5, kStampPadX = 7, kStampPadY = 3;
constexpr double kStampTurn = -5;  // degrees
QFont stampFont() {
  QFont font = kitFont(11 * 0.86, QFont::Medium, true);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 1);
  return font;
}
}  // namespace

LiveStamp::LiveStamp(const QString& text, QWidget* parent)
    : QWidget(parent), text_(text), boil_(this, true, 9) {
  setAccessibleName(QString::fromStdString(L("En direct")));
  // The size is fixed here once, from the text's width and the tilt.
  setFixedSize(sizeHint());
}

QSizeF LiveStamp::contentSize() const {
  const QFontMetricsF fm(stampFont());
  const double width = kStampDot + kStampSpacing + fm.horizontalAdvance(shownText());
  const double height = std::max(kStampDot, fm.height());
  return {width + 2 * kStampPadX, height + 2 * kStampPadY};
}

QSize LiveStamp::sizeHint() const {
  const QSizeF content = contentSize();
  QTransform turn;
  turn.rotate(kStampTurn);
  // Takes the upright box around the tilted stamp. A content of 86 × 20 turned by 5° needs about
  // 87.4 × 27.4, which with the margin of 6 gives 94 × 34.
  const QRectF bounds = turn.mapRect(QRectF(QPointF(-content.width() / 2, -content.height() / 2), content));
  // The stroke and the wobble reach a little past the rectangle.
  return {static_cast<int>(std::ceil(bounds.width() + 6)), static_cast<int>(std::ceil(bounds.height() + 6))};
}

void LiveStamp::paintEvent(QPaintEvent*) {
  // Read once per frame, so the frame and the dot change shape together.
  const std::int64_t seed = boil_.seed();
  const QColor color = Ink::signal().resolved();
  const QSizeF content = contentSize();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // With the origin at the widget's centre, the stamp turns in place and its box is symmetric
  // about 0, as in sizeHint.
  painter.translate(QRectF(rect()).center());
  painter.rotate(kStampTurn);
  const QRectF box(QPointF(-content.width() / 2, -content.height() / 2), content);
  QPen pen(color, 1.6, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
  pen.setMiterLimit(kMiterLimit);
  painter.strokePath(SketchRect{6, 1.1, seed}.path(box), pen);
  const QRectF dot(box.left() + kStampPadX, -kStampDot / 2, kStampDot, kStampDot);
  painter.fillPath(DoodleShape{Doodle::loop, seed}.path(dot), color);
  painter.setPen(color);
  painter.setFont(stampFont());
  // The rectangle is 12 wider than the text, the spacing and the right padding together, so the
  // last letter is not cut.
  painter.drawText(QRectF(dot.right() + kStampSpacing, box.top(), box.right() - dot.right(), box.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

}  // namespace pelorin::kit
