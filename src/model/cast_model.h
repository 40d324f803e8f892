#pragma once
// The one controller of the casting session: the user's choices, the per-TV
// profiles, the sources and the TV choice that the main window and the
// menu-bar panel show and change. Plain C++, main queue only.
//
// A write to a published property stores the value, tells the observers and
// then runs the property's change handler with the old value (also when the
// value did not change).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "airplay/airplay.h"
#include "airplay/airplay_session.h"
#include "base/defaults.h"
#include "base/main_queue.h"
#include "base/task.h"
#include "capture/cursor_overlay.h"
#include "capture/screen_capture.h"
#include "capture/tv_volume_keys.h"
#include "capture/ultra_hd_encoder_capacity.h"
#include "capture/video_quality.h"
#include "cast/cast_channel.h"
#include "cast/cast_device.h"
#include "cast/cast_discovery.h"
#include "displays/display_arrangement.h"
#include "displays/display_position.h"
#include "displays/display_readability.h"
#include "displays/tile_arrangement.h"
#include "model/cast_mode.h"
#include "model/cast_preferences.h"
#include "model/cast_session_services.h"
#include "model/cast_session_summary.h"
#include "model/cast_start_values.h"
#include "model/device_profile.h"
#include "model/early_sound_stalls.h"
#include "model/extended_screens.h"
#include "model/first_frame_signal.h"
#include "model/streaming_activity.h"
#include "model/reconnection_state.h"
#include "model/source_listing.h"
#include "platform/dnssd/service_browser.h"
#include "platform/screen_access/screen_access.h"
#include "platform/system/system_info.h"
#include "displays/tile_plan.h"
#include "sender/adaptive_stream.h"
#include "sender/cast_priority.h"
#include "sender/native_sender.h"

namespace pelorin {

// The Cast-side choices an AirPlay TV overrides.
struct CastSideChoice {
  CastMode mode = CastMode::screen;
  std::int64_t screenCount = 1;
  VideoQuality quality;
  bool operator==(const CastSideChoice&) const = default;
};

// What the model runs on, chosen when the application is wired.
struct CastModelServices {
  base::MainQueue& queue;
  base::Defaults& defaults;
  dnssd::BrowserFactory makeBrowser;
  dnssd::BrowserFactory makeAirPlayBrowser;
  SourceListing& listing;
  screen_access::ScreenAccess& screenAccess;
  const system::SystemInfo& systemInfo;
  // 4K is offered whatever the TV reports.
  bool forceUltraHD = false;
  Environment environment = CastDiscovery::processEnvironment();
  CastDiscoveryOptions discoveryOptions = {};
  // This application's windows are never offered for sharing.
  std::int64_t ownProcessID = currentProcessID();
  // Needed once a session starts.
  CastSessionServices session = {};
  // The one-time measurement of the 4K encoder; without it none runs.
  std::function<base::Task<std::optional<UltraHDEncoderCapacity>>()> measureUltraHDEncoder;

  static std::int64_t currentProcessID();
};

class CastModel final {
 public:
  enum class Property {
    mode,
    quality,
    selectedDevice,
    ultraHDFrameRate,
    readability,
    placement,
    screenCount,
    tileArrangement,
    useTVAsMain,
    autoReconnect,
    cursorPercent,
    priority,
    audioOnTV,
    airPlayBeta,
    reconnecting,
    selectedDisplay,
    selectedWindow,
    displays,
    windows,
    permitted,
    phase,
    detail,
    busy,
    streaming,
    stopping,
    loading,
    error,
    stats,
    transportStats,
    airPlayWaiting,
    airPlayInstruction,
    airPlayHelp,
    airPlayStillConnected,
  };
  using Observer = std::function<void(Property)>;
  using ObserverId = std::uint64_t;

  explicit CastModel(CastModelServices services);
  ~CastModel();
  CastModel(const CastModel&) = delete;
  CastModel& operator=(const CastModel&) = delete;

  ObserverId observe(Observer observer);
  void removeObserver(ObserverId id);

  // Published properties.
  CastMode mode() const { return mode_; }
  void setMode(CastMode mode);
  const VideoQuality& quality() const { return quality_; }
  void setQuality(VideoQuality quality);
  const std::string& selectedDevice() const { return selectedDevice_; }
  std::optional<std::int64_t> ultraHDFrameRate() const { return ultraHDFrameRate_; }
  DisplayReadability readability() const { return readability_; }
  void setReadability(DisplayReadability readability);
  DisplayPosition placement() const { return placement_; }
  void setPlacement(DisplayPosition placement);
  std::int64_t screenCount() const { return screenCount_; }
  void setScreenCount(std::int64_t count);
  const TileArrangement& tileArrangement() const { return tileArrangement_; }
  void setTileArrangement(TileArrangement arrangement);
  bool useTVAsMain() const { return useTVAsMain_; }
  void setUseTVAsMain(bool main);
  bool autoReconnect() const { return autoReconnect_; }
  void setAutoReconnect(bool enabled);
  std::int64_t cursorPercent() const { return cursorPercent_; }
  void setCursorPercent(std::int64_t percent);
  CastPriority priority() const { return priority_; }
  void setPriority(CastPriority priority);
  bool audioOnTV() const { return audioOnTV_; }
  void setAudioOnTV(bool onTV);
  bool airPlayBeta() const { return airPlayBeta_; }
  void setAirPlayBeta(bool enabled);
  bool reconnecting() const { return reconnecting_; }
  std::uint32_t selectedDisplay() const { return selectedDisplay_; }
  void setSelectedDisplay(std::uint32_t displayID);
  std::uint32_t selectedWindow() const { return selectedWindow_; }
  void setSelectedWindow(std::uint32_t windowID);
  const std::vector<ShareableDisplay>& displays() const { return displays_; }
  const std::vector<ShareableWindow>& windows() const { return windows_; }
  bool permitted() const { return permitted_; }
  void setPermitted(bool permitted);
  const std::string& phase() const { return phase_; }
  void setPhase(std::string phase);
  const std::string& detail() const { return detail_; }
  void setDetail(std::string detail);
  // The session flags; the session's start, callbacks and teardown write them.
  bool busy() const { return busy_; }
  void setBusy(bool busy);
  bool streaming() const { return streaming_; }
  void setStreaming(bool streaming);
  bool stopping() const { return stopping_; }
  void setStopping(bool stopping);
  bool loading() const { return loading_; }
  const std::optional<std::string>& error() const { return error_; }
  void setError(std::optional<std::string> error);
  const std::string& stats() const { return stats_; }
  void setStats(std::string stats);
  const std::string& transportStats() const { return transportStats_; }
  // What the user has to do while an AirPlay session waits for the
  // mirroring; the AirPlay session writes them.
  bool airPlayWaiting() const { return airPlayWaiting_; }
  void setAirPlayWaiting(bool waiting);
  const std::vector<std::string>& airPlayInstruction() const { return airPlayInstruction_; }
  void setAirPlayInstruction(std::vector<std::string> steps);
  const std::vector<std::string>& airPlayHelp() const { return airPlayHelp_; }
  void setAirPlayHelp(std::vector<std::string> help);
  bool airPlayStillConnected() const { return airPlayStillConnected_; }

  // Plain state.
  const std::vector<CastDevice>& publishedDevices() const { return publishedDevices_; }
  bool virtualAvailable() const { return virtualAvailable_; }
  CastDiscovery& discovery() { return *discovery_; }
  const CastDiscovery& discovery() const { return *discovery_; }
  CastPreferences& preferences() { return preferences_; }
  bool forceUltraHD() const { return forceUltraHD_; }
  const ReconnectionState& reconnection() const { return reconnection_; }
  bool applyingProfile() const { return applyingProfile_; }
  bool userChoseDevice() const { return userChoseDevice_; }
  // The current or last session goes to an AirPlay TV.
  bool liveIsAirPlay() const { return liveIsAirPlay_; }
  void setLiveIsAirPlay(bool airPlay) { liveIsAirPlay_ = airPlay; }

  // The AirPlay session of the current start, its last link, whether its
  // canvas shows a picture, and the TV display of an earlier session.
  const std::shared_ptr<AirPlaySession>& airPlaySession() const { return airPlaySession_; }
  AirPlayLink airPlayLink() const { return airPlayLink_; }
  bool airPlayPresented() const { return airPlayPresented_; }
  const std::optional<std::pair<std::string, std::uint32_t>>& lastAirPlayTV() const { return lastAirPlayTV_; }

  // Derived, computed at every read.
  bool settingsLocked() const;
  bool selectedIsAirPlay() const;
  std::optional<std::string> startUnavailableReason() const;

  // The user picks a TV.
  void choose(const std::string& deviceId);
  // The names under which the discovered TVs are listed when some look
  // alike (device id → name to show); the others go by their own name.
  std::map<std::string, std::string> distinctDeviceNames() const;

  // Sources and TV selection.
  void refreshSources();
  void selectDefaultDevice(const std::vector<CastDevice>& devices);

  // Profiles and 4K.
  DeviceProfile currentProfile(const std::string& deviceId);
  void saveProfile();
  void loadProfile();
  void refreshUltraHD();
  // Remembers the Cast-side mode, screen count and quality before an AirPlay
  // TV imposes its own; kept once, until a Cast profile loads.
  void keepCastSide();
  const std::optional<CastSideChoice>& castSideBeforeAirPlay() const { return castSideBeforeAirPlay_; }
  bool measuringEncoder() const { return static_cast<bool>(encoderProbe_); }

  // Live changes of a streaming Cast session.
  // The session takes the text size, place, main display and tiles in place.
  void updateLiveDisplay();
  // Restarts the session with the current settings; requests within 600 ms
  // make one restart.
  void restartIfLive();
  // Hands the model's priority to the live rate adaptation.
  void applyPriorityLive();

  // The TV's volume follows this computer's, and the other way round.
  void macVolumeChanged(const MacVolume& volume);
  void receiverVolumeReported(const CastChannel::ReceiverVolume& volume);

  // What one start's handlers keep.
  struct SessionStart;

  // Sessions. startSelected() starts the chosen TV when startUnavailableReason
  // allows it; start() freezes the current choices into a request.
  base::Task<> startSelected();
  base::Task<> start(CastDevice device);
  // The user's stop: forgets the request, then tears the session down.
  base::Task<> stop();
  // Every failure of a starting or live session ends here; stale tokens and
  // failures during a teardown are ignored.
  void failed(const std::string& message, std::int64_t token, CastFailureDisposition disposition);
  // The first picture must come within `seconds`, or the session fails.
  void armStartupTimeout(double seconds, std::int64_t token);

  // The session token: raised at every start, failure and teardown.
  std::int64_t generation() const { return generation_; }
  const std::optional<CastSessionSummary>& castSummary() const { return castSummary_; }
  const std::string& endReason() const { return endReason_; }
  bool audioDeclined() const { return audioDeclined_; }
  const std::vector<platform::ContentFilter>& filters() const { return filters_; }
  const std::optional<TilePlan>& livePlan() const { return livePlan_; }
  std::shared_ptr<const AdaptiveStream> liveAdaptive() const { return liveAdaptive_; }
  std::shared_ptr<ScreenCapture> liveCapture() const { return liveCapture_.lock(); }
  std::shared_ptr<NativeSender> liveSender() const { return liveSender_.lock(); }
  bool holdsSession() const { return channel_ || sender_ || capture_; }
  bool tearingDown() const { return static_cast<bool>(cleanupTask_); }
  // The extended screens of the session: every display made so far, the
  // numbers of those captured, the desktop arrangement and its settling.
  const std::vector<VirtualDisplayHandle>& virtualDisplays() const { return virtualDisplays_; }
  const std::vector<std::uint32_t>& liveDisplayIDs() const { return liveDisplayIDs_; }
  const DisplayArrangement* arrangement() const { return arrangement_.get(); }
  bool settling() const { return settleTask_ && !settleTask_.done(); }

  // The pointer regions of a tile plan over the captured displays: one per
  // drawn tile, none for a window.
  static std::vector<CursorOverlay::Region> pointerRegions(const TilePlan& plan,
                                                           const std::vector<std::uint32_t>& displayIDs);

  // AirPlay TVs: what one imposes on a profile (extended screens, 1080p,
  // the screen counts the engine can share), whether its display is online
  // (with `tv`, that display; without, any display that looks like one),
  // and the watch run after a session that publishes it in
  // airPlayStillConnected every 2 s for at most 600 s.
  static DeviceProfile airPlayProfile(DeviceProfile profile);
  static bool airPlayScreenOnline(std::optional<std::uint32_t> tv);
  void watchAirPlayStillConnected(std::optional<std::uint32_t> tv);
  // A new AirPlay start: the watch ends and the flag is cleared.
  void resetAirPlayStillConnected();
  static constexpr base::Duration kStillConnectedPoll = std::chrono::seconds(2);
  static constexpr base::Duration kStillConnectedFor = std::chrono::seconds(600);
  // A live AirPlay session takes a new tile arrangement or text size; only
  // the request's device id is read.
  void updateLiveAirPlay(const CastSessionRequest& request);
  // The statistics of one AirPlay session, for "Cast.ended".
  struct AirPlaySummary {
    std::string family;
    base::TimePoint started;
    std::optional<base::TimePoint> linked;
    std::string linkKind = "none";
    std::int64_t disconnects = 0;
  };
  // There is no system version to read here: the instruction leaves out
  // what depends on it.
  static constexpr AirPlay::SystemVersion kAirPlaySystemVersion{};

  // The text size carried from one quality to another: scaled by the width
  // ratio only for one screen crossing the 1080p line.
  static DisplayReadability readability(DisplayReadability readability, const VideoQuality& from,
                                        const VideoQuality& to, std::int64_t screens);

 private:
  // Why an AirPlay TV that nothing here can mirror to is refused.
  static std::string airPlayRefusal();
  void notify(Property property);
  template <typename T>
  void write(T& field, T value, Property property) {
    field = std::move(value);
    notify(property);
  }
  void setSelectedDevice(std::string deviceId);
  void setReconnecting(bool reconnecting);
  void setTransportStats(std::string text);
  void setUltraHDFrameRate(std::optional<std::int64_t> rate);
  void setLoading(bool loading);

  void qualityChanged(const VideoQuality& old);
  void selectedDeviceChanged(const std::string& old);
  // A device never cast to that shows the name of a TV the user cast to
  // (`known`, from the preferences): never chosen nor started for the user.
  bool posesAsKnownTV(const CastDevice& device, const std::map<std::string, std::string>& known) const;
  // The chosen TV's text when it cannot take a start: not listed, or a
  // device the user did not choose posing as a known TV.
  std::optional<std::string> chosenTVUnavailable() const;
  // A write to the TV, mode, screen count or quality while an AirPlay session
  // runs or ends is undone through `writeOld`; true when locked.
  bool keptForAirPlay(const std::function<void()>& writeOld);
  bool airPlayLocked() const { return liveIsAirPlay_ && (busy_ || stopping_); }
  base::Task<> measureEncoder(std::uint64_t run);
  // A session start wins over a running measurement.
  void cancelEncoderProbe();
  base::Task<> restartWithNewSettings();
  // The debounced in-place change of an extended session's screens.
  base::Task<> changeLiveScreens(std::int64_t token);
  // New modes, places and main display for the live screens; throws
  // CastError or DisplayArrangement::ArrangementError.
  void applyLiveScreens(const TilePlan& plan, DisplayPosition placement, bool makeMain);
  void refreshWiFiAdvice();
  void devicesDelivered(const std::vector<CastDevice>& devices);
  void handleDevices();
  void sourcesRead(std::optional<ShareableContent> content, const std::string& failure);
  const CastDevice* device(const std::string& deviceId) const;

  // Session start, callbacks, failure and teardown.
  base::Task<> startSession(CastSessionRequest request, CastDevice device);
  // The extended screens of a Cast start, up to the common set-up.
  base::Task<> startExtended(std::shared_ptr<SessionStart> start);
  // One display per serial, each appended to virtualDisplays_ the moment
  // its handle exists, each awaited until the system made it; throws
  // CastError. Returns early once `token` is stale: the caller checks.
  base::Task<std::vector<ExtendedScreen>> createScreens(std::vector<std::uint32_t> serials, TilePlan plan,
                                                        TileLayout layout, std::int64_t token);
  // Keeps the arrangement in place for the next three seconds.
  void settleArrangement();
  base::Task<> startCapturing(std::shared_ptr<SessionStart> start, std::vector<platform::ContentFilter> filters,
                              std::vector<std::uint32_t> displayIDs);
  void wireHandlers(const std::shared_ptr<SessionStart>& start);
  // The user's answer in the system's sharing dialog: the TV launches only
  // after a yes; a no ends the start.
  void consentAnswered(std::int64_t token, const std::optional<platform::CaptureError>& refusal);
  // Whether a capture that failed to start is tried again: only a resume
  // of a cast that ran, and only for what a new attempt may cure.
  CastFailureDisposition captureStartDisposition(const std::exception& error) const;
  void authorizationPending(std::int64_t token, const CastDevice& device);
  void receiverConnected(const SessionStart& start, const std::string& transport);
  void firstPicture(std::int64_t token, const VideoQuality& picture, const CastDevice& device, CastMode mode);
  void captureStats(std::int64_t token, const VideoQuality& picture, const AdaptiveStream& adaptive,
                    std::int64_t sent, std::int64_t dropped);
  void senderTelemetry(const SessionStart& start, const SenderTelemetry& sample);
  void senderReady(const std::shared_ptr<SessionStart>& start);
  base::Task<> startCaptureWhenReady(std::shared_ptr<SessionStart> start, std::shared_ptr<ScreenCapture> capture,
                                     std::int64_t maximumBitRate, std::int64_t frameRate);
  // The part of a failure that may spare the session by restarting it in a
  // form the TV takes (another sound codec); true when it did.
  bool recoveredBeforeFailing(std::int64_t token, CastFailureDisposition disposition);
  // Refusals that restart the session in a form the TV takes; soundRefused
  // answers true when it restarted it.
  bool soundRefused(AudioCodec codec, const CastSessionRequest& request, const CastDevice& device,
                    std::int64_t token);
  void formatRefused(const std::string& text, const std::optional<ReceiverLimits>& limits,
                     const VideoQuality& quality, const CastSessionRequest& request, const CastDevice& device,
                     std::int64_t token);
  void ultraHDRefused(const std::string& text, const std::optional<ReceiverLimits>& limits,
                      const CastSessionRequest& request, const CastDevice& device, std::int64_t token);
  void castAgain(const CastSessionRequest& request, const CastDevice& device, const VideoQuality& quality,
                 const std::string& phase);
  // The listed TV of that id, or null.
  const CastDevice* listedDevice(const std::string& deviceId) const;

  // Resuming, sleep and wake.
  void scheduleReconnect(double minimumDelay);
  base::Task<> reconnectAttempt(double wait, std::uint64_t revision);
  void restartDiscovery();
  void cancelRetry();
  void autoReconnectChanged();
  void followSleep();
  base::Task<> systemWillSleep();
  void systemDidWake();
  base::Task<> cleanUpSession();
  base::Task<> cleanUpWhenCurrent(std::int64_t token, bool nextTurn);
  bool isAudioOpusAvailable() const;

  // The AirPlay road: the start, the engine's callbacks, the steps shown to
  // the user, going live and the capture's restarts.
  base::Task<> startAirPlay(CastSessionRequest request, CastDevice device, std::int64_t token);
  void wire(const std::shared_ptr<AirPlaySession>& session, const CastDevice& device, std::int64_t token);
  void airPlayLinked(AirPlayLink link, const CastDevice& device, std::int64_t token);
  void airPlayGoesLive();
  void showAirPlayInstruction(const CastDevice& device);
  void airPlayStreamError(const std::exception& error, std::int64_t token);
  base::Handle<> restartAirPlayCapture(base::Duration after, std::int64_t token);
  base::Task<> changeLiveAirPlay(std::int64_t token, std::string deviceID);
  template <typename T>
  base::Handle<T> spawnOwned(base::Task<T> task) {
    return base::spawn(queue_, std::move(task), std::weak_ptr<const void>(self_));
  }

  base::MainQueue& queue_;
  base::Defaults& defaults_;
  SourceListing& listing_;
  screen_access::ScreenAccess& screenAccess_;
  const system::SystemInfo& systemInfo_;
  std::int64_t ownProcessID_;

  CastMode mode_ = CastMode::screen;
  VideoQuality quality_;
  std::string selectedDevice_;
  // The selected TV's name when it was last listed: told when it is away.
  std::string selectedName_;
  std::optional<std::int64_t> ultraHDFrameRate_;
  DisplayReadability readability_;
  DisplayPosition placement_ = DisplayPosition::right;
  std::int64_t screenCount_ = 1;
  TileArrangement tileArrangement_;
  bool useTVAsMain_ = false;
  bool autoReconnect_ = true;
  std::int64_t cursorPercent_ = 150;
  CastPriority priority_ = CastPriority::reactive;
  bool audioOnTV_ = true;
  bool airPlayBeta_ = false;
  bool reconnecting_ = false;
  std::uint32_t selectedDisplay_ = 0;
  std::uint32_t selectedWindow_ = 0;
  std::vector<ShareableDisplay> displays_;
  std::vector<ShareableWindow> windows_;
  bool permitted_ = false;
  std::string phase_;
  std::string detail_;
  bool busy_ = false;
  bool streaming_ = false;
  bool stopping_ = false;
  bool loading_ = false;
  std::optional<std::string> error_;
  std::string stats_;
  std::string transportStats_;
  bool airPlayWaiting_ = false;
  std::vector<std::string> airPlayInstruction_;
  std::vector<std::string> airPlayHelp_;
  bool airPlayStillConnected_ = false;

  std::vector<CastDevice> publishedDevices_;
  bool virtualAvailable_ = false;
  std::unique_ptr<CastDiscovery> discovery_;
  CastPreferences preferences_;
  bool forceUltraHD_ = false;
  ReconnectionState reconnection_;
  bool applyingProfile_ = false;
  bool userChoseDevice_ = false;
  bool liveIsAirPlay_ = false;
  bool undoingLockedChange_ = false;
  std::optional<CastSideChoice> castSideBeforeAirPlay_;
  base::Handle<> encoderProbe_;
  // Raised at every measurement start and cancellation: a task whose number
  // is no longer current was cancelled.
  std::uint64_t encoderProbeRun_ = 0;
  base::Handle<> restartTask_;
  base::Handle<> displayTask_;
  base::Handle<> stillConnectedTask_;
  // The advice line and when it was read; cleared at every start.
  std::optional<std::pair<std::optional<std::string>, base::TimePoint>> wifiAdvice_;

  CastSessionServices session_;
  std::function<base::Task<std::optional<UltraHDEncoderCapacity>>()> measureUltraHDEncoder_;
  std::int64_t generation_ = 0;
  bool audioDeclined_ = false;
  std::optional<std::pair<AudioCodec, SenderTelemetry>> lastSound_;
  std::int64_t soundProduced_ = 0;
  std::optional<base::TimePoint> soundFlowingSince_;
  std::optional<CastChannel::ReceiverVolume> receiverVolume_;
  TVVolumeKeys volumeKeys_;
  std::optional<MacVolume> lastMacVolume_;
  std::shared_ptr<CastChannel> channel_;
  std::shared_ptr<NativeSender> sender_;
  std::shared_ptr<ScreenCapture> capture_;
  std::vector<platform::ContentFilter> filters_;
  std::vector<std::uint32_t> liveDisplayIDs_;
  std::optional<TilePlan> livePlan_;
  std::vector<VirtualDisplayHandle> virtualDisplays_;
  std::unique_ptr<DisplayArrangement> arrangement_;
  base::Handle<> settleTask_;
  base::Handle<> cleanupTask_;
  base::Handle<> startupTimeout_;
  std::unique_ptr<StreamingActivity> streamingActivity_;
  std::shared_ptr<AdaptiveStream> liveAdaptive_;
  std::weak_ptr<ScreenCapture> liveCapture_;
  std::weak_ptr<NativeSender> liveSender_;
  std::optional<CastSessionSummary> castSummary_;
  std::string endReason_ = "stop";
  // Consecutive early sound stalls per TV, and the TVs whose sound codec was
  // switched once: both live as long as the model.
  EarlySoundStalls earlyStalls_;
  std::set<std::string> soundCodecSwitched_;
  // The pending resume attempt.
  base::Handle<> retryTask_;

  // The AirPlay session.
  std::shared_ptr<AirPlaySession> airPlaySession_;
  AirPlayLink airPlayLink_ = AirPlayLink::waiting;
  bool airPlayPresented_ = false;
  base::TimePoint airPlayWaitStarted_{};
  base::Handle<> airPlayHelpTask_;
  // Capture restarts of the last 60 seconds.
  std::vector<base::TimePoint> streamRestarts_;
  base::Handle<> streamRestartTask_;
  std::optional<std::string> airPlayDeviceID_;
  std::optional<std::pair<std::string, std::uint32_t>> lastAirPlayTV_;
  std::optional<AirPlaySummary> airPlaySummary_;

  CastDiscovery::ObserverId deviceSubscription_ = 0;
  // Lists delivered during one main-queue turn are handled once, after it.
  bool devicesPending_ = false;
  ObserverId nextObserver_ = 1;
  std::map<ObserverId, Observer> observers_;
  // Callbacks handed out hold this weakly and do nothing once the model is gone.
  std::shared_ptr<CastModel*> self_;
};

}  // namespace pelorin
