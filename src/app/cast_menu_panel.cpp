/*
 * Builds the tray panel's widgets once and then updates them in place from a MenuSnapshot whenever
 * the model's refresh fires or the panel shows. The header, the action area and the footer stay
 * put while the sections between them sit in a scroll area. Height is the delicate part: a change
 * inside the content is settled by PanelScroll::catchUp(), which reports it to fit(), and that
 * resizes the window to its content, capped by the available area, and moves it up if its bottom
 * would pass the edge. Presses go to the PanelActions callbacks or start a model task on the main
 * queue.
 */
#include "app/cast_menu_panel.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <vector>

#include "app/product_name.h"
#include "app/qt_text.h"
#include "base/localized.h"
#include "base/task.h"
#include "model/cast_model.h"
#include "ui/kit/appearance.h"
#include "ui/kit/doodle_views.h"

namespace pelorin::app {
namespace {

using kit::Ink;
using kit::InkColor;

// The look shared by the panel's raised cards; only the lift and the seed vary.
kit::SketchPanel::Look card(double lift, std::int64_t seed) {
  return {10, Ink::card(), Ink::line(), 2, lift, seed};
}

}  // namespace

// ---- ClampedLabel ----

ClampedLabel::ClampedLabel(int maxLines, QWidget* parent) : QLabel(parent), maxLines_(maxLines) {
  // Messages are shown literally, even if they contain something that looks like markup.
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  // Kept at the top so that a text taller than the clamp shows its first lines and loses its last
  // ones.
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  // setSizePolicy() replaces the whole policy, including the height-for-width flag that word wrap
  // had set. Without this line layouts would not ask heightForWidth().
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

int ClampedLabel::clamp(int height) const {
  // With a line spacing of 14.4 and three lines the limit is 43.2, rounded up to 44: a text 72
  // high is cut to 44, one 15 high stays at 15. Rounding down would shave the last line.
  const int limit = static_cast<int>(std::ceil(QFontMetricsF(font()).lineSpacing() * maxLines_));
  return std::min(height, limit);
}

int ClampedLabel::heightForWidth(int width) const { return clamp(QLabel::heightForWidth(width)); }

QSize ClampedLabel::sizeHint() const {
  QSize size = QLabel::sizeHint();
  size.setHeight(clamp(size.height()));
  return size;
}

// Clamped like sizeHint(): under the Minimum policy a layout takes the larger of the two as its
// floor, so one unclamped hint would undo the limit.
QSize ClampedLabel::minimumSizeHint() const {
  QSize size = QLabel::minimumSizeHint();
  size.setHeight(clamp(size.height()));
  return size;
}

// ---- TextButton ----

TextButton::TextButton(const QString& text, Look look, QWidget* parent) : QAbstractButton(parent), look_(look) {
  setText(text);
  setFont(kit::kitFont(look_.fontPixels, QFont::Normal));
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize TextButton::sizeHint() const {
  const QFontMetricsF fm(font());
  double width = fm.horizontalAdvance(text());
  double height = fm.height();
  if (look_.doodle) {
    width += look_.doodleSize + (text().isEmpty() ? 0 : look_.gap);
    height = std::max(height, look_.doodleSize);
  }
  // The extra 2 leaves a pixel on each side, which is why painting starts at x = 1. For example, a
  // text 60.3 wide with a doodle of 12 and a gap of 5 needs 77.3, so the button is 78 + 2 = 80
  // wide.
  return {static_cast<int>(std::ceil(width)) + 2, static_cast<int>(std::ceil(height)) + 2};
}

void TextButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Disabled wins over pressed: a disabled button is drawn at 0.45 whatever its down state.
  painter.setOpacity(isEnabled() ? (isDown() ? 0.6 : 1) : 0.45);
  const QColor color = look_.color.resolved();
  double x = 1;
  if (look_.doodle) {
    const QRectF frame(x, (height() - look_.doodleSize) / 2, look_.doodleSize, look_.doodleSize);
    kit::DoodleIcon::paint(painter, frame, *look_.doodle, look_.doodleSize, color, look_.doodleWeight, 1, 0);
    x += look_.doodleSize + look_.gap;
  }
  QFont drawn = font();
  // Underlines a copy of the font. Changing the widget's own font on hover would invalidate its
  // size and stir the layout.
  drawn.setUnderline(look_.underlineOnHover && hovering_);
  painter.setFont(drawn);
  painter.setPen(color);
  painter.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   text());
}

void TextButton::enterEvent(QEnterEvent* event) {
  QAbstractButton::enterEvent(event);
  hovering_ = true;
  update();
}

void TextButton::leaveEvent(QEvent* event) {
  QAbstractButton::leaveEvent(event);
  hovering_ = false;
  update();
}

// ---- PanelScroll ----

PanelScroll::PanelScroll(QWidget* content, int width, std::function<void()> heightChanged, QWidget* parent)
    : QScrollArea(parent), width_(width), heightChanged_(std::move(heightChanged)) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Lets the scroll area size the content to the viewport; otherwise the content would keep its
  // own width.
  setWidgetResizable(true);
  // The panel's dot paper shows through.
  viewport()->setAutoFillBackground(false);
  // Never squeezed below its own height: what does not fit scrolls.
  content->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  // The scroll area takes ownership of the content here, and widget() returns it from now on.
  setWidget(content);
  content->setAutoFillBackground(false);  // setWidget() turns it on
  content->installEventFilter(this);
}

// Asks for the content's full height at the fixed width, so the area scrolls only when the panel
// is given less than that.
QSize PanelScroll::sizeHint() const {
  QWidget* content = widget();
  return {width_, content->hasHeightForWidth() ? content->heightForWidth(width_) : content->sizeHint().height()};
}

// Zero lets this area give up height when the screen is too low. A larger minimum could hold the
// window above the height that fittingSize() allows.
QSize PanelScroll::minimumSizeHint() const { return {0, 0}; }

bool PanelScroll::catchUp() {
  // Layouts hand a change up one posted event at a time: the deepest first,
  // so the content's height is the laid-out one.
  const QList<QWidget*> found = widget()->findChildren<QWidget*>();
  // A widget may go while the events run.
  const std::vector<QPointer<QWidget>> inside(found.rbegin(), found.rend());
  // findChildren() lists a parent before its children, so the reversed list settles children
  // first. For a content holding B, which holds C, the order is C, then B, then the content itself
  // below, which findChildren() does not include.
  for (const QPointer<QWidget>& each : inside) {
    if (each) QCoreApplication::sendPostedEvents(each, QEvent::LayoutRequest);
  }
  // The event filter sees this request too and calls catchUp() again from within. The inner call
  // may already record the new height, in which case the outer one finds nothing changed and
  // returns false.
  QCoreApplication::sendPostedEvents(widget(), QEvent::LayoutRequest);
  const int height = sizeHint().height();
  // `reported_` is the last height announced. Comparing with it keeps repeated layout requests of
  // the same height from resizing the panel over and over.
  if (height == reported_) return false;
  reported_ = height;
  updateGeometry();
  return true;
}

bool PanelScroll::eventFilter(QObject* watched, QEvent* event) {
  // The content grew or shrank (a section folding, rows shown with the
  // panel): the panel measures again.
  const QEvent::Type type = event->type();
  if (watched == widget() && (type == QEvent::LayoutRequest || type == QEvent::Show || type == QEvent::Resize)) {
    // catchUp() stands first so that it runs even without a callback. The callback resizes the
    // panel, which can resize the content and come back here; an unchanged height ends that round.
    if (catchUp() && heightChanged_) heightChanged_();
  }
  return QScrollArea::eventFilter(watched, event);
}

// ---- CastMenuPanel ----

CastMenuPanel::CastMenuPanel(ModelRefresh& refresh, base::MainQueue& queue, PanelActions actions,
                             PanelSettings settings, QWidget* parent)
    : kit::GridPaper(18, parent), refresh_(refresh), queue_(queue), actions_(std::move(actions)), panelSettings_(settings) {
  setWindowTitle(kProductName);
  // The width is fixed, so all the fitting below concerns the height only.
  setFixedWidth(kWidth);
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  column_->setSpacing(kSpacing);
  column_->addWidget(makeHeader());
  auto* middle = new QWidget;
  auto* middleColumn = new QVBoxLayout(middle);
  middleColumn->setContentsMargins(0, 0, 0, 0);
  middleColumn->setSpacing(kSpacing);
  middleColumn->addWidget(makeStatusPicture());
  sections_ = new QVBoxLayout;
  sections_->setSpacing(kSpacing);
  CastModel& model = refresh_.model();
  destination_ = new DestinationCard(model);
  sections_->addWidget(destination_);
  source_ = new SourceSection(model, panelSettings_.store, panelSettings_.arrangeByDefault);
  sections_->addWidget(source_);
  // The callback is checked at the press, not here: without openMain the card is still shown and
  // its press does nothing.
  picture_ = new PictureCard(model, [this] {
    if (actions_.openMain) actions_.openMain();
  });
  sections_->addWidget(picture_);
  // The switch holds a reference to the model, so the model must outlive the panel. It writes to
  // the model directly; the displayed state is set in refresh().
  reconnect_ = new SwitchRow(qs(L("Reconnexion auto")), qs(L("Après une coupure, jusqu’à ton arrêt.")),
                             qs(L("Reconnexion automatique")), [&model](bool on) { model.setAutoReconnect(on); });
  sections_->addWidget(reconnect_);
  airPlaySound_ = new SwitchRow(qs(L("Son sur la télé")), qs(L("Sinon, il reste sur le Mac.")),
                                qs(L("Son sur la télé")), [&model](bool on) { model.setAudioOnTV(on); });
  sections_->addWidget(airPlaySound_);
  middleColumn->addLayout(sections_);
  scroll_ = new PanelScroll(middle, kWidth - 2 * kPadding, [this] { fit(); });
  column_->addWidget(scroll_);

  auto* action = new QVBoxLayout;
  action->setSpacing(10);
  airPlayCard_ = new windows::AirPlayWaitingCard(
      model, true, panelSettings_.opener ? *panelSettings_.opener : windows::desktopUrlOpener());
  action->addWidget(airPlayCard_);
  airPlayBanner_ = new windows::AirPlayStillConnectedBanner(true);
  action->addWidget(airPlayBanner_);
  action->addWidget(makeErrorRow());
  action->addWidget(makeReasonRow());
  summary_ = inkedLabel({}, kit::kitFont(10, QFont::Normal), Ink::soft());
  summary_->setAlignment(Qt::AlignCenter);
  action->addWidget(summary_);
  // Stays empty until the first refresh puts the button in it, as does the place for the hero
  // picture.
  primaryPlace_ = new QVBoxLayout;
  action->addLayout(primaryPlace_);
  column_->addLayout(action);
  column_->addWidget(makeFooter());

  // Subscribed only once every widget that refresh() touches has been made. The direct call that
  // follows fills in the empty labels and creates the hero and the main button.
  subscription_ = refresh_.subscribe([this] { this->refresh(); });
  this->refresh();
}

// The subscription's callback holds `this` and would otherwise be called on a destroyed panel.
CastMenuPanel::~CastMenuPanel() { refresh_.unsubscribe(subscription_); }

QWidget* CastMenuPanel::makeHeader() {
  auto* header = new QWidget;
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);

  auto* emblem = new kit::SketchPanel(card(2.5, 3));
  emblem->setFixedSize(38, 38);
  auto* emblemLayout = new QHBoxLayout(emblem);
  emblemLayout->setContentsMargins(0, 0, 0, 0);
  emblemLayout->addWidget(new kit::DoodleIcon(kit::Doodle::extend, 24, Ink::accent(), 2.2), 0, Qt::AlignCenter);
  row->addWidget(emblem, 0, Qt::AlignVCenter);

  auto* names = new QVBoxLayout;
  names->setSpacing(1);
  names->addWidget(inkedLabel(kProductName, kit::kitFont(17, QFont::DemiBold), Ink::line()));
  status_ = inkedLabel({}, kit::kitFont(10.32, QFont::Medium, true), Ink::soft());
  names->addWidget(status_);
  row->addLayout(names);
  row->addStretch(1);

  open_ = new kit::SketchButton({}, kit::SketchButton::Kind::quiet);
  open_->setDoodle(kit::Doodle::openWindow);
  const QString openText = qs(L("Ouvrir ", std::string(kProductName)));
  // Qt reads a tooltip as rich text when it looks like markup, so it is escaped. The accessible
  // name is plain text and takes the string as it is.
  open_->setToolTip(openText.toHtmlEscaped());
  open_->setAccessibleName(openText);
  connect(open_, &QAbstractButton::clicked, this, [this] {
    if (actions_.openMain) actions_.openMain();
  });
  row->addWidget(open_, 0, Qt::AlignVCenter);
  return header;
}

QWidget* CastMenuPanel::makeStatusPicture() {
  auto* panel = new kit::SketchPanel(card(4, 43));
  heroPlace_ = new QVBoxLayout(panel);
  heroPlace_->setContentsMargins(10, 8, 10, 8);
  return panel;
}

QWidget* CastMenuPanel::makeErrorRow() {
  errorRow_ = new kit::SketchPanel({10, Ink::alert(), Ink::line(), 1.6, 0, 53});
  auto* row = new QHBoxLayout(errorRow_);
  row->setContentsMargins(10, 10, 10, 10);
  row->setSpacing(8);
  row->addWidget(new kit::DoodleIcon(kit::Doodle::warning, 18, Ink::signal(), 2), 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  // Three lines at most, so a long error cannot take over the panel; the link under it opens the
  // main window.
  errorText_ = ink(new ClampedLabel(3), Ink::line());
  errorText_->setFont(kit::kitFont(11, QFont::Normal));
  texts->addWidget(errorText_);
  detailsLink_ = new TextButton(qs(L("Ouvrir pour voir les détails")), {.color = Ink::accent(), .underlineOnHover = true});
  connect(detailsLink_, &QAbstractButton::clicked, this, [this] {
    if (actions_.openMain) actions_.openMain();
  });
  texts->addWidget(detailsLink_, 0, Qt::AlignLeft);
  row->addLayout(texts, 1);
  // Hidden until refresh() finds an error to show, so the empty row takes no space.
  errorRow_->hide();
  return errorRow_;
}

QWidget* CastMenuPanel::makeReasonRow() {
  reasonRow_ = new QWidget;
  auto* row = new QHBoxLayout(reasonRow_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  reasonIcon_ = new kit::DoodleIcon(kit::Doodle::warning, 18, Ink::accent(), 2);
  row->addWidget(reasonIcon_, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  reasonText_ = inkedLabel({}, kit::kitFont(11, QFont::Normal), Ink::soft());
  // Wrapped but not clamped, unlike the error text: the reason is shown in full.
  reasonText_->setWordWrap(true);
  texts->addWidget(reasonText_);
  permissionLink_ = new TextButton(qs(L("Autoriser dans l’app…")), {.color = Ink::accent(), .underlineOnHover = true});
  connect(permissionLink_, &QAbstractButton::clicked, this, [this] {
    if (actions_.openMain) actions_.openMain();
  });
  texts->addWidget(permissionLink_, 0, Qt::AlignLeft);
  row->addLayout(texts, 1);
  reasonRow_->hide();
  return reasonRow_;
}

QWidget* CastMenuPanel::makeFooter() {
  auto* footer = new QWidget;
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(0, 0, 0, 0);
  const TextButton::Look plain{.color = Ink::soft()};
  TextButton::Look withSliders = plain;
  withSliders.doodle = kit::Doodle::sliders;
  settings_ = new TextButton(qs(L("Réglages et détails")), withSliders);
  connect(settings_, &QAbstractButton::clicked, this, [this] {
    if (actions_.openMain) actions_.openMain();
  });
  row->addWidget(settings_);
  row->addStretch(1);
  // Without the callback neither the link nor the dot that separates it from the quit is made.
  if (actions_.openContact) {
    contact_ = new TextButton(qs(L("Écrire au fondateur")), plain);
    connect(contact_, &QAbstractButton::clicked, this, [this] { actions_.openContact(); });
    row->addWidget(contact_);
    row->addWidget(inkedLabel("·", kit::kitFont(11, QFont::Normal), Ink::soft()));
  }
  quit_ = new TextButton(qs(L("Quitter")), plain);
  connect(quit_, &QAbstractButton::clicked, this, [this] {
    if (actions_.quit) actions_.quit();
  });
  row->addWidget(quit_);
  return footer;
}

void CastMenuPanel::refresh() {
  // One snapshot feeds the status, the sections, the notices and the main button, so they agree
  // with each other within a refresh. The two AirPlay widgets read the model itself.
  const MenuSnapshot s = MenuSnapshot::of(refresh_.model());
  status_->setText(qs(menu::status(s)));
  updateHero(s);
  destination_->refresh(s);
  source_->refresh(s);
  // An AirPlay TV has the sound row in place of the picture card and reconnection.
  picture_->setVisible(!s.selectedIsAirPlay);
  reconnect_->setVisible(!s.selectedIsAirPlay);
  airPlaySound_->setVisible(s.selectedIsAirPlay);
  picture_->refresh(s);
  reconnect_->refresh(s.autoReconnect, true);
  airPlaySound_->refresh(s.audioOnTV, !s.stopping);

  CastModel& model = refresh_.model();
  airPlayCard_->setVisible(windows::AirPlayWaitingCard::shown(model));
  airPlayCard_->sync();
  airPlayBanner_->setVisible(windows::AirPlayStillConnectedBanner::shown(model));
  // The notice is a single value, so the error and the reason are not shown together. Each
  // optional text is read only under its own notice, which relies on noticeRow() naming a row only
  // when its text is set.
  const menu::NoticeRow notice = menu::noticeRow(s);
  errorRow_->setVisible(notice == menu::NoticeRow::error);
  if (notice == menu::NoticeRow::error) errorText_->setText(qs(*s.error));
  reasonRow_->setVisible(notice == menu::NoticeRow::reason);
  if (notice == menu::NoticeRow::reason) {
    reasonText_->setText(qs(*s.startUnavailableReason));
    const bool offer = menu::reasonOffersPermission(s);
    reasonIcon_->setKind(offer ? kit::Doodle::lock : kit::Doodle::warning);
    permissionLink_->setVisible(offer);
  }
  const auto summary = menu::summaryLine(s);
  summary_->setVisible(summary.has_value());
  if (summary) summary_->setText(qs(*summary));
  updatePrimary(s);
  // Comes last, because the rows shown or hidden and the texts set above decide the height.
  fit();
}

void CastMenuPanel::updateHero(const MenuSnapshot& s) {
  const QString tvName = qs(menu::heroTvName(s)), detail = qs(menu::status(s)),
                source = qs(menu::sourceName(s.mode));
  const kit::CastStage stage = menu::heroStage(s);
  // One picture for the panel's life: its texts and stage change in place,
  // so a change of stage plays (the failure shake included).
  if (!hero_) {
    hero_ = new kit::CastHero(stage, tvName, detail, source, true);
    heroPlace_->addWidget(hero_);
    return;
  }
  hero_->setTexts(tvName, detail, source);
  hero_->setStage(stage);
}

// Creates the button at the first call and afterwards changes only its kind, doodle, title and
// enabled state, so the click connection is made once. While a session is busy the button is the
// secondary stop; otherwise it is the primary play.
void CastMenuPanel::updatePrimary(const MenuSnapshot& s) {
  const auto kind = s.busy ? kit::SketchButton::Kind::secondary : kit::SketchButton::Kind::primary;
  if (!primary_) {
    primary_ = new kit::SketchButton({}, kind, true);
    primary_->setObjectName("primary");
    primary_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(primary_, &QAbstractButton::clicked, this, [this] { pressPrimary(); });
    primaryPlace_->addWidget(primary_);
  }
  primary_->setKind(kind);
  primary_->setDoodle(s.busy ? kit::Doodle::stop : kit::Doodle::play);
  primary_->setText(qs(menu::primaryTitle(s)));
  primary_->setEnabled(!menu::primaryDisabled(s));
}

void CastMenuPanel::pressPrimary() {
  CastModel& model = refresh_.model();
  // Chosen anew at each press; the task runs on without us.
  base::Task<> task = model.busy() ? model.stop() : model.startSelected();
  // The returned handle is dropped, so the panel has no means to cancel the task or wait for it.
  // What the task does shows up through the model's next refresh.
  base::spawn(queue_, std::move(task));
}

// Measures the height the panel wants now, without waiting for posted layout events. The result of
// catchUp() is ignored here because the height is computed anew in any case.
QSize CastMenuPanel::fittingSize() const {
  // Hidden widgets are measured as shown ones only once polished.
  ensurePolished();
  // The content's layouts pass a change on only on later turns: measured now.
  scroll_->catchUp();
  QLayout* layout = this->layout();
  // Redoes the layout if it was invalidated, so the height read next is not a cached one.
  layout->activate();
  int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(kWidth) : layout->totalSizeHint().height();
  // An area not yet set is an invalid rectangle and imposes no limit. With 700 available, a panel
  // that wants 900 gets 700, and the scroll area absorbs the missing 200.
  if (available_.isValid()) height = std::min(height, available_.height());
  return {kWidth, height};
}

void CastMenuPanel::setAvailableArea(const QRect& area) {
  available_ = area;
  fit();
}

void CastMenuPanel::fit() {
  // Inside another widget the parent's layout decides size and place, so the panel leaves both
  // alone.
  if (!isWindow()) return;
  resize(fittingSize());
  keepInside();
}

void CastMenuPanel::keepInside() {
  // Grown while open, or placed lower by a late report of an earlier
  // geometry (the panel grows just after it is mapped, and an X server
  // behind a compositor may still report where it was): it moves up rather
  // than past the screen's edge.
  if (available_.isValid() && isVisible() && geometry().bottom() > available_.bottom()) {
    // QRect::bottom() is top + height - 1, hence the + 1. With an area from 0 to 799, a panel 300
    // high at y = 600 ends at 899 and moves to 799 + 1 - 300 = 500. One 900 high would get -100,
    // and the maximum holds it at the area's top.
    move(x(), std::max(available_.top(), available_.bottom() + 1 - height()));
  }
}

// The base class handles the event first and its answer is returned unchanged; the fitting is only
// added after it.
bool CastMenuPanel::event(QEvent* event) {
  const bool handled = kit::GridPaper::event(event);
  switch (event->type()) {
    // A section grew or shrank on its own (the arrangement folding): fit again.
    case QEvent::LayoutRequest:
      fit();
      break;
    // Moving the panel brings a Move event back here, but by then the target is the place it
    // already has, so this settles.
    case QEvent::Move:
    case QEvent::Resize:
      keepInside();
      break;
    default:
      break;
  }
  return handled;
}

void CastMenuPanel::showEvent(QShowEvent* event) {
  kit::GridPaper::showEvent(event);
  refresh();
  // Decided from a snapshot taken now, after the panel itself has been brought up to date, so the
  // current state is on view before the sources are read again.
  if (menu::refreshesOnShow(MenuSnapshot::of(refresh_.model()), panelSettings_.smokeTest)) refresh_.model().refreshSources();
}

}  // namespace pelorin::app
