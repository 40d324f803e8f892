/*
 * Stores the new appearance before calling the handler, which equal values never reach.
 */
#include "platform/appearance/sim/sim_appearance.h"

namespace pelorin::appearance {

void SimAppearance::set(const Appearance& appearance) {
  if (appearance == current_) return;
  current_ = appearance;
  if (handler_) handler_(current_);
}

}  // namespace pelorin::appearance
