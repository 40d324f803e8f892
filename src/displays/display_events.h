#pragma once
// Process-wide record of the display reconfiguration notifications: whether a
// reconfiguration is under way, how many began and ended, which displays were
// added, and how many configuration transactions this program completed.
// Every field is read and written only while holding `lock`, one short step
// at a time; no other lock is taken and no platform call made while holding it.
#include <cstdint>
#include <mutex>
#include <set>

namespace pelorin {

class DisplayEvents {
 public:
  static DisplayEvents& shared();

  // Registers the reconfiguration callback, once per process.
  void start();

  std::mutex lock;
  bool registered = false;
  // A reconfiguration has begun and no end notification has come since.
  bool open = false;
  // Displays reported as added and not removed since; callers may remove ids.
  std::set<std::uint32_t> attachedIDs;
  std::int64_t reconfigurationCount = 0;
  std::int64_t transactionCount = 0;
  std::int64_t endCount = 0;

 private:
  DisplayEvents() = default;
  static void callback(std::uint32_t display, std::uint32_t flags);
  // With `lock` held.
  void record(std::uint32_t display, std::uint32_t flags);
};

}  // namespace pelorin
