#pragma once
// An appearance that tests set by hand.
#include "platform/appearance/appearance_service.h"

namespace pelorin::appearance {

class SimAppearance final : public AppearanceService {
 public:
  explicit SimAppearance(Appearance initial = {}) : current_(initial) {}

  Appearance current() const override { return current_; }
  void setChangeHandler(ChangeHandler handler) override { handler_ = std::move(handler); }

  // Reports a change to the handler, like a desktop switching its choice.
  void set(const Appearance& appearance);

 private:
  Appearance current_;
  ChangeHandler handler_;
};

}  // namespace pelorin::appearance
