#pragma once
// The settings widgets that the menu-bar panel and the main window both
// embed: text size and pointer size sliders, the screen count, the TV's
// placement, and the display options sheet's content. Each reads the model
// at every change and writes one of its settings.
#include <QCheckBox>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "model/cast_model.h"
#include "ui/kit/controls.h"
#include "ui/windows/controls_style.h"
#include "ui/windows/placement_preview.h"
#include "ui/windows/segmented_picker.h"
#include "ui/windows/step_slider.h"

namespace pelorin::windows {

// A step slider bound to one setting of the model.
class SettingSlider : public QWidget {
 public:
  struct Binding {
    std::function<std::int64_t(const CastModel&)> read;
    std::function<void(CastModel&, std::int64_t)> write;
    // Nothing: never disabled.
    std::function<bool(const CastModel&)> enabled;
  };

  SettingSlider(CastModel& model, const QString& title, std::vector<std::int64_t> steps, bool compact,
                Binding binding, QWidget* parent);
  StepSlider* slider() const { return slider_; }

 private:
  void sync();
  CastModel& model_;
  Binding binding_;
  StepSlider* slider_;
  ModelWatch watch_;
};

// Text size of the TV screens; disabled while settings are locked.
class TextSizeSlider : public SettingSlider {
 public:
  TextSizeSlider(CastModel& model, const QString& title, bool compact, QWidget* parent = nullptr);
};

// Pointer size on the TV; never disabled, so it can change while casting.
class CursorSizeSlider : public SettingSlider {
 public:
  CursorSizeSlider(CastModel& model, bool compact, QWidget* parent = nullptr);
};

class ScreenCountPicker : public QWidget {
 public:
  ScreenCountPicker(CastModel& model, std::vector<std::int64_t> counts, bool compact, QWidget* parent = nullptr);
  SegmentedPicker* picker() const { return picker_; }
  // The help text for the counts offered.
  static QString tooltip(const std::vector<std::int64_t>& counts);

 private:
  void sync();
  CastModel& model_;
  SegmentedPicker* picker_;
  ModelWatch watch_;
};

class PlacementTiles : public QWidget {
 public:
  explicit PlacementTiles(CastModel& model, QWidget* parent = nullptr);

  kit::ChoiceTile* tile(DisplayPosition position) const;
  // The colour the tile's chevron is drawn in now.
  const kit::InkColor& chevronInk(DisplayPosition position) const;
  // Five times the characters (not bytes) of the position's name.
  static std::int64_t seed(DisplayPosition position);
  // Radians, clockwise on screen: the down-pointing chevron turned to the TV's side.
  static double chevronTurn(DisplayPosition position);

 private:
  class Chevron;
  void sync();
  CastModel& model_;
  std::array<kit::ChoiceTile*, 4> tiles_{};
  std::array<Chevron*, 4> chevrons_{};
  ModelWatch watch_;
};

class ExtendedDisplayOptions : public QWidget {
 public:
  explicit ExtendedDisplayOptions(CastModel& model, QWidget* parent = nullptr);

  // The sentence under the text size slider.
  static QString readabilitySentence(DisplayReadability readability, const VideoQuality& quality);

  TextSizeSlider* textSize() const { return textSize_; }
  PlacementTiles* placement() const { return placement_; }
  DisplayPlacementPreview* preview() const { return preview_; }
  QCheckBox* mainDisplay() const { return mainDisplay_; }
  QLabel* sentence() const { return sentence_; }

 private:
  void sync();
  CastModel& model_;
  TextSizeSlider* textSize_;
  InkLabel* sentence_;
  PlacementTiles* placement_;
  DisplayPlacementPreview* preview_;
  QCheckBox* mainDisplay_;
  ModelWatch watch_;
};

}  // namespace pelorin::windows
