#pragma once
// A segmented choice: exclusive checkable segments in one drawn frame. Its
// label is not shown; it stays the accessible name.
#include <QAbstractButton>
#include <QButtonGroup>
#include <QWidget>
#include <functional>
#include <vector>

namespace pelorin::windows {

class SegmentedPicker : public QWidget {
 public:
  struct Option {
    int value;
    QString text;
  };

  SegmentedPicker(const QString& label, bool compact, QWidget* parent = nullptr);

  // Rebuilds the segments when the options differ from those shown.
  void setOptions(const std::vector<Option>& options);
  // Checks the segment of `value` (none when no segment has it); never picks.
  void setCurrent(int value);
  // Called with the value of each segment the user picks, also the checked one.
  void onPick(std::function<void(int)> pick) { pick_ = std::move(pick); }

  std::vector<QAbstractButton*> segments() const;
  QAbstractButton* segment(int value) const;
  int current() const;
  bool compact() const { return compact_; }

 private:
  bool compact_;
  std::vector<Option> options_;
  QButtonGroup group_;
  std::function<void(int)> pick_;
};

}  // namespace pelorin::windows
