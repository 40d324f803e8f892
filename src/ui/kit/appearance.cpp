#include "ui/kit/appearance.h"

#include <QApplication>
#include <QWidget>
#include <atomic>

#include "ui/kit/widget_look.h"

namespace pelorin::kit {
namespace {

// Read at paint time, possibly off the main thread by a background render.
std::atomic<bool> dark{false};
std::atomic<bool> reduce{false};

void announce() {
  emit appearanceNotice().changed();
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
    for (QWidget* widget : QApplication::allWidgets()) widget->update();
  }
}

}  // namespace

bool darkAppearance() { return dark.load(); }
bool reduceMotion() { return reduce.load(); }

void setAppearance(const appearance::Appearance& appearance) {
  const bool darkChanged = dark.exchange(appearance.dark) != appearance.dark;
  const bool reduceChanged = reduce.exchange(appearance.reduceMotion) != appearance.reduceMotion;
  // Every time, not only on a change: the first call puts the look in place.
  applyWidgetLook();
  if (darkChanged || reduceChanged) announce();
}

void setDarkAppearance(bool value) { setAppearance({value, reduceMotion()}); }
void setReduceMotion(bool value) { setAppearance({darkAppearance(), value}); }

AppearanceNotice& appearanceNotice() {
  static AppearanceNotice* notice = new AppearanceNotice;  // lives as long as the process
  return *notice;
}

void followAppearance(appearance::AppearanceService& service) {
  setAppearance(service.current());
  service.setChangeHandler([](const appearance::Appearance& appearance) { setAppearance(appearance); });
}

}  // namespace pelorin::kit
