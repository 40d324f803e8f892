#pragma once
// The tray's panel: a compact remote control for the one model. A column on
// dot paper, 374 wide: the header, the status picture, the sections' places,
// the action column and the footer. On a screen too short for it, the
// picture and the sections scroll; the header, the action column and the
// footer stay in view. Everything shown is derived from the
// model at each refresh (once per loop turn after the model changed).
#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QRect>
#include <QScrollArea>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/cast_menu_sections.h"
#include "app/cast_menu_source.h"
#include "app/cast_menu_values.h"
#include "app/model_refresh.h"
#include "base/defaults.h"
#include "base/main_queue.h"
#include "ui/kit/cast_hero.h"
#include "ui/kit/controls.h"
#include "ui/kit/surfaces.h"
#include "ui/windows/airplay_views.h"

class QVBoxLayout;
class QHBoxLayout;

namespace pelorin::app {

struct PanelActions {
  std::function<void()> openMain;  // show, raise and activate "main"
  // Show, raise and activate "contact"; without one the footer has no link to it.
  std::function<void()> openContact;
  std::function<void()> quit;  // the orderly quit
};

struct PanelSettings {
  // Where the arrangement group keeps "panel.arrangementOpen".
  base::Defaults& store;
  // Its value while nothing is stored.
  bool arrangeByDefault = false;
  // A smoke run: showing the panel reads no sources.
  bool smokeTest = false;
  // Opens the display settings from the AirPlay card; none: the desktop's.
  windows::UrlOpener* opener = nullptr;
};

// A label of plain text that wraps and shows at most `maxLines` lines.
class ClampedLabel : public QLabel {
 public:
  ClampedLabel(int maxLines, QWidget* parent = nullptr);
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 private:
  int clamp(int height) const;
  int maxLines_;
};

// A borderless button of text, optionally after a doodle: the panel's links
// and the footer's buttons. Its text is drawn as it stands (no markup, no
// mnemonic).
class TextButton : public QAbstractButton {
 public:
  struct Look {
    kit::InkColor color;
    double fontPixels = 11;
    bool underlineOnHover = false;
    std::optional<kit::Doodle> doodle;
    double doodleSize = 13;
    double doodleWeight = 1.8;
    double gap = 6;
  };
  TextButton(const QString& text, Look look, QWidget* parent = nullptr);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  Look look_;
  bool hovering_ = false;
};

// The panel's scrolling middle: it asks for the whole height of its content
// and gives way down to nothing when the screen has less room.
class PanelScroll : public QScrollArea {
 public:
  // `width`: the content's width while no scroll bar shows; `heightChanged`
  // runs when the content's own height changes.
  PanelScroll(QWidget* content, int width, std::function<void()> heightChanged, QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // Tells the panel's layout when the content's height changed since it
  // last did; whether it had.
  bool catchUp();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  int width_;
  std::function<void()> heightChanged_;
  int reported_ = -1;
};

class CastMenuPanel : public kit::GridPaper {
 public:
  static constexpr int kWidth = 374;
  static constexpr int kPadding = 18;
  static constexpr int kSpacing = 14;

  CastMenuPanel(ModelRefresh& refresh, base::MainQueue& queue, PanelActions actions, PanelSettings settings,
                QWidget* parent = nullptr);
  ~CastMenuPanel() override;

  // Reads the model now (the subscription does it after each changing turn).
  void refresh();
  // 374 wide, as high as the content, and no higher than the area given.
  QSize fittingSize() const;
  // The screen's area the panel stays inside (the desktop's bars left out):
  // taller content scrolls between the header and the action column.
  void setAvailableArea(const QRect& area);
  // The scrolling middle: the status picture and the sections.
  PanelScroll* scroll() const { return scroll_; }
  // Where the later sections go, in order, between the status picture and
  // the action column.
  QVBoxLayout* sections() const { return sections_; }
  DestinationCard* destination() const { return destination_; }
  SourceSection* source() const { return source_; }
  PictureCard* pictureCard() const { return picture_; }
  SwitchRow* reconnectRow() const { return reconnect_; }
  SwitchRow* airPlaySoundRow() const { return airPlaySound_; }

  // What the tests and the tray look at.
  windows::AirPlayWaitingCard* airPlayCard() const { return airPlayCard_; }
  windows::AirPlayStillConnectedBanner* airPlayBanner() const { return airPlayBanner_; }
  QLabel* statusLabel() const { return status_; }
  kit::SketchButton* openButton() const { return open_; }
  kit::CastHero* hero() const { return hero_; }
  QWidget* errorRow() const { return errorRow_; }
  QLabel* errorText() const { return errorText_; }
  QWidget* reasonRow() const { return reasonRow_; }
  QLabel* reasonText() const { return reasonText_; }
  kit::DoodleIcon* reasonIcon() const { return reasonIcon_; }
  TextButton* permissionLink() const { return permissionLink_; }
  TextButton* detailsLink() const { return detailsLink_; }
  QLabel* summary() const { return summary_; }
  kit::SketchButton* primaryButton() const { return primary_; }
  TextButton* settingsButton() const { return settings_; }
  TextButton* contactButton() const { return contact_; }
  TextButton* quitButton() const { return quit_; }

 protected:
  void showEvent(QShowEvent* event) override;
  bool event(QEvent* event) override;

 private:
  QWidget* makeHeader();
  QWidget* makeStatusPicture();
  QWidget* makeErrorRow();
  QWidget* makeReasonRow();
  QWidget* makeFooter();
  void updateHero(const MenuSnapshot& s);
  void updatePrimary(const MenuSnapshot& s);
  void pressPrimary();
  void fit();
  void keepInside();

  ModelRefresh& refresh_;
  base::MainQueue& queue_;
  PanelActions actions_;
  PanelSettings panelSettings_;
  ModelRefresh::SubscriptionId subscription_ = 0;

  DestinationCard* destination_ = nullptr;
  SourceSection* source_ = nullptr;
  PictureCard* picture_ = nullptr;
  SwitchRow* reconnect_ = nullptr;
  SwitchRow* airPlaySound_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  PanelScroll* scroll_ = nullptr;
  QRect available_;
  QVBoxLayout* sections_ = nullptr;
  QLabel* status_ = nullptr;
  kit::SketchButton* open_ = nullptr;
  QVBoxLayout* heroPlace_ = nullptr;
  kit::CastHero* hero_ = nullptr;
  windows::AirPlayWaitingCard* airPlayCard_ = nullptr;
  windows::AirPlayStillConnectedBanner* airPlayBanner_ = nullptr;
  QWidget* errorRow_ = nullptr;
  QLabel* errorText_ = nullptr;
  TextButton* detailsLink_ = nullptr;
  QWidget* reasonRow_ = nullptr;
  kit::DoodleIcon* reasonIcon_ = nullptr;
  QLabel* reasonText_ = nullptr;
  TextButton* permissionLink_ = nullptr;
  QLabel* summary_ = nullptr;
  QVBoxLayout* primaryPlace_ = nullptr;
  kit::SketchButton* primary_ = nullptr;
  TextButton* settings_ = nullptr;
  TextButton* contact_ = nullptr;
  TextButton* quit_ = nullptr;
};

}  // namespace pelorin::app
