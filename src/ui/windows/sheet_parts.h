#pragma once
// What the hand-drawn sheets (permission, statistics, contact) share: the dot
// paper behind them and their header of title, detail and doodle.
#include <QBoxLayout>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include "ui/kit/doodle.h"
#include "ui/windows/controls_style.h"

namespace pelorin::windows {

// A sheet of fixed width on dot paper (spacing 18), padding 26.
class PaperSheet : public QWidget {
 public:
  static constexpr int kWidth = 540;
  PaperSheet(int spacing, QWidget* parent = nullptr);
  QVBoxLayout* stack() const { return stack_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QVBoxLayout* stack_;
};

// A label whose text is never read as markup.
InkLabel* plainLabel(const QString& text, const QFont& font, const kit::InkColor& ink, QWidget* parent,
                     bool wraps = false);

// A button drawn as a link, in the accent colour.
QPushButton* linkButton(const QString& text, double pixels, QWidget* parent);

// Title (21 pt semibold) over the detail (13 pt, soft), the doodle on the right.
QHBoxLayout* sheetHeader(QWidget* parent, const QString& title, const QString& detail, kit::Doodle doodle,
                         double size, double weight);

}  // namespace pelorin::windows
