#pragma once
// The kit's one process-wide appearance (light or dark) and Reduce Motion
// flag. The application sets them from the desktop's appearance service; a
// change repaints every widget, so the palette switches without any code in
// the views.
#include <QObject>

#include "platform/appearance/appearance_service.h"

namespace pelorin::kit {

bool darkAppearance();
bool reduceMotion();
// Main thread. A change emits AppearanceNotice::changed and repaints every widget.
void setDarkAppearance(bool dark);
void setReduceMotion(bool reduce);
void setAppearance(const appearance::Appearance& appearance);

class AppearanceNotice : public QObject {
  Q_OBJECT
 signals:
  void changed();
};
AppearanceNotice& appearanceNotice();

// Takes the service's appearance now and after each of its changes.
void followAppearance(appearance::AppearanceService& service);

}  // namespace pelorin::kit
