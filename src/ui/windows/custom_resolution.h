#pragma once
// The sheet in which the user types a picture size of their own. It checks
// both numbers as they are typed and, on "Appliquer", puts the matching
// quality (a preset when the size is one) on the model.
#include <QLineEdit>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "model/cast_model.h"
#include "ui/kit/controls.h"
#include "ui/windows/controls_style.h"
#include "ui/windows/symbols.h"

namespace pelorin::windows {

namespace custom_resolution {

// Whitespace and line breaks trimmed at both ends, then an optional sign and
// ASCII digits within 64 bits; nothing for anything else. Linear, no locale.
std::optional<std::int64_t> parse(const QString& text);
// The first rule the two texts break, as its French message.
std::optional<std::string> validationMessage(const QString& width, const QString& height);
// The quality the two texts give, if any.
std::optional<VideoQuality> candidate(const QString& width, const QString& height);

// What the status panel shows.
struct Status {
  Symbol symbol;
  std::string text;
  enum class Tone { secondary, warning, accent } tone;
};
Status status(bool locked, const QString& width, const QString& height);

}  // namespace custom_resolution

class CustomResolutionView : public QWidget {
 public:
  enum class Dimension { width, height };
  using Dismiss = std::function<void()>;

  // The host gives the dismiss action of its sheet; the fields start from
  // "1920" × "1080" and take the model's quality when the sheet appears.
  CustomResolutionView(CastModel& model, Dismiss dismiss, QWidget* parent = nullptr);

  static constexpr int kWidth = 480;

  QLineEdit* field(Dimension dimension) const;
  kit::SketchButton* applyButton() const { return apply_; }
  kit::SketchButton* cancelButton() const { return cancel_; }
  QLabel* statusLabel() const { return status_; }
  SymbolIcon* statusSymbol() const { return symbol_; }

  // Stops when locked or invalid; otherwise assigns the quality and dismisses.
  void apply();

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  class Field;
  void appear();
  void sync();

  CastModel& model_;
  Dismiss dismiss_;
  bool appeared_ = false;
  Field* width_;
  Field* height_;
  SymbolIcon* symbol_;
  InkLabel* status_;
  kit::SketchButton* cancel_;
  kit::SketchButton* apply_;
  ModelWatch watch_;
};

}  // namespace pelorin::windows
