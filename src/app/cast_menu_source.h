#pragma once
// The panel's source section: the mode tiles, then either the extended
// screens' settings (count, tiles, text, pointer and, for a Cast TV, the
// arrangement group) or the pointer slider and the source menu.
#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <map>
#include <vector>

#include "app/cast_menu_sections.h"
#include "app/cast_menu_values.h"
#include "base/defaults.h"
#include "ui/kit/controls.h"
#include "ui/kit/motion.h"

class QHBoxLayout;
class QVBoxLayout;

namespace pelorin::windows {
class TileControlsView;
}

namespace pelorin::app {

// The folding group "Disposition": the TV's place in one line; open, the
// placement tiles and the main-display switch. Open or folded is stored.
class ArrangementGroup : public QWidget {
 public:
  ArrangementGroup(CastModel& model, base::Defaults& store, bool openByDefault, QWidget* parent = nullptr);

  void refresh(const MenuSnapshot& s);
  bool isOpen() const;
  QAbstractButton* header() const;
  // The open part; it fades in and slides down from under the header.
  QWidget* content() const { return content_; }
  // How far the open part is in, 0…1, and its clip's height now.
  double revealed() const;
  int revealHeight() const;
  QCheckBox* mainDisplay() const { return mainDisplay_; }
  // The chevron's turn now, in radians: π open, 0 folded (sprung between).
  double chevronTurn() const { return turn_.value(); }

 private:
  class Header;
  class Reveal;
  void toggle();
  void follow();

  CastModel& model_;
  base::Defaults& store_;
  bool openByDefault_;
  Header* header_;
  QLabel* relation_;
  Reveal* reveal_;
  QWidget* content_;
  QCheckBox* mainDisplay_;
  kit::Spring turn_{0.22, 0.85};
  kit::FrameTicker ticker_;
};

class SourceSection : public QWidget {
 public:
  SourceSection(CastModel& model, base::Defaults& store, bool arrangeByDefault, QWidget* parent = nullptr);
  void refresh(const MenuSnapshot& s);

  // The tiles shown now, by mode.
  const std::map<CastMode, kit::ChoiceTile*>& tiles() const { return tiles_; }
  QWidget* tileRow() const { return tileRow_; }
  QWidget* extendedBlock() const { return extended_; }
  windows::TileControlsView* tileControls() const { return tileControls_; }
  ArrangementGroup* arrangement() const { return arrangement_; }
  QWidget* pickerBlock() const { return picker_; }
  QWidget* loadingRow() const { return loadingRow_; }
  PanelMenuButton* sourceMenu() const { return sourceMenu_; }
  kit::SketchButton* refreshButton() const { return refresh_; }

 private:
  void buildTiles(const std::vector<CastMode>& modes);
  void buildExtended(bool airPlay);

  CastModel& model_;
  base::Defaults& store_;
  bool arrangeByDefault_;
  QVBoxLayout* column_;
  QWidget* tileRow_;
  QHBoxLayout* tileLayout_;
  std::vector<CastMode> modes_;
  std::map<CastMode, kit::ChoiceTile*> tiles_;
  std::map<CastMode, QLabel*> captions_;
  std::map<CastMode, kit::DoodleIcon*> icons_;
  QWidget* extended_ = nullptr;
  std::optional<bool> extendedForAirPlay_;
  windows::TileControlsView* tileControls_ = nullptr;
  ArrangementGroup* arrangement_ = nullptr;
  QWidget* picker_;
  QWidget* loadingRow_;
  PanelMenuButton* sourceMenu_;
  kit::SketchButton* refresh_;
};

}  // namespace pelorin::app
