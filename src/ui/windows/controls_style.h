#pragma once
// What the settings views share: their two colours, the text styles they
// name, a label drawn in a palette colour and the model subscription that
// redraws a view.
#include <QFont>
#include <QLabel>
#include <functional>

#include "model/cast_model.h"
#include "ui/kit/ink.h"

namespace pelorin::windows {

struct DisplayControlsStyle {
  DisplayControlsStyle() = delete;
  static const kit::InkColor& accent();
  static const kit::InkColor& surface();
};

// The platform's orange, for validation messages.
const kit::InkColor& warningOrange();

// The platform's text styles, in pixels.
namespace text_style {
QFont caption(QFont::Weight weight = QFont::Normal);
QFont subheadline(QFont::Weight weight = QFont::Normal);
QFont callout();
QFont title3();
QFont body();
}  // namespace text_style

// A label in a palette colour that follows the appearance.
class InkLabel : public QLabel {
 public:
  InkLabel(const QString& text, const QFont& font, kit::InkColor ink, QWidget* parent = nullptr);
  void setInk(const kit::InkColor& ink);
  const kit::InkColor& ink() const { return ink_; }
  // Wraps over as many lines as it needs.
  InkLabel* wrapping();

 private:
  void applyInk();
  kit::InkColor ink_;
};

// A label for outside text: never read as rich text.
InkLabel* plainLabel(const QString& text, const QFont& font, kit::InkColor ink);
// Shows `text` as a tooltip as it is, never as rich text.
QString plainTooltip(const QString& text);

// Gives a platform control (check box, text field, tool button) the kit's
// palette, now and after each change of appearance: text in Ink.line on
// Ink.card, tinted with the accent.
void followInk(QWidget* control);

// Calls `changed` after each write to the model's published properties, as
// long as it lives.
class ModelWatch {
 public:
  ModelWatch(CastModel& model, std::function<void()> changed);
  ~ModelWatch();
  ModelWatch(const ModelWatch&) = delete;
  ModelWatch& operator=(const ModelWatch&) = delete;

 private:
  CastModel& model_;
  CastModel::ObserverId id_;
};

QString qs(const std::string& text);

}  // namespace pelorin::windows
