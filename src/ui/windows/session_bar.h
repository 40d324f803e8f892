#pragma once
// The main window's last row: where casting stands (mark, title, detail, a
// link to the measurements) and the one button that starts, cancels or
// stops it. It keeps no state: sync() redraws it from a snapshot.
#include <QAbstractButton>
#include <QLabel>
#include <QWidget>
#include <functional>

#include "ui/kit/controls.h"
#include "ui/kit/doodle_views.h"
#include "ui/windows/controls_style.h"
#include "ui/windows/hand_rule.h"
#include "ui/windows/main_status.h"

namespace pelorin::windows {

// Text that acts as a button, in the accent colour.
class LinkButton : public QAbstractButton {
 public:
  explicit LinkButton(const QString& text, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The live dot: a filled loop that boils while motion is allowed.
class LiveDot : public QWidget {
 public:
  explicit LiveDot(QWidget* parent = nullptr);
  const kit::BoilingSeed& boil() const { return boil_; }
  QSize sizeHint() const override { return {11, 11}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  kit::BoilingSeed boil_;
};

class SessionBar : public QWidget {
 public:
  static constexpr int kButtonMinimumWidth = 168;

  struct Actions {
    // The primary button's press: the owner reads the model's state then.
    std::function<void()> primary;
    std::function<void()> measurements;
  };

  explicit SessionBar(Actions actions, QWidget* parent = nullptr);

  void sync(const MainSnapshot& snapshot);

  main_status::Mark mark() const { return mark_; }
  QWidget* markWidget(main_status::Mark mark) const;
  LiveDot* liveDot() const { return liveDot_; }
  QLabel* title() const { return title_; }
  QLabel* detail() const { return detail_; }
  LinkButton* measurements() const { return measurements_; }
  // The button shown now (primary kind, or secondary while busy).
  kit::SketchButton* button() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  Actions actions_;
  main_status::Mark mark_ = main_status::Mark::idleDot;
  HandRuleView* rule_;
  kit::DoodleIcon* warning_;
  kit::ScribbleSpinner* spinner_;
  LiveDot* liveDot_;
  QWidget* idleDot_;
  InkLabel* title_;
  InkLabel* detail_;
  LinkButton* measurements_;
  kit::SketchButton* start_;
  kit::SketchButton* stop_;
};

}  // namespace pelorin::windows
