#pragma once
// Power management driven by a test: it sees which activities are held and
// drives sleep and wake, noting when the application let go.
#include <string>
#include <vector>

#include "platform/power/power.h"

namespace pelorin::power {

class SimPower final : public Power {
 public:
  SimPower();
  ~SimPower() override;

  std::unique_ptr<Activity> beginActivity(const std::string& reason) override;
  void setSleepHandlers(SleepHandlers handlers) override;

  // Test side.
  // Reasons of the activities held now, in the order they began.
  std::vector<std::string> heldActivities() const;
  int activitiesBegun() const { return begun_; }
  // Announces sleep; false when no handler is set.
  bool sleep();
  // Whether the application called `done` since the last sleep().
  bool letGo() const { return letGo_; }
  // Announces wake; false when no handler is set.
  bool wake();

 private:
  struct Held;
  class SimActivity;

  std::shared_ptr<std::vector<Held*>> held_;
  int begun_ = 0;
  SleepHandlers handlers_;
  bool letGo_ = false;
  std::shared_ptr<unsigned> sleepCount_ = std::make_shared<unsigned>(0);
};

}  // namespace pelorin::power
