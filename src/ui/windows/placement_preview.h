#pragma once
// A small picture of the Mac and the TV placed as the user chose, with the
// hint that says how to reach the TV with a window.
#include <QWidget>

#include "displays/display_position.h"
#include "ui/windows/controls_style.h"

namespace pelorin::windows {

class DisplayPlacementPreview : public QWidget {
 public:
  explicit DisplayPlacementPreview(DisplayPosition position, QWidget* parent = nullptr);

  DisplayPosition position() const { return position_; }
  void setPosition(DisplayPosition position);

  // Where the two figures sit in the 140 × 88 diagram.
  struct Figures {
    QRectF tv;
    QRectF mac;
  };
  static Figures figures(DisplayPosition position);
  // "TV à gauche du Mac. Glisse une fenêtre…"
  static QString accessibleLabel(DisplayPosition position);
  InkLabel* hint() const { return hint_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  class Diagram;

  DisplayPosition position_;
  Diagram* diagram_;
  InkLabel* hint_;
};

}  // namespace pelorin::windows
