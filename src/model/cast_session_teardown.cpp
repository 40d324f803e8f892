// The end of every Cast session: the user's stop, a failure, or a restart.
// The session's objects are released in one fixed order and the published
// state comes back to rest.
#include <cmath>

#include "base/localized.h"
#include "model/cast_model.h"

namespace pelorin {
namespace {

// What the teardown takes from the model before releasing anything.
struct TeardownBundle {
  std::shared_ptr<ScreenCapture> capture;
  std::shared_ptr<AirPlaySession> airPlay;
  std::shared_ptr<NativeSender> sender;
  std::shared_ptr<CastChannel> channel;
  std::optional<CastChannel::ReceiverVolume> volumeToRestore;
  std::string volumeDevice;
  std::vector<VirtualDisplayHandle> virtualDisplays;
  std::unique_ptr<DisplayArrangement> arrangement;
};

}  // namespace

base::Task<> CastModel::stop() {
  liveAdaptive_.reset();
  if (displayTask_) displayTask_.cancel();
  displayTask_ = {};
  if (settleTask_) settleTask_.cancel();
  settleTask_ = {};
  reconnection_.clear();
  cancelRetry();
  setReconnecting(false);
  setError(std::nullopt);
  co_await cleanUpSession();
}

base::Task<> CastModel::cleanUpSession() {
  if (cleanupTask_) {
    base::Handle<> running = cleanupTask_;
    try {
      co_await running;
    } catch (const base::TaskCancelled&) {
    }
    co_return;
  }

  setStopping(true);
  ++generation_;
  setStreaming(false);
  if (startupTimeout_) {
    startupTimeout_.cancel();
    startupTimeout_ = {};
  }
  // The AirPlay engine stops watching at once; its transaction and restores
  // come in the teardown's order below.
  std::shared_ptr<AirPlaySession> airPlay = std::move(airPlaySession_);
  airPlaySession_.reset();
  const bool wasAirPlay = liveIsAirPlay_;
  if (airPlay) airPlay->halt();
  if (airPlayHelpTask_) airPlayHelpTask_.cancel();
  airPlayHelpTask_ = {};
  if (streamRestartTask_) streamRestartTask_.cancel();
  streamRestartTask_ = {};
  setAirPlayWaiting(false);
  setAirPlayInstruction({});
  setAirPlayHelp({});
  airPlayPresented_ = false;
  airPlayLink_ = AirPlayLink::waiting;
  setPhase(L("Arrêt de la diffusion…"));

  // An AirPlay session without statistics (the lab's simulated TV) sends none.
  if (castSummary_ && (!wasAirPlay || airPlaySummary_)) {
    const base::TimePoint now = queue_.now();
    Json::Value payload = castSummary_->payload(endReason_, now);
    payload["target"] = wasAirPlay ? "airplay" : "cast";
    if (airPlaySummary_) {
      payload["family"] = airPlaySummary_->family;
      payload["linkKind"] = airPlaySummary_->linkKind;
      payload["disconnects"] = Json::Int64(airPlaySummary_->disconnects);
      const double waited = base::seconds(airPlaySummary_->linked.value_or(now) - airPlaySummary_->started);
      payload["waitSeconds"] = Json::Int64(std::llround(waited));
    }
    const double minutes = base::seconds(now - castSummary_->started) / 60.0;
    session_.telemetry->signal("Cast.ended", payload, minutes);
  }
  castSummary_.reset();
  airPlaySummary_.reset();

  auto bundle = std::make_shared<TeardownBundle>();
  bundle->capture = std::move(capture_);
  bundle->airPlay = airPlay;
  bundle->sender = std::move(sender_);
  bundle->channel = std::move(channel_);
  bundle->volumeToRestore = volumeKeys_.toRestore;
  bundle->volumeDevice = volumeKeys_.deviceID;
  bundle->virtualDisplays = std::move(virtualDisplays_);
  bundle->arrangement = std::move(arrangement_);
  virtualDisplays_.clear();
  volumeKeys_ = TVVolumeKeys{};
  receiverVolume_.reset();
  lastMacVolume_.reset();
  capture_.reset();
  sender_.reset();
  channel_.reset();
  livePlan_.reset();
  filters_.clear();
  liveDisplayIDs_.clear();

  auto teardown = [](CastModel* self, std::shared_ptr<TeardownBundle> bundle) -> base::Task<> {
    if (bundle->capture) co_await bundle->capture->stop();
    if (bundle->airPlay) {
      co_await bundle->airPlay->stopTransaction();
      bundle->airPlay->closeWindow();
      bundle->airPlay->restoreSound();
    }
    if (bundle->sender) bundle->sender->teardown();
    if (bundle->channel && !bundle->channel->closing()) {
      if (bundle->volumeToRestore) {
        bundle->channel->setReceiverVolume(bundle->volumeToRestore->level, bundle->volumeToRestore->muted);
        bundle->channel->close(true);
        self->preferences_.setVolumeToRestore(std::nullopt, bundle->volumeDevice);
      } else {
        bundle->channel->close(true);
      }
    }
    for (auto& display : bundle->virtualDisplays) display.reset();
    if (bundle->airPlay) bundle->airPlay->removeFakeTV();
    if (bundle->arrangement) {
      DisplayArrangement* arrangement = bundle->arrangement.get();
      auto restore = [arrangement](std::function<void(bool)> done) { arrangement->restoreAfterRemoving(std::move(done)); };
      try {
        co_await base::completion<bool>(restore);
      } catch (const base::TaskCancelled&) {
        arrangement->cancelRestoreWaits();
      }
    }
    if (bundle->airPlay) co_await bundle->airPlay->restoreMacPlaces();
    // Released here, in the order taken.
    bundle->capture.reset();
    bundle->airPlay.reset();
    bundle->sender.reset();
    bundle->channel.reset();
    bundle->virtualDisplays.clear();
    bundle->arrangement.reset();
  };
  cleanupTask_ = spawnOwned(teardown(this, bundle));
  base::Handle<> running = cleanupTask_;
  try {
    co_await running;
  } catch (const base::TaskCancelled&) {
  }

  cleanupTask_ = {};
  streamingActivity_.reset();
  setBusy(reconnection_.waiting);
  setStopping(false);
  setStats("");
  setTransportStats("");
  liveIsAirPlay_ = false;
  setReconnecting(reconnection_.waiting);
  setPhase(L("Prêt à diffuser"));
  setDetail(L("Choisis ce que tu veux partager et ta Chromecast."));
  refreshUltraHD();
  if (reconnection_.waiting) {
    setPhase(reconnection_.asleep ? L("Diffusion en pause") : L("Reconnexion en cours…"));
    std::string name = reconnection_.request ? reconnection_.request->deviceName : L("la TV");
    setDetail(L("La même source sera reprise sur ", name, ". Arrêter annule la reprise."));
  }
  if (wasAirPlay) {
    // Whether the system still mirrors to the TV is watched from here on.
    const std::optional<std::uint32_t> tv = airPlay ? airPlay->tv() : std::nullopt;
    if (airPlayDeviceID_ && tv) lastAirPlayTV_ = std::make_pair(*airPlayDeviceID_, *tv);
    watchAirPlayStillConnected(tv);
  }
  scheduleReconnect(0);
}

}  // namespace pelorin
