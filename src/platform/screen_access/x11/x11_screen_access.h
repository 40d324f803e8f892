#pragma once
// An X11 client may read every window of its display: access is always granted.
#include "platform/screen_access/screen_access.h"

namespace pelorin::screen_access {

class X11ScreenAccess final : public ScreenAccess {
 public:
  bool preflight() const override;
  void request() override;
};

}  // namespace pelorin::screen_access
