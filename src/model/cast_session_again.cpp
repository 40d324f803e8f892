// A restart of the same request in another form after a refusal by the TV.
#include "model/cast_model.h"

namespace pelorin {

void CastModel::castAgain(const CastSessionRequest& request, const CastDevice& device, const VideoQuality& quality,
                          const std::string& phase) {
  const DisplayReadability carried =
      readability(request.profile.readability, request.profile.quality, quality, request.profile.screens);
  DeviceProfile profile = request.profile;
  profile.quality = quality;
  profile.readability = carried;
  preferences_.save(profile, device.id);
  // The task below restarts from this stored request, not from the parameter, so the new profile
  // must be written here too.
  if (reconnection_.request) reconnection_.request->profile = profile;
  if (selectedDevice_ == device.id) {
    applyingProfile_ = true;
    setQuality(quality);
    setReadability(carried);
    applyingProfile_ = false;
  }
  refreshUltraHD();
  // Handlers that compare the old token stop acting from here, and a further increment before the
  // task runs makes it return at once.
  const std::int64_t token = ++generation_;
  setPhase(phase);
  auto again = [](CastModel* self, std::int64_t token, CastDevice device) -> base::Task<> {
    if (self->generation_ != token) co_return;
    co_await self->cleanUpSession();
    // Read again after the suspension: the stored request may by then be gone or belong to another
    // TV.
    if (self->reconnection_.request && self->reconnection_.request->deviceID == device.id) {
      co_await self->startSession(*self->reconnection_.request, device);
    }
  };
  spawnOwned(again(this, token, device));
}

}  // namespace pelorin
