#pragma once
// A pointer whose place and image the test sets.
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/pointer/pointer_source.h"

namespace pelorin::platform {

class SimPointerSource final : public PointerSource {
 public:
  std::optional<DisplayPoint> location() override;
  std::optional<PointerImage> image() override;
  // Moves the pointer (the next location() reads it) unless warps are refused.
  bool warp(DisplayPoint location) override;

  // Nothing makes location() fail, as when the server is gone.
  void setLocation(std::optional<DisplayPoint> location);
  void setImage(std::optional<PointerImage> image);
  int imageReads() const { return imageReads_.load(); }
  void refuseWarps(bool refuse);
  std::vector<DisplayPoint> warps() const;  // every warp made, oldest first
  int locationReads() const { return locationReads_.load(); }

 private:
  mutable std::mutex mutex_;
  std::optional<DisplayPoint> location_ = DisplayPoint{0, 0};
  std::optional<PointerImage> image_;
  std::atomic<int> imageReads_{0};
  std::atomic<int> locationReads_{0};
  bool refuseWarps_ = false;
  std::vector<DisplayPoint> warps_;
};

}  // namespace pelorin::platform
