#pragma once
// An updater that counts the checks it was asked for.
#include "platform/update/updater.h"

namespace pelorin::update {

class SimUpdater final : public Updater {
 public:
  void checkForUpdates() override { ++checks; }
  int checks = 0;
};

}  // namespace pelorin::update
