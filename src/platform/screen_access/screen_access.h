#pragma once
// Permission to capture the screen, where the system asks the user for it.
namespace pelorin::screen_access {

class ScreenAccess {
 public:
  virtual ~ScreenAccess() = default;
  // Whether capture is allowed now; never asks the user.
  virtual bool preflight() const = 0;
  // Lets the system ask the user, once; the answer shows in a later preflight().
  virtual void request() = 0;
};

}  // namespace pelorin::screen_access
