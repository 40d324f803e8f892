#include "app/tray_icon.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScreen>
#include <algorithm>

#include "base/log.h"
#include "model/cast_model.h"
#include "ui/kit/appearance.h"
#include "ui/kit/doodle_views.h"
#include "ui/kit/ink.h"

namespace pelorin::app {
namespace {

// An outside click on the icon closes the panel this soon before the
// icon's own activation arrives.
constexpr qint64 kReopenGuardMs = 300;
constexpr int kGap = 6;

// The tray's panel may be light or dark whatever the app's appearance: the
// symbol is dark ink inside a light outline, readable on either.
const QColor kTrayInk = QColor(0x1C, 0x1F, 0x2C);
const QColor kTrayOutline = QColor(0xF6, 0xF1, 0xE6);

QPixmap symbol(menu::TrayLook look, int side) {
  QPixmap pixmap(side, side);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const double weight = std::max(1.5, side * 0.09);
  const double outline = weight + std::max(2.0, side * 0.08);
  // Drawn a little inside the square so the outline is not cut.
  const double inset = (outline - weight) / 2;
  const auto doodle = [&](kit::Doodle kind, const QRectF& frame) {
    const QRectF inner = frame.adjusted(inset, inset, -inset, -inset);
    kit::DoodleIcon::paint(painter, inner, kind, inner.width(), kTrayOutline, outline, 1, 0);
    kit::DoodleIcon::paint(painter, inner, kind, inner.width(), kTrayInk, weight, 1, 0);
  };
  const QRectF whole(0, 0, side, side);
  switch (look) {
    case menu::TrayLook::idle:
      doodle(kit::Doodle::tv, whole);
      break;
    case menu::TrayLook::streaming:
      doodle(kit::Doodle::extend, whole);
      break;
    case menu::TrayLook::airPlayWaiting: {
      // The screen, and under it the mirroring triangle.
      const double screen = side * 0.78;
      doodle(kit::Doodle::tv, QRectF((side - screen) / 2, 0, screen, screen));
      QPainterPath triangle;
      triangle.moveTo(side * 0.5, side * 0.62);
      triangle.lineTo(side * 0.74, side * 0.95);
      triangle.lineTo(side * 0.26, side * 0.95);
      triangle.closeSubpath();
      painter.strokePath(triangle, QPen(kTrayOutline, outline - weight, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      painter.fillPath(triangle, kit::Ink::accent().light);
      break;
    }
  }
  return pixmap;
}

}  // namespace

std::unique_ptr<TrayIcon> TrayIcon::create(ModelRefresh& refresh, base::MainQueue& queue, PanelActions actions,
                                           PanelSettings settings, QMenu* menu) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    base::log("tray: the desktop shows no tray; the main window stays open and closing it quits");
    return nullptr;
  }
  return std::unique_ptr<TrayIcon>(new TrayIcon(refresh, queue, std::move(actions), settings, menu));
}

TrayIcon::TrayIcon(ModelRefresh& refresh, base::MainQueue& queue, PanelActions actions, PanelSettings settings,
                   QMenu* menu)
    : refresh_(refresh), queue_(queue), actions_(std::move(actions)), settings_(settings) {
  if (menu) icon_.setContextMenu(menu);
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) togglePanel();
  });
  connect(&kit::appearanceNotice(), &kit::AppearanceNotice::changed, this, [this] {
    lookSet_ = false;
    this->refresh();
  });
  subscription_ = refresh_.subscribe([this] { this->refresh(); });
  this->refresh();
  icon_.show();
}

TrayIcon::~TrayIcon() { refresh_.unsubscribe(subscription_); }

void TrayIcon::refresh() {
  const MenuSnapshot s = MenuSnapshot::of(refresh_.model());
  const menu::TrayLook look = menu::trayLook(s);
  if (!lookSet_ || look != look_) {
    icon_.setIcon(drawn(look));
    look_ = look;
    lookSet_ = true;
  }
  // Tray hosts may read the tooltip as markup; the phase may carry a TV's name.
  icon_.setToolTip(QString::fromStdString(menu::trayName(s)).toHtmlEscaped());
}

QIcon TrayIcon::drawn(menu::TrayLook look) {
  QIcon icon;
  for (int side : {16, 22, 24, 32, 48, 64}) icon.addPixmap(symbol(look, side));
  return icon;
}

CastMenuPanel* TrayIcon::openPanel() const { return panel_ && panel_->isVisible() ? panel_.get() : nullptr; }

void TrayIcon::togglePanel() {
  if (openPanel()) {
    panel_->hide();
    sinceHidden_.invalidate();  // closed by us, not by an outside click
    return;
  }
  if (sinceHidden_.isValid() && sinceHidden_.elapsed() < kReopenGuardMs) {
    sinceHidden_.invalidate();
    return;
  }
  openPanel(QCursor::pos());
}

void TrayIcon::openPanel(const QPoint& pointer) {
  if (!panel_) {
    // A window opened from the panel comes in front of it: the panel closes first.
    PanelActions actions = actions_;
    auto closingFirst = [this](const std::function<void()>& action) -> std::function<void()> {
      if (!action) return nullptr;
      return [this, action] {
        if (panel_) panel_->hide();
        action();
      };
    };
    actions.openMain = closingFirst(actions_.openMain);
    actions.openContact = closingFirst(actions_.openContact);
    panel_ = std::make_unique<CastMenuPanel>(refresh_, queue_, std::move(actions), settings_);
    panel_->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    panel_->installEventFilter(this);
  }
  panel_->refresh();
  const QRect geometry = icon_.geometry();
  const QPoint anchor = geometry.isValid() ? geometry.center() : pointer;
  QScreen* screen = QGuiApplication::screenAt(anchor);
  if (!screen) screen = QGuiApplication::primaryScreen();
  // No taller than the screen's free area: the rest of the content scrolls.
  if (screen) panel_->setAvailableArea(screen->availableGeometry());
  const QSize size = panel_->fittingSize();
  const QRect available = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), size);
  panel_->resize(size);
  panel_->move(panelPosition(geometry, pointer, available, size));
  panel_->show();
  panel_->raise();
  panel_->activateWindow();
}

QPoint TrayIcon::panelPosition(const QRect& iconGeometry, const QPoint& pointer, const QRect& available,
                               const QSize& panel) {
  QPoint at;
  if (iconGeometry.isValid()) {
    at.setX(iconGeometry.center().x() - panel.width() / 2);
    // Under the icon, unless the tray sits in the lower half of the screen.
    const bool below = iconGeometry.center().y() < available.center().y();
    at.setY(below ? iconGeometry.bottom() + 1 + kGap : iconGeometry.top() - kGap - panel.height());
  } else {
    at.setX(pointer.x() - panel.width() / 2);
    const bool below = pointer.y() < available.center().y();
    at.setY(below ? pointer.y() + kGap : pointer.y() - kGap - panel.height());
  }
  // Inside the available area (the panel is never taller than it).
  at.setX(std::clamp(at.x(), available.left(), std::max(available.left(), available.right() + 1 - panel.width())));
  at.setY(std::clamp(at.y(), available.top(), std::max(available.top(), available.bottom() + 1 - panel.height())));
  return at;
}

bool TrayIcon::eventFilter(QObject* watched, QEvent* event) {
  if (watched == panel_.get() && event->type() == QEvent::Hide) sinceHidden_.start();
  return QObject::eventFilter(watched, event);
}

}  // namespace pelorin::app
