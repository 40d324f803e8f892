#pragma once
// The tray icon: a drawn symbol that tells at a glance whether we are
// casting, waiting for AirPlay mirroring or idle, named "Orvanta, " and the
// phase. A click opens or closes the panel; its context menu holds the menu
// commands. Desktops without a tray get none (logged once): the main window
// stays the way in.
#include <QElapsedTimer>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <memory>

#include "app/cast_menu_panel.h"
#include "app/cast_menu_values.h"
#include "app/model_refresh.h"

class QMenu;

namespace pelorin::app {

class TrayIcon final : public QObject {
 public:
  // Null when the desktop shows no tray. `menu` stays the caller's.
  static std::unique_ptr<TrayIcon> create(ModelRefresh& refresh, base::MainQueue& queue, PanelActions actions,
                                          PanelSettings settings, QMenu* menu);
  ~TrayIcon() override;

  bool visible() const { return icon_.isVisible(); }
  QSystemTrayIcon& icon() { return icon_; }
  menu::TrayLook look() const { return look_; }
  // The panel while it is open; null otherwise.
  CastMenuPanel* openPanel() const;
  void togglePanel();

  // The drawn symbol of each look, outlined to read on light and dark panels.
  static QIcon drawn(menu::TrayLook look);
  // Where the panel's top-left corner goes: under the icon (above it when the
  // tray sits at the bottom) when its geometry is known, else by the pointer;
  // always inside the screen's available area.
  static QPoint panelPosition(const QRect& iconGeometry, const QPoint& pointer, const QRect& available,
                              const QSize& panel);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  TrayIcon(ModelRefresh& refresh, base::MainQueue& queue, PanelActions actions, PanelSettings settings,
           QMenu* menu);
  void refresh();
  void openPanel(const QPoint& pointer);

  ModelRefresh& refresh_;
  base::MainQueue& queue_;
  PanelActions actions_;
  PanelSettings settings_;
  QSystemTrayIcon icon_;
  menu::TrayLook look_ = menu::TrayLook::idle;
  bool lookSet_ = false;
  ModelRefresh::SubscriptionId subscription_ = 0;
  std::unique_ptr<CastMenuPanel> panel_;
  // A click on the icon while the panel is open first closes the panel as
  // an outside click; that click must not open it again.
  QElapsedTimer sinceHidden_;
};

}  // namespace pelorin::app
