#pragma once
// The two places where the user gives or changes the statistics consent: the
// sheet that asks once, and the switch of the preferences sheet with the
// lines recorded since launch.
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <functional>

#include "model/opt_in_telemetry.h"
#include "ui/kit/controls.h"
#include "ui/windows/sheet_parts.h"

namespace pelorin::windows {

class TelemetryConsentView : public PaperSheet {
 public:
  // `close` closes the presenting sheet.
  TelemetryConsentView(model::OptInTelemetry& telemetry, std::function<void()> close, QWidget* parent = nullptr);

  kit::SketchButton* declineButton() const { return decline_; }
  kit::SketchButton* acceptButton() const { return accept_; }

  void accept();
  void decline();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  model::OptInTelemetry& telemetry_;
  std::function<void()> close_;
  kit::SketchButton* decline_;
  kit::SketchButton* accept_;
};

// Built anew each time the preferences sheet opens.
class TelemetrySettingsView : public QWidget {
 public:
  explicit TelemetrySettingsView(model::OptInTelemetry& telemetry, QWidget* parent = nullptr);

  bool granted() const { return granted_; }
  bool showRecent() const { return showRecent_; }
  QCheckBox* toggle() const { return toggle_; }
  QPushButton* recentButton() const { return recentButton_; }
  QLabel* recentBlock() const { return recent_; }

 private:
  void sync();

  model::OptInTelemetry& telemetry_;
  bool granted_;
  bool showRecent_ = false;
  QCheckBox* toggle_;
  QPushButton* recentButton_;
  InkLabel* recent_;
};

}  // namespace pelorin::windows
