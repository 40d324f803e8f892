#pragma once
// The three small views of the AirPlay dialogue, embedded by the main window
// and the tray's panel: the card that hands the mirroring step to the user,
// the banner after a session while the TV still mirrors, and the switch that
// lists AirPlay TVs. The hosts decide when the card and the banner show; the
// views draw whatever the model holds at their last sync().
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <string>
#include <vector>

#include "model/cast_model.h"
#include "ui/kit/controls.h"
#include "ui/kit/doodle_views.h"
#include "ui/kit/surfaces.h"
#include "ui/windows/controls_style.h"
#include "ui/windows/url_opener.h"

class QVBoxLayout;

namespace pelorin::windows {

class AirPlayWaitingCard : public kit::SketchPanel {
 public:
  AirPlayWaitingCard(CastModel& model, bool compact, UrlOpener& opener, QWidget* parent = nullptr);

  // Whether a host shows it: while the session waits for the mirroring or
  // the model still holds steps.
  static bool shown(const CastModel& model);
  // Reads the waiting flag, the steps and the help lines again.
  void sync();

  bool compact() const { return compact_; }
  // The base text size: 11 compact, 12 regular.
  double baseSize() const { return compact_ ? 11 : 12; }
  QWidget* header() const { return header_; }
  kit::ScribbleSpinner* spinner() const { return spinner_; }
  QLabel* headerText() const { return headerText_; }
  // One number and one line per step, in order.
  const std::vector<InkLabel*>& stepNumbers() const { return numbers_; }
  const std::vector<InkLabel*>& stepLines() const { return lines_; }
  QPushButton* settingsButton() const { return settings_; }
  // Null while there is no help.
  QWidget* helpBlock() const { return help_; }
  const std::vector<InkLabel*>& helpLines() const { return helpLines_; }

 private:
  void rebuildSteps(const std::vector<std::string>& steps);
  void rebuildHelp(const std::vector<std::string>& help);

  CastModel& model_;
  bool compact_;
  UrlOpener& opener_;
  QVBoxLayout* stack_;
  QWidget* header_;
  kit::ScribbleSpinner* spinner_;
  QLabel* headerText_;
  QVBoxLayout* stepsPlace_;
  std::vector<std::string> shownSteps_, shownHelp_;
  std::vector<QWidget*> stepRows_;
  std::vector<InkLabel*> numbers_, lines_;
  QPushButton* settings_;
  QWidget* help_ = nullptr;
  std::vector<InkLabel*> helpLines_;
};

class AirPlayStillConnectedBanner : public kit::SketchPanel {
 public:
  explicit AirPlayStillConnectedBanner(bool compact, QWidget* parent = nullptr);

  // Whether a host shows it: the TV still mirrors and no session is busy.
  static bool shown(const CastModel& model);

  bool compact() const { return compact_; }
  kit::DoodleIcon* icon() const { return icon_; }
  QLabel* text() const { return text_; }

 private:
  bool compact_;
  kit::DoodleIcon* icon_;
  QLabel* text_;
};

class AirPlayBetaToggle : public QWidget {
 public:
  explicit AirPlayBetaToggle(CastModel& model, QWidget* parent = nullptr);

  // Reads the flag, and whether a session holds it still.
  void sync();
  QCheckBox* toggle() const { return toggle_; }

 private:
  CastModel& model_;
  QCheckBox* toggle_;
};

}  // namespace pelorin::windows
