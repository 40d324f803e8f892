#pragma once
// The system's power management as the application sees it: an activity that
// keeps the screen awake while a cast runs, and notice of sleep and wake.
#include <functional>
#include <memory>
#include <string>

namespace pelorin::power {

// Held while the activity lasts; destroying it ends the activity.
class Activity {
 public:
  virtual ~Activity() = default;
};

class Power {
 public:
  // `willSleep` runs on the main queue before the system sleeps and calls
  // `done` once the application has let go of what sleep would break; the
  // system may go on before that. `didWake` runs on the main queue after wake.
  struct SleepHandlers {
    std::function<void(std::function<void()> done)> willSleep;
    std::function<void()> didWake;
  };

  virtual ~Power() = default;
  // Keeps the screen on (idle sleep of the system stays allowed). Never fails:
  // without the system's service the handle holds nothing.
  virtual std::unique_ptr<Activity> beginActivity(const std::string& reason) = 0;
  // Replaces the handlers; empty handlers stop the notices.
  virtual void setSleepHandlers(SleepHandlers handlers) = 0;
};

}  // namespace pelorin::power
