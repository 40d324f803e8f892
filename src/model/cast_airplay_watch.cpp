// What an AirPlay TV imposes on the settings, what the user is told while a
// session waits for the mirroring, and the watch that tells the user, after
// a session, that the system still mirrors to the TV.
#include <algorithm>

#include "airplay/airplay.h"
#include "model/cast_model.h"
#include "platform/display/display_server.h"

namespace pelorin {

DeviceProfile CastModel::airPlayProfile(DeviceProfile profile) {
  const auto [fewest, most] = std::minmax_element(AirPlay::screenCounts.begin(), AirPlay::screenCounts.end());
  profile.mode = CastMode::extended;
  profile.quality = *VideoQuality::fromRawValue("fullHD1080");
  profile.screens = std::clamp<std::int64_t>(profile.screens, *fewest, *most);
  return profile;
}

bool CastModel::airPlayScreenOnline(std::optional<std::uint32_t> tv) {
  std::shared_ptr<platform::DisplayServer> server = platform::currentDisplayServer();
  if (!server) return false;
  const std::optional<std::vector<platform::DisplayId>> online = server->onlineDisplays();
  if (!online) return false;
  if (tv) {
    if (std::find(online->begin(), online->end(), *tv) == online->end()) return false;
    const std::optional<platform::DisplayInfo> info = server->display(*tv);
    return info && info->vendor == AirPlay::airPlayVendor;
  }
  return std::any_of(online->begin(), online->end(), [&](platform::DisplayId id) {
    const std::optional<platform::DisplayInfo> info = server->display(id);
    return info && info->vendor == AirPlay::airPlayVendor && AirPlay::displayModels.contains(info->model) &&
           !info->builtin;
  });
}

void CastModel::setAirPlayWaiting(bool waiting) { write(airPlayWaiting_, waiting, Property::airPlayWaiting); }

void CastModel::setAirPlayInstruction(std::vector<std::string> steps) {
  write(airPlayInstruction_, std::move(steps), Property::airPlayInstruction);
}

void CastModel::setAirPlayHelp(std::vector<std::string> help) {
  write(airPlayHelp_, std::move(help), Property::airPlayHelp);
}

void CastModel::watchAirPlayStillConnected(std::optional<std::uint32_t> tv) {
  if (stillConnectedTask_) stillConnectedTask_.cancel();
  // Owned by the model: once it is gone the task is dropped at its next turn.
  auto watch = [](CastModel* self, std::optional<std::uint32_t> tv) -> base::Task<> {
    const base::TimePoint deadline = self->queue_.now() + kStillConnectedFor;
    while (self->queue_.now() < deadline) {
      const bool online = airPlayScreenOnline(tv);
      self->write(self->airPlayStillConnected_, online, Property::airPlayStillConnected);
      if (!online) co_return;
      try {
        co_await base::sleep(kStillConnectedPoll);
      } catch (const base::TaskCancelled&) {
        // Whoever cancelled owns the flag now.
        co_return;
      }
    }
    self->write(self->airPlayStillConnected_, false, Property::airPlayStillConnected);
  };
  stillConnectedTask_ = spawnOwned(watch(this, tv));
}

void CastModel::resetAirPlayStillConnected() {
  if (stillConnectedTask_) stillConnectedTask_.cancel();
  stillConnectedTask_ = {};
  write(airPlayStillConnected_, false, Property::airPlayStillConnected);
}

}  // namespace pelorin
