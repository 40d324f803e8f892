#pragma once
// The main window's sheets: which ones exist, the common frame with its
// title, ✕ and "Terminé", and the contents of the preferences and the
// measurements. A sheet is a window-modal dialog built fresh at each opening.
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/cast_model.h"
#include "model/opt_in_telemetry.h"
#include "platform/autostart/autostart.h"
#include "ui/kit/controls.h"
#include "ui/windows/airplay_views.h"
#include "ui/windows/controls_style.h"
#include "ui/windows/hand_rule.h"

namespace pelorin::windows {

enum class DashboardSheet { display, resolution, preferences, diagnostics, permission, consent };

std::string_view rawValue(DashboardSheet sheet);
// Exact raw values only.
std::optional<DashboardSheet> dashboardSheet(std::string_view rawValue);

// The dialog a sheet lives in: Escape and the window's own close reject it.
// Return accepts a framed sheet (its "Terminé"); the others have their own
// default action, or none at times. It stays centred over its window
// wherever the window goes.
class SheetDialog : public QDialog {
 public:
  SheetDialog(DashboardSheet sheet, QWidget* window);
  DashboardSheet sheet() const { return sheet_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void placeOverWindow();

  DashboardSheet sheet_;
};

// The common frame, 500 wide and of its natural height, on dot paper.
class PanelSheet : public QWidget {
 public:
  static constexpr int kWidth = 500;

  PanelSheet(const QString& title, const QString& subtitle, QWidget* content, std::function<void()> close,
             QWidget* parent = nullptr);

  kit::SketchButton* closeButton() const { return close_; }
  kit::SketchButton* doneButton() const { return done_; }
  QWidget* content() const { return content_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* content_;
  kit::SketchButton* close_;
  kit::SketchButton* done_;
};

// Texts that follow the model while their sheet is open.
class SheetContent : public QWidget {
 public:
  using QWidget::QWidget;
  virtual void sync() = 0;
};

class AppPreferencesView;
class TelemetrySettingsView;

class PreferencesContent : public SheetContent {
 public:
  struct Services {
    // Whether closing the window leaves the application running.
    bool trayPresent = false;
    // The launch-at-login row, when the desktop has one.
    autostart::LaunchAtLogin* launchAtLogin = nullptr;
    // The statistics row.
    model::OptInTelemetry* telemetry = nullptr;
  };
  PreferencesContent(CastModel& model, Services services, QWidget* parent = nullptr);

  QCheckBox* autoReconnect() const { return autoReconnect_; }
  AirPlayBetaToggle* airPlayBeta() const { return airPlayBeta_; }
  // Null without a tray.
  QLabel* closingHint() const { return closingHint_; }
  QLabel* shortcuts() const { return shortcuts_; }
  // Null without their service.
  AppPreferencesView* launchAtLogin() const { return launchAtLogin_; }
  TelemetrySettingsView* statistics() const { return statistics_; }
  void sync() override;

 private:
  CastModel& model_;
  QCheckBox* autoReconnect_;
  AirPlayBetaToggle* airPlayBeta_;
  AppPreferencesView* launchAtLogin_ = nullptr;
  TelemetrySettingsView* statistics_ = nullptr;
  QLabel* closingHint_ = nullptr;
  QLabel* shortcuts_;
};

class DiagnosticsContent : public SheetContent {
 public:
  explicit DiagnosticsContent(CastModel& model, QWidget* parent = nullptr);

  QLabel* stats() const { return stats_; }
  QLabel* transport() const { return transport_; }
  HandRuleView* rule() const { return rule_; }
  void sync() override;

 private:
  CastModel& model_;
  QLabel* stats_;
  HandRuleView* rule_;
  QLabel* transport_;
};

// The extended screen's options with the live note.
class DisplayContent : public SheetContent {
 public:
  explicit DisplayContent(CastModel& model, QWidget* parent = nullptr);

  QWidget* options() const { return options_; }
  QLabel* liveNote() const { return note_; }
  void sync() override;

 private:
  CastModel& model_;
  QWidget* options_;
  QLabel* note_;
};

}  // namespace pelorin::windows
