#pragma once
// The launch-at-login block of the preferences sheet. What it shows is always
// read back from the desktop's autostart entry, never remembered here.
#include <QCheckBox>
#include <QWidget>
#include <optional>
#include <string>

#include "platform/autostart/autostart.h"
#include "ui/windows/controls_style.h"
#include "ui/windows/symbols.h"

namespace pelorin::windows {

class AppPreferencesView : public QWidget {
 public:
  explicit AppPreferencesView(autostart::LaunchAtLogin& launchAtLogin, QWidget* parent = nullptr);

  bool launchAtLogin() const { return launchAtLogin_; }
  const std::optional<std::string>& message() const { return message_; }
  QCheckBox* toggle() const { return toggle_; }
  QWidget* notice() const { return notice_; }
  InkLabel* noticeLabel() const { return noticeText_; }

  // Reads the status once; clears an earlier failure text.
  void refreshStatus();
  // What flipping the toggle to `on` does.
  void switchTo(bool on);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void sync();

  autostart::LaunchAtLogin& service_;
  bool launchAtLogin_ = false;
  std::optional<std::string> message_;
  QCheckBox* toggle_;
  QWidget* notice_;
  InkLabel* noticeText_;
};

}  // namespace pelorin::windows
