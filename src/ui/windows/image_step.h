#pragma once
// The main window's third step. For an AirPlay TV only the sound switch;
// for a Cast TV the priority tiles, their hint, the sound switch and the
// resolution menu, whose last entry opens the custom resolution.
#include <QCheckBox>
#include <QLabel>
#include <QToolButton>
#include <QWidget>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "model/cast_model.h"
#include "ui/kit/controls.h"
#include "ui/windows/controls_style.h"
#include "ui/windows/dashboard_sheet.h"
#include "ui/windows/main_status.h"

namespace pelorin::windows {

namespace image_step {

// The line under the priority tiles.
std::string priorityHint(const MainSnapshot& s);
// "720p", "1080p", "4K", else width " × " height.
std::string shortName(const VideoQuality& quality);

// The resolution menu in order: 4K first while offered, the ten presets
// "w × h · ratio", a divider, then "Personnaliser…".
struct MenuRow {
  enum class Kind { preset, divider, custom };
  Kind kind = Kind::preset;
  std::string text;
  VideoQuality quality;  // what a preset row writes
  bool checked = false;
};
std::vector<MenuRow> resolutionRows(const MainSnapshot& s);

}  // namespace image_step

// The switch of "Son sur la télé": a small check box whose label is kept
// only as its accessible name.
class SoundSwitch : public QCheckBox {
 public:
  SoundSwitch(CastModel& model, const QString& tooltip, QWidget* parent = nullptr);
};

class ImageStep : public QWidget {
 public:
  ImageStep(CastModel& model, std::function<void(DashboardSheet)> openSheet, QWidget* parent = nullptr);
  void sync(const MainSnapshot& snapshot);

  QWidget* airPlayForm() const { return airPlay_; }
  QWidget* castForm() const { return cast_; }
  SoundSwitch* airPlaySound() const { return airPlaySound_; }
  SoundSwitch* castSound() const { return castSound_; }
  // reactive, sharp, cinema.
  const std::array<kit::ChoiceTile*, 3>& priorityTiles() const { return tiles_; }
  QLabel* hintLabel() const { return hint_; }
  QToolButton* resolutionMenu() const { return resolution_; }

 private:
  QWidget* airPlaySoundStep();
  QWidget* castImageStep();
  kit::ChoiceTile* priorityTile(CastPriority priority, kit::Doodle doodle, const QString& title);
  void fillMenu(const std::vector<image_step::MenuRow>& rows);

  CastModel& model_;
  std::function<void(DashboardSheet)> openSheet_;
  QWidget* airPlay_ = nullptr;
  QWidget* cast_ = nullptr;
  SoundSwitch* airPlaySound_ = nullptr;
  SoundSwitch* castSound_ = nullptr;
  std::array<kit::ChoiceTile*, 3> tiles_{};
  struct TileParts {
    kit::DoodleIcon* icon;
    QLabel* title;
    std::int64_t seed;
  };
  std::array<TileParts, 3> tileParts_{};
  QLabel* hint_ = nullptr;
  QToolButton* resolution_ = nullptr;
  std::vector<std::string> menuShown_;  // the rows' texts and check, to refill only on change
  // The preset rows and whether each carries the check mark.
  std::vector<std::pair<QAction*, bool>> presetRows_;
};

}  // namespace pelorin::windows
