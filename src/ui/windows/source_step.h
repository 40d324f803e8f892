#pragma once
// The main window's second step: what the TV shows. The mode tiles, then
// either the extra screens' line and arrangement button or the display or
// window field with its refresh button, the tile controls, the screen
// count, text and pointer sliders, and the banner asking for the
// screen-recording permission.
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/main_queue.h"
#include "model/cast_model.h"
#include "ui/kit/controls.h"
#include "ui/windows/controls_style.h"
#include "ui/windows/dashboard_sheet.h"
#include "ui/windows/main_status.h"

namespace pelorin::windows {

class TileControlsView;
class ScreenCountPicker;
class TextSizeSlider;
class CursorSizeSlider;

namespace source_step {

// Extra screens: the extended mode, or any AirPlay TV.
bool extended(const MainSnapshot& s);
// The mode tiles shown, in order: no whole screen for an AirPlay TV, never a window tile.
std::vector<CastMode> tiles(const MainSnapshot& s);
// "Un bureau en plus sur ta télé, à droite du Mac.", or the streaming
// wording; an AirPlay TV always sits on the right.
std::string relationLine(const MainSnapshot& s);

// What shows under the tiles.
enum class Body { extended, loading, displays, windows, empty, nothing };
Body body(const MainSnapshot& s);
// "Aucune fenêtre à partager" or "Aucun écran disponible".
std::string emptyText(const MainSnapshot& s);
std::string hint(const MainSnapshot& s);

std::vector<std::int64_t> screenCounts(const MainSnapshot& s);
bool showsTileControls(const MainSnapshot& s);

struct Enabled {
  bool tiles;    // held by deviceLocked or loading
  bool arrange;  // "Disposer…"
  bool fields;   // the display and window pickers
  bool refresh;
  bool allow;    // "Autoriser…"
  bool operator==(const Enabled&) const = default;
};
Enabled enabled(const MainSnapshot& s);

// One row of a picker: the id it writes and its text.
struct Row {
  std::uint32_t id;
  std::string text;
  bool operator==(const Row&) const = default;
};
// "Écran 2 · 1920 × 1080": a 1-based position, the width and the height.
std::string displayRowText(std::size_t position, const ShareableDisplay& display);
// Application " — " title, "App" and "Sans titre" for what is missing.
std::string windowRowText(const ShareableWindow& window);
// Each display at the position of the first display with its id.
std::vector<Row> displayRows(const std::vector<ShareableDisplay>& displays);
std::vector<Row> windowRows(const std::vector<ShareableWindow>& windows);

}  // namespace source_step

// A flat picker with a hidden label. It writes only when the user activates
// a row: filling it from the model never writes back.
class SourcePicker : public QComboBox {
 public:
  SourcePicker(const QString& name, const QString& placeholder, std::function<void(std::uint32_t)> chosen,
               QWidget* parent = nullptr);
  // The rows and the current id; an id not listed leaves no row current.
  void fill(const std::vector<source_step::Row>& rows, std::uint32_t current);
  // The rows' texts in full (the shown ones may be elided).
  const std::vector<source_step::Row>& rows() const { return rows_; }

 private:
  std::vector<source_step::Row> rows_;
  std::function<void(std::uint32_t)> chosen_;
};

class SourceStep : public QWidget {
 public:
  struct Setup {
    CastModel& model;
    base::MainQueue& queue;                      // where the refresh runs
    std::function<void(DashboardSheet)> openSheet;
    std::function<void()> allow;                 // the permission guide; none: not offered yet
  };

  explicit SourceStep(Setup setup, QWidget* parent = nullptr);
  void sync(const MainSnapshot& snapshot);

  const std::map<CastMode, kit::ChoiceTile*>& modeTiles() const { return tiles_; }
  QWidget* extendedBlock() const { return extendedBlock_; }
  QLabel* relationLabel() const { return relation_; }
  kit::SketchButton* arrangeButton() const { return arrange_; }
  QWidget* unavailableRow() const { return unavailable_; }
  QWidget* pickerBlock() const { return pickerBlock_; }
  QWidget* loadingRow() const { return loading_; }
  QWidget* displayField() const { return displayField_; }
  QWidget* windowField() const { return windowField_; }
  SourcePicker* displayPicker() const { return displays_; }
  SourcePicker* windowPicker() const { return windows_; }
  QLabel* emptyLabel() const { return empty_; }
  kit::SketchButton* refreshButton() const { return refresh_; }
  QLabel* hintLabel() const { return hint_; }
  TileControlsView* tileControls() const { return tileControls_; }
  ScreenCountPicker* countPicker() const { return counts_; }
  TextSizeSlider* textSize() const { return textSize_; }
  CursorSizeSlider* cursorSize() const { return cursorSize_; }
  QWidget* banner() const { return banner_; }
  kit::SketchButton* allowButton() const { return allow_; }

 private:
  QWidget* tileRow();
  kit::ChoiceTile* modeTile(CastMode mode, kit::Doodle doodle, const QString& title, const QString& subtitle);
  QWidget* extendedDetails();
  QWidget* pickerDetails();
  QWidget* sourceField(kit::Doodle doodle, SourcePicker* picker);
  QWidget* permissionBanner();

  CastModel& model_;
  base::MainQueue& queue_;
  Setup setup_;
  std::map<CastMode, kit::ChoiceTile*> tiles_;
  std::map<CastMode, kit::DoodleIcon*> tileIcons_;
  QWidget* extendedBlock_ = nullptr;
  QLabel* relation_ = nullptr;
  kit::SketchButton* arrange_ = nullptr;
  QWidget* unavailable_ = nullptr;
  QWidget* pickerBlock_ = nullptr;
  QWidget* loading_ = nullptr;
  QWidget* displayField_ = nullptr;
  QWidget* windowField_ = nullptr;
  SourcePicker* displays_ = nullptr;
  SourcePicker* windows_ = nullptr;
  QLabel* empty_ = nullptr;
  kit::SketchButton* refresh_ = nullptr;
  QLabel* hint_ = nullptr;
  TileControlsView* tileControls_ = nullptr;
  QHBoxLayout* extras_ = nullptr;
  ScreenCountPicker* counts_ = nullptr;
  std::vector<std::int64_t> shownCounts_;
  TextSizeSlider* textSize_ = nullptr;
  CursorSizeSlider* cursorSize_ = nullptr;
  QWidget* banner_ = nullptr;
  kit::SketchButton* allow_ = nullptr;
};

}  // namespace pelorin::windows
