/*
 * Builds the palette and picks the light or dark half of a colour for the appearance in force.
 * Each palette entry is a constant pair of packed RGB values with alphas, unpacked on first use
 * and then shared by reference. The choice between the halves is made anew at each call to
 * resolved(), so a QColor kept by a caller does not follow a later change of appearance.
 */
#include "ui/kit/ink.h"

#include "base/localized.h"
#include "ui/kit/appearance.h"

namespace pelorin::kit {
namespace {

// Unpacks 0xRRGGBB: 0xF2542D gives 242, 84 and 45, so about 0.949, 0.329 and 0.176.
QColor srgb(std::uint32_t rgb, double alpha) {
  return QColor::fromRgbF(static_cast<float>(((rgb >> 16) & 0xFF) / 255.0),
                          static_cast<float>(((rgb >> 8) & 0xFF) / 255.0), static_cast<float>((rgb & 0xFF) / 255.0),
                          static_cast<float>(alpha));
}

}  // namespace

QColor InkColor::resolved() const { return resolved(darkAppearance()); }

InkColor Ink::dynamic(std::uint32_t light, std::uint32_t dark, double lightAlpha, double darkAlpha) {
  return {srgb(light, lightAlpha), srgb(dark, darkAlpha)};
}

// Function-local statics: made once, on first use, safely from any thread.
const InkColor& Ink::paper() { static const InkColor c = dynamic(0xF6F1E6, 0x15171C, 1, 1); return c; }
const InkColor& Ink::card() { static const InkColor c = dynamic(0xFFFDF8, 0x21242B, 1, 1); return c; }
const InkColor& Ink::line() { static const InkColor c = dynamic(0x1C1F2C, 0xF0EBDE, 1, 1); return c; }
const InkColor& Ink::soft() { static const InkColor c = dynamic(0x666A79, 0xA9A69C, 1, 1); return c; }
// This, grid() and shadow() repeat the values of line() at lower alphas, so a new line colour has
// to be entered in all four.
const InkColor& Ink::faint() { static const InkColor c = dynamic(0x1C1F2C, 0xF0EBDE, 0.16, 0.18); return c; }
const InkColor& Ink::grid() { static const InkColor c = dynamic(0x1C1F2C, 0xF0EBDE, 0.13, 0.10); return c; }
const InkColor& Ink::shadow() { static const InkColor c = dynamic(0x1C1F2C, 0xF0EBDE, 0.40, 0.30); return c; }
const InkColor& Ink::accent() { static const InkColor c = dynamic(0xF2542D, 0xFF7553, 1, 1); return c; }
const InkColor& Ink::signal() { static const InkColor c = dynamic(0xE0412B, 0xFF6A52, 1, 1); return c; }
// Dark in both appearances, unlike line(), because the accent beneath it stays bright in both.
const InkColor& Ink::onAccent() { static const InkColor c = dynamic(0x1C1F2C, 0x15171C, 1, 1); return c; }
const InkColor& Ink::marker() { static const InkColor c = dynamic(0xFFD23F, 0xD9A90F, 0.75, 0.45); return c; }
const InkColor& Ink::alert() { static const InkColor c = dynamic(0xFFE7DC, 0x3B2722, 1, 1); return c; }

const std::string& Brand::tagline() {
  // The lookup runs on the first call only, so the text keeps the language of that moment.
  static const std::string text = L("Ton Mac sur grand écran, sans câble.");
  return text;
}

}  // namespace pelorin::kit
