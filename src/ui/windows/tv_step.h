#pragma once
// The main window's first step: every TV discovery found as a chip to
// choose, or the searching state, and the button that searches again.
#include <QLabel>
#include <QScrollArea>
#include <QWidget>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cast/cast_device.h"
#include "model/cast_model.h"
#include "ui/kit/controls.h"
#include "ui/windows/controls_style.h"
#include "ui/windows/main_status.h"

namespace pelorin::windows {

namespace tv_step {
// The searching state's second line: discovery's note while its search
// could not run (else the search would seem to go on for ever).
std::string searchingNote(const MainSnapshot& s);
// The chip's second line: "AirPlay · bêta", or a Cast TV's model when it
// differs from its name.
std::optional<std::string> detail(const CastDevice& device);
// The name it is listed under, then ", " and the AirPlay line or the model
// when there is one.
std::string accessibleName(const CastDevice& device, const std::string& listedName);
}  // namespace tv_step

// One TV: a choice tile with the name it is listed under (highlighted when
// chosen), its detail line and a check that draws itself in.
class TvChip : public kit::ChoiceTile {
 public:
  TvChip(const CastDevice& device, const std::string& listedName, bool selected, QWidget* parent = nullptr);
  const std::string& deviceId() const { return id_; }
  QLabel* nameLabel() const { return name_; }
  QLabel* detailLabel() const { return detail_; }
  kit::DrawnDoodle* checkMark() const { return mark_; }
  void choose(bool selected);

 private:
  struct Parts {
    QWidget* content;
    kit::DoodleIcon* icon;
    QLabel* name;
    QLabel* detail;  // null without a second line
    kit::DrawnDoodle* mark;
  };
  static Parts makeParts(const CastDevice& device, const std::string& listedName, bool selected);
  TvChip(const CastDevice& device, const std::string& listedName, bool selected, QWidget* parent, Parts parts);

  std::string id_;
  std::int64_t markerSeed_;
  kit::DoodleIcon* icon_;
  QLabel* name_;
  QLabel* detail_;
  kit::DrawnDoodle* mark_;
};

// The strip of chips: scrolls sideways under a plain wheel and brings a
// focused chip into view.
class ChipStrip : public QScrollArea {
 public:
  explicit ChipStrip(QWidget* parent = nullptr);

 protected:
  void wheelEvent(QWheelEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
};

class TvStep : public QWidget {
 public:
  explicit TvStep(CastModel& model, QWidget* parent = nullptr);

  void sync(const MainSnapshot& snapshot);

  kit::SketchButton* searchButton() const { return search_; }
  QWidget* searching() const { return searching_; }
  // The searching state's second line: the hint, or why the search could not run.
  QLabel* searchingNote() const { return searchingNote_; }
  ChipStrip* strip() const { return strip_; }
  // In the list's order.
  const std::vector<TvChip*>& chips() const { return chips_; }

 private:
  void rebuild(const MainSnapshot& s);

  CastModel& model_;
  kit::SketchButton* search_;
  QWidget* searching_;
  QLabel* searchingNote_;
  ChipStrip* strip_;
  QWidget* row_;
  std::vector<TvChip*> chips_;
  std::vector<CastDevice> shown_;
  std::map<std::string, std::string> shownNames_;
};

}  // namespace pelorin::windows
