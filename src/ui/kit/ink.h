#pragma once
// The kit's palette. Each colour is a light and dark pair; which one is
// drawn is decided at each paint by the process-wide appearance.
#include <QColor>
#include <cstdint>
#include <string>

namespace pelorin::kit {

struct InkColor {
  QColor light;
  QColor dark;

  // The value for the appearance in force now.
  QColor resolved() const;
  QColor resolved(bool darkAppearance) const { return darkAppearance ? dark : light; }
  // A colour that does not follow the appearance.
  static InkColor fixed(const QColor& color) { return {color, color}; }

  bool operator==(const InkColor&) const = default;
};

// The twelve colours, each made once on first use (thread-safe).
struct Ink {
  static const InkColor& paper();
  static const InkColor& card();
  static const InkColor& line();
  static const InkColor& soft();
  static const InkColor& faint();
  static const InkColor& grid();
  static const InkColor& shadow();
  static const InkColor& accent();
  static const InkColor& signal();
  static const InkColor& onAccent();
  static const InkColor& marker();
  static const InkColor& alert();

 private:
  // 0xRRGGBB values with their alphas.
  static InkColor dynamic(std::uint32_t light, std::uint32_t dark, double lightAlpha, double darkAlpha);
};

struct Brand {
  // The product line, localised once on first use.
  static const std::string& tagline();
};

}  // namespace pelorin::kit
