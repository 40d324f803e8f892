#pragma once
// The panel's sections between the status picture and the action column:
// the TV card, the picture card and the switch rows. Each reads one
// snapshot at a refresh; each action is one model write or one call.
#include <QCheckBox>
#include <QLabel>
#include <QToolButton>
#include <functional>
#include <string>
#include <vector>

#include "app/cast_menu_values.h"
#include "ui/kit/controls.h"
#include "ui/kit/surfaces.h"

class QMenu;
class QActionGroup;

namespace pelorin {
class CastModel;
}

namespace pelorin::app {

// A label of plain text in one of the kit's inks, following the appearance.
QLabel* inkedLabel(const QString& text, const QFont& font, const kit::InkColor& color);
// Text and button text of `widget` in `color`, now and after each change of appearance.
void inkPalette(QWidget* widget, const kit::InkColor& color);
template <typename Widget>
Widget* ink(Widget* widget, const kit::InkColor& color) {
  inkPalette(widget, color);
  return widget;
}

// A flat button that drops its menu at once. Its label is cut in the middle
// when too long; the whole text stays its accessible description.
class PanelMenuButton : public QToolButton {
 public:
  static constexpr int kLongestLabel = 220;

  PanelMenuButton(const QString& accessibleName, const QFont& font, QWidget* parent = nullptr);

  void setLabel(const std::string& text);
  const std::string& label() const { return label_; }
  // Rebuilt only when the entries change; the check mark always follows
  // them. `extra` adds lines after them.
  void setEntries(const std::vector<menu::MenuEntry>& entries,
                  const std::function<void(QMenu&)>& extra = nullptr);
  const std::vector<menu::MenuEntry>& entries() const { return entries_; }
  // Called with the value of the choice taken.
  void onChoice(std::function<void(const std::string& value)> choose) { choose_ = std::move(choose); }

 private:
  std::string label_;
  std::vector<menu::MenuEntry> entries_;
  // The choice lines, one check mark among them, and the entry of each.
  QActionGroup* choices_ = nullptr;
  std::vector<std::pair<QAction*, std::size_t>> choiceLines_;
  bool built_ = false;
  std::function<void(const std::string&)> choose_;
};

// "DIFFUSER SUR", the TV menu and its note, the search button.
class DestinationCard : public kit::SketchPanel {
 public:
  DestinationCard(CastModel& model, QWidget* parent = nullptr);
  void refresh(const MenuSnapshot& s);

  PanelMenuButton* menu() const { return menu_; }
  QLabel* note() const { return note_; }
  kit::SketchButton* search() const { return search_; }

 private:
  CastModel& model_;
  PanelMenuButton* menu_;
  QLabel* note_;
  kit::SketchButton* search_;
};

// "Priorité" on the left, "Image" on the right.
class PictureCard : public kit::SketchPanel {
 public:
  PictureCard(CastModel& model, std::function<void()> openMain, QWidget* parent = nullptr);
  void refresh(const MenuSnapshot& s);

  PanelMenuButton* priority() const { return priority_; }
  PanelMenuButton* image() const { return image_; }

 private:
  CastModel& model_;
  std::function<void()> openMain_;
  PanelMenuButton* priority_;
  PanelMenuButton* image_;
};

// A title, its explanation and a switch whose label is heard, not seen.
class SwitchRow : public QWidget {
 public:
  SwitchRow(const QString& title, const QString& explanation, const QString& switchName,
            std::function<void(bool)> write, QWidget* parent = nullptr);
  void refresh(bool on, bool enabled);
  QCheckBox* toggle() const { return toggle_; }

 private:
  QCheckBox* toggle_;
};

}  // namespace pelorin::app
