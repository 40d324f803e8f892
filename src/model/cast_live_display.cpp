// The text size, place, main display and tiles of a live session, taken in
// place where the session can, and kept in the resumable request.
#include "model/cast_model.h"

namespace pelorin {

void CastModel::updateLiveDisplay() {
  if (!streaming_ || stopping_ || applyingProfile_ || !reconnection_.request) return;
  // AirPlay sessions take their live changes on their own road.
  if (reconnection_.request->isAirPlay) return;
  if (reconnection_.request->profile.mode == CastMode::extended) {
    // The screens of an extended session are not held here: start afresh.
    restartIfLive();
    return;
  }
  // A shared screen or window: nothing changes on the TV; a resume takes the
  // new settings.
  reconnection_.request->profile = currentProfile(reconnection_.request->deviceID);
}

}  // namespace pelorin
