#pragma once
// The desktop's appearance: light or dark, and whether the user asked for
// less motion. Backends: portal/ (the desktop settings portal on the session
// bus) and sim/ (set by tests).
#include <functional>

namespace pelorin::appearance {

struct Appearance {
  bool dark = false;
  bool reduceMotion = false;

  bool operator==(const Appearance&) const = default;
};

class AppearanceService {
 public:
  using ChangeHandler = std::function<void(const Appearance&)>;

  virtual ~AppearanceService() = default;
  virtual Appearance current() const = 0;
  // Called on the main thread whenever the appearance changes (not for the
  // value current when the handler is set).
  virtual void setChangeHandler(ChangeHandler handler) = 0;
};

}  // namespace pelorin::appearance
