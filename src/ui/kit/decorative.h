#pragma once
// Decorative kit widgets (icons, swashes) are painted only: assistive
// technology is told they are invisible and have no role, so only the
// content around them is read out.
class QWidget;

namespace pelorin::kit {

void markDecorative(QWidget* widget);
bool isDecorative(const QWidget* widget);

}  // namespace pelorin::kit
