#pragma once
// The main window's page: the header, the hero picture of where casting
// stands, the scrolling column of steps and the session bar, with at most
// one sheet over it. It shows only what it derives from the model and its
// discovery at each refresh(); its own state is the open sheet.
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/main_queue.h"
#include "model/cast_model.h"
#include "ui/kit/cast_hero.h"
#include "ui/kit/controls.h"
#include "ui/windows/airplay_views.h"
#include "ui/windows/dashboard_sheet.h"
#include "ui/windows/main_status.h"
#include "ui/windows/permission_guide.h"
#include "ui/windows/session_bar.h"
#include "ui/windows/image_step.h"
#include "ui/windows/source_step.h"
#include "ui/windows/tv_step.h"

namespace pelorin::windows {

// The sheet to show when the page shows, over `current`: the smoke runs'
// options, or the permission guide while capture is not permitted, then the
// statistics question while it has no answer (`consentAnswered` is asked
// only then). A later rule wins; none leaves `current`.
std::optional<DashboardSheet> startupSheet(const std::vector<std::string>& arguments,
                                           std::optional<DashboardSheet> current, bool permitted,
                                           const std::function<bool()>& consentAnswered);

class ContentView : public QWidget {
 public:
  struct Setup {
    CastModel& model;
    base::MainQueue& queue;          // where the button's start and stop run
    std::function<void()> openContact;  // opens the contact window; none: no such window yet
    std::function<bool()> trayPresent;  // closing the window leaves the application running
    std::vector<std::string> arguments;  // the launch options
    // The sheets' services; a sheet or row without its service is left out.
    model::OptInTelemetry* telemetry = nullptr;         // the consent sheet and the statistics row
    autostart::LaunchAtLogin* launchAtLogin = nullptr;  // the launch-at-login row
    std::optional<PermissionGuideServices> permission;  // the screen-capture guide
    UrlOpener* opener = nullptr;         // none: the desktop's
  };

  explicit ContentView(Setup setup, QWidget* parent = nullptr);
  ~ContentView() override;

  // Redraws from the model and its discovery (once per loop turn is enough).
  void refresh();
  // Each time the page is shown: the start-up prompts.
  void appeared();

  std::optional<DashboardSheet> sheet() const { return sheet_; }
  // Replaces any open sheet; nothing closes it. A sheet without its service
  // does not open.
  void setSheet(std::optional<DashboardSheet> sheet);
  // The open sheet's dialog and its frame (null when none or unframed).
  QDialog* sheetDialog() const { return dialog_; }
  PanelSheet* sheetFrame() const { return frame_; }
  SheetContent* sheetContent() const { return content_; }

  kit::CastHero* hero() const { return hero_; }
  SessionBar* sessionBar() const { return bar_; }
  QScrollArea* scroll() const { return scroll_; }
  // Where the steps go, in order.
  QVBoxLayout* column() const { return column_; }
  TvStep* tvStep() const { return tvStep_; }
  SourceStep* sourceStep() const { return sourceStep_; }
  ImageStep* imageStep() const { return imageStep_; }
  AirPlayWaitingCard* airPlayCard() const { return airPlayCard_; }
  AirPlayStillConnectedBanner* airPlayBanner() const { return airPlayBanner_; }
  kit::SketchButton* contactButton() const { return contact_; }
  kit::SketchButton* settingsButton() const { return settings_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* header();
  void primaryPressed();
  void closeDialog();
  void sheetFinished(QDialog* dialog);

  CastModel& model_;
  base::MainQueue& queue_;
  Setup setup_;
  kit::SketchButton* contact_ = nullptr;
  kit::SketchButton* settings_ = nullptr;
  QVBoxLayout* heroLayout_ = nullptr;
  kit::CastHero* hero_ = nullptr;
  struct HeroTexts {
    std::string name, detail, source;
  };
  QScrollArea* scroll_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  TvStep* tvStep_ = nullptr;
  SourceStep* sourceStep_ = nullptr;
  ImageStep* imageStep_ = nullptr;
  AirPlayWaitingCard* airPlayCard_ = nullptr;
  AirPlayStillConnectedBanner* airPlayBanner_ = nullptr;
  SessionBar* bar_ = nullptr;
  std::optional<DashboardSheet> sheet_;
  QPointer<QDialog> dialog_;
  PanelSheet* frame_ = nullptr;
  SheetContent* content_ = nullptr;
};

}  // namespace pelorin::windows
