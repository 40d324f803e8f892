#pragma once
// A labelled slider over a few integer steps that commits once, when the
// user lets the knob go. While the knob is held only the knob and the step
// text follow it; a key, a wheel notch or a click on the track commits at once.
#include <QSlider>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "ui/windows/controls_style.h"

namespace pelorin::windows {

class StepSlider : public QWidget {
 public:
  using Format = std::function<QString(std::int64_t)>;
  using Commit = std::function<void(std::int64_t)>;

  // `steps` holds at least two values.
  StepSlider(const QString& title, std::vector<std::int64_t> steps, std::int64_t value, bool compact,
             Commit commit, Format format = defaultFormat, QWidget* parent = nullptr);

  // "150 %".
  static QString defaultFormat(std::int64_t step);

  // The caller's value; moves the knob unless a draft is pending. Never commits.
  void setValue(std::int64_t value);
  std::int64_t value() const { return value_; }

  // The position shown: the draft, else the index of `value`, else 0.
  double shownPosition() const;
  std::int64_t shownStep() const;
  QString stepText() const;
  std::optional<double> draft() const { return draft_; }
  bool editing() const { return editing_; }

  QSlider* slider() const;
  QLabel* titleLabel() const { return title_; }
  QLabel* stepLabel() const { return step_; }

 private:
  class Track;

  // From the control: a new position, and the start or end of editing.
  void moved(int position);
  void setEditing(bool editing);
  void finish();
  void place();

  std::vector<std::int64_t> steps_;
  std::int64_t value_;
  Commit commit_;
  Format format_;
  std::optional<double> draft_;
  bool editing_ = false;
  Track* slider_;
  InkLabel* title_;
  InkLabel* step_;
};

}  // namespace pelorin::windows
