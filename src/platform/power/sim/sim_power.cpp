/*
 * Plays the system's power service by recording what it is asked and letting a test drive sleep
 * and wake. Each handle puts a pointer to its own entry in a list shared with the SimPower and
 * takes it out when destroyed. Each sleep hands the application a `done` tied to that round by a
 * counter, so only an answer to the latest one is noted.
 */
#include "platform/power/sim/sim_power.h"

#include <algorithm>

namespace pelorin::power {

struct SimPower::Held {
  std::string reason;
};

// Removes itself from the list it was added to, which may outlive the SimPower.
class SimPower::SimActivity final : public Activity {
 public:
  SimActivity(std::shared_ptr<std::vector<Held*>> held, std::string reason)
      : held_(std::move(held)), entry_{std::move(reason)} {
    held_->push_back(&entry_);
  }
  ~SimActivity() override { std::erase(*held_, &entry_); }

 private:
  std::shared_ptr<std::vector<Held*>> held_;
  Held entry_;
};

SimPower::SimPower() : held_(std::make_shared<std::vector<Held*>>()) {}

SimPower::~SimPower() = default;

std::unique_ptr<Activity> SimPower::beginActivity(const std::string& reason) {
  ++begun_;
  return std::make_unique<SimActivity>(held_, reason);
}

void SimPower::setSleepHandlers(SleepHandlers handlers) { handlers_ = std::move(handlers); }

std::vector<std::string> SimPower::heldActivities() const {
  std::vector<std::string> reasons;
  for (const Held* held : *held_) reasons.push_back(held->reason);
  return reasons;
}

bool SimPower::sleep() {
  if (!handlers_.willSleep) return false;
  letGo_ = false;
  // A `done` kept from an earlier sleep counts no more.
  unsigned count = ++*sleepCount_;
  // The weak pointer expires with the SimPower, so a `done` called after its destruction never
  // touches `this`.
  std::weak_ptr<unsigned> counter = sleepCount_;
  handlers_.willSleep([this, counter, count] {
    auto current = counter.lock();
    if (current && *current == count) letGo_ = true;
  });
  return true;
}

bool SimPower::wake() {
  if (!handlers_.didWake) return false;
  handlers_.didWake();
  return true;
}

}  // namespace pelorin::power
