#pragma once
// A started updater: it checked once when it was made, and checks again when
// the user asks.
namespace pelorin::update {

class Updater {
 public:
  virtual ~Updater() = default;
  // Main thread: an immediate check that tells the user what it found.
  virtual void checkForUpdates() = 0;
};

}  // namespace pelorin::update
