// The handlers of a Cast session: what the channel, the sender and the
// capture report, and the live adaptation. Handlers that change the model
// test their token on the main thread; those that only forward data to their
// own session's objects hold them weakly and test nothing.
#include <chrono>

#include "base/log.h"
#include "base/localized.h"
#include "model/cast_model.h"
#include "model/model_alive.h"
#include "model/cast_session_start.h"
#include "model/cast_session_texts.h"
#include "model/early_sound_stalls.h"
#include "model/native_message.h"
#include "model/wifi_advice.h"

namespace pelorin {
namespace {

using Start = std::shared_ptr<CastModel::SessionStart>;

// What the user reads when another device answers under a known TV's name.
std::string identityChangedText(const std::string& name) {
  return L("L’identité de «\u00a0", name,
           "\u00a0» a changé : ce n’est peut-être plus ta TV. Si tu l’as remplacée ou réinitialisée, choisis "
           "Diffusion → Oublier l’identité de la TV choisie, puis réessaie.");
}

}  // namespace

void CastModel::wireHandlers(const Start& start) {
  const std::int64_t token = start->token;
  auto model = start->model;
  CastChannel& channel = *channel_;
  NativeSender& sender = *sender_;
  ScreenCapture& capture = *capture_;

  // 1–5: the control channel, on the main queue.
  channel.onError = [model, token](const std::string& message, CastFailureDisposition disposition) {
    if (CastModel* self = alive(model)) self->failed(message, token, disposition);
  };
  // The TV the user chose is the device that authenticated there first.
  channel.onDeviceAuthenticated = [model, device = start->device](const std::string& key) -> std::optional<std::string> {
    CastModel* self = alive(model);
    if (!self || key.empty() || device.id.empty()) return std::nullopt;
    CastPreferences& memory = self->preferences_;
    const auto known = memory.deviceIdentity(device.id);
    if (!known || *known == key) {
      if (!known) memory.setDeviceIdentity(key, device.id);
      // Its name now stands for it: another device showing it is suspect.
      memory.setKnownDeviceName(device.name, device.id);
      return std::nullopt;
    }
    base::log("Orvanta: la TV " + base::sanitizedForLog(device.id, 80) + " présente une autre clé d’appareil");
    return identityChangedText(device.name);
  };
  channel.onAuthorizationPending = [model, token, device = start->device] {
    if (CastModel* self = alive(model)) self->authorizationPending(token, device);
  };
  channel.onConnected = [start](const std::string& transport) {
    if (CastModel* self = alive(start->model)) self->receiverConnected(*start, transport);
  };
  channel.onMessage = [sender = start->sender](const std::string& source, const std::string& nameSpace,
                                               const std::string& payload) {
    if (auto held = sender.lock()) held->message(source, nameSpace, payload);
  };
  channel.onReceiverVolume = [model, token](const CastChannel::ReceiverVolume& volume) {
    CastModel* self = alive(model);
    if (self && token == self->generation_) self->receiverVolumeReported(volume);
  };
  receiverVolume_.reset();
  volumeKeys_ = TVVolumeKeys{};
  volumeKeys_.deviceID = start->device.id;
  lastMacVolume_.reset();

  // 7–10: the sender; all but the key-frame request on the main queue.
  sender.onMessage = [channel = start->channel](const std::string& destination, const std::string& nameSpace,
                                                const std::string& message) {
    if (auto held = channel.lock()) held->sendStreaming(destination, nameSpace, message);
  };
  sender.onFailure = [model, token](const std::string& message, CastFailureDisposition disposition) {
    if (CastModel* self = alive(model)) self->failed(nativeMessage(message), token, disposition);
  };
  sender.onFormatRefused = [start](const std::string& message) {
    CastModel* self = alive(start->model);
    if (!self) return;
    std::optional<ReceiverLimits> limits;
    if (auto sender = start->sender.lock()) {
      if (auto announced = sender->receiverLimits()) limits = receiverLimits(*announced);
    }
    self->formatRefused(message, limits, start->picture.effective, start->request, start->device, start->token);
  };

  // 10: the sender's thread asks for a key frame; the capture only takes
  // its state lock briefly and never calls back into the sender there.
  sender.onKeyframe = [capture = start->capture] {
    if (auto held = capture.lock()) held->requestKeyFrame();
  };

  // 11–15: capture hooks forwarding to the sender, on the capture's threads.
  capture.onCanEncode = NativeSender::admission(start->sender);
  capture.onEncoderPrepared = [sender = start->sender](bool lowLatency) {
    if (auto held = sender.lock()) held->setEncoder(lowLatency);
  };
  capture.onPipelineStats = [sender = start->sender](const CapturePipelineStats& stats) {
    if (auto held = sender.lock()) held->captureStats(stats);
  };
  // Lab builds: the live tuning's admission flag (the sender's switch).
  capture.onAdmissionControlChanged = [sender = start->sender](bool enabled) {
    if (auto held = sender.lock()) held->setLabAdmissionControl(enabled);
  };
  capture.setOnAudio([sender = start->sender](const std::vector<std::uint8_t>& packet, std::int64_t pts) {
    if (auto held = sender.lock()) held->audio(packet, pts);
  });
  capture.setAudioMuted(!audioOnTV_);
  // From the tap's volume queue to the main queue.
  capture.onMacVolume = [model, token, queue = &queue_](const MacVolume& volume) {
    queue->post([model, token, volume] {
      CastModel* self = alive(model);
      if (self && token == self->generation_) self->macVolumeChanged(volume);
    });
  };
  liveAdaptive_ = start->adaptive;
  liveCapture_ = capture_;
  liveSender_ = sender_;

  // 16: one-second telemetry, on the main queue.
  sender.onTelemetry = [start](const SenderTelemetry& sample) {
    if (CastModel* self = alive(start->model)) self->senderTelemetry(*start, sample);
  };

  // 17: every encoded frame, on the encoder's thread; the first one once.
  start->firstFrame = std::make_shared<FirstFrameSignal>();
  capture.onFrame = [start, queue = &queue_](const Bytes& accessUnit, std::int64_t pts, bool key) {
    if (auto held = start->sender.lock()) held->frame(accessUnit, pts, key);
    if (!start->firstFrame->claim()) return;
    queue->post([start] {
      if (CastModel* self = alive(start->model)) {
        self->firstPicture(start->token, start->picture.sessionPicture(), start->device, start->request.profile.mode);
      }
    });
  };

  // 18–20: capture reports, on the main queue.
  capture.onError = [model, token](const std::string& message) {
    if (CastModel* self = alive(model)) self->failed(message, token, CastFailureDisposition::end);
  };
  capture.onStreamError = [model, token](const platform::CaptureError& error) {
    if (CastModel* self = alive(model)) {
      self->failed(L("Capture interrompue : ", error.description), token,
                   ScreenCapture::reconnectionDisposition(error));
    }
  };
  capture.onStats = [model, token, picture = start->picture.sessionPicture(), adaptive = start->adaptive](
                        std::int64_t sent, std::int64_t dropped) {
    if (CastModel* self = alive(model)) self->captureStats(token, picture, *adaptive, sent, dropped);
  };

  // 21: the receiver took the OFFER.
  sender.onReady = [start] {
    if (CastModel* self = alive(start->model)) self->senderReady(start);
  };
}

void CastModel::authorizationPending(std::int64_t token, const CastDevice& device) {
  if (token != generation_) return;
  armStartupTimeout(150, token);
  setPhase(L("Accepte la diffusion sur la TV…"));
  setDetail(L("", device.name, " demande ton autorisation : réponds sur l’écran de la TV, avec sa télécommande."));
}

void CastModel::receiverConnected(const SessionStart& start, const std::string& transport) {
  if (start.token != generation_) return;
  if (auto channel = start.channel.lock()) {
    const auto& receivers = channel->receivers();
    const int attempt = channel->attempt();
    if (attempt >= 0 && static_cast<std::size_t>(attempt) < receivers.size()) {
      preferences_.setReceiverApp(receivers[static_cast<std::size_t>(attempt)], start.device.id);
    }
  }
  if (auto sender = start.sender.lock()) {
    sender->start(start.device.host, transport, start.picture.sessionPicture(), start.adaptive->offeredDelay(),
                  start.switches.audioAllowed, start.audioCodec);
    if (!start.switches.legacy) sender->setExtraDelay(start.adaptive->extraDelay());
  }
}

void CastModel::firstPicture(std::int64_t token, const VideoQuality& picture, const CastDevice& device,
                             CastMode mode) {
  if (token != generation_ || !busy_ || stopping_ || streaming_) return;
  if (castSummary_) castSummary_->firstFrame = queue_.now();
  setStreaming(true);
  if (startupTimeout_) {
    startupTimeout_.cancel();
    startupTimeout_ = {};
  }
  reconnection_.waiting = false;
  reconnection_.attempts = 0;
  reconnection_.established = true;
  setReconnecting(false);
  setPhase(L("En direct sur ", device.name));
  if (mode == CastMode::extended) {
    setDetail(L("Bureau ", std::to_string(picture.width) + " × " + std::to_string(picture.height),
                ". Déplace une fenêtre vers « ", std::string("Orvanta"),
                " — Écran TV ». Réglages Écrans permet de choisir sa position."));
  } else {
    // Whether the sound plays on the TV is told by the transport text; this
    // line does not claim it stays here.
    setDetail(L("La source sélectionnée est partagée en ", qualityLabel(picture), "."));
  }
}

void CastModel::captureStats(std::int64_t token, const VideoQuality& picture, const AdaptiveStream& adaptive,
                             std::int64_t sent, std::int64_t dropped) {
  if (token != generation_) return;
  setStats(L("", sent, " images encodées/s · ", dropped, " ignorées · ", qualityLabel(picture), " · cible lecture ",
             adaptive.playoutDelay(), " ms"));
}

void CastModel::senderTelemetry(const SessionStart& start, const SenderTelemetry& sample) {
  if (start.token != generation_) return;
  const base::TimePoint now = queue_.now();
  if (castSummary_) castSummary_->add(sample);
  lastSound_ = std::make_pair(start.audioCodec, sample);

  const std::int64_t produced = sample.audioFrames.value_or(0) + sample.audioDrops.value_or(0);
  if (produced - soundProduced_ >= 10) {
    if (!soundFlowingSince_) soundFlowingSince_ = now;
  } else {
    soundFlowingSince_.reset();
  }
  soundProduced_ = produced;

  // Ten seconds of pictures, and sound not just started: stalls are no longer early.
  if (castSummary_ && castSummary_->firstFrame && now - *castSummary_->firstFrame >= std::chrono::seconds(10) &&
      !(soundFlowingSince_ && now - *soundFlowingSince_ < std::chrono::seconds(10))) {
    earlyStalls_.counts[start.device.id] = 0;
  }

  // A TV that takes no sound: the session goes on without it, or starts
  // again with the other codec.
  if (start.switches.audioAllowed && (sample.audioActive == 0 || soundUnanswered(sample, 0.8)) && !audioDeclined_) {
    audioDeclined_ = true;
    if (sample.audioActive == 1) {
      if (auto sender = start.sender.lock()) sender->stopAudio();
    }
    if (auto capture = start.capture.lock()) capture->setAudioMuted(true);
    const bool again = isAudioOpusAvailable() && soundRefused(start.audioCodec, start.request, start.device, start.token);
    if (!again) base::log(L("Orvanta: la TV ne lit pas le son ", std::string(rawValue(start.audioCodec)), " : il reste sur le Mac"));
  }

  AdaptiveStream& adaptive = *start.adaptive;
  const AdaptiveStream::Decision decision = adaptive.observe(sample);
  auto sender = start.sender.lock();
  auto capture = start.capture.lock();
  if (decision.bitRate && capture) capture->setAverageBitRate(*decision.bitRate);
  if (decision.playoutDelay && sender) sender->setPlayoutDelay(*decision.playoutDelay);
  if (decision.extraDelay && sender) sender->setExtraDelay(*decision.extraDelay);
  if (!start.switches.offeredDelay) {
    if (decision.remembered) preferences_.setPlayoutDelay(*decision.remembered, start.device.id);
    if (decision.floor) preferences_.setPlayoutFloor(*decision.floor, start.device.id);
  }
  if (decision.frameRate && capture) capture->setFrameRate(*decision.frameRate);

  std::string transport =
      transportText(sample, adaptive, start.switches.audioAllowed, audioOnTV_, volumeKeys_.toRestore.has_value());
  refreshWiFiAdvice();
  if (wifiAdvice_ && wifiAdvice_->first) transport += "\n" + *wifiAdvice_->first;
  setTransportStats(std::move(transport));
}

void CastModel::refreshWiFiAdvice() {
  if (!session_.wifi) return;
  const base::TimePoint now = queue_.now();
  if (wifiAdvice_ && now - wifiAdvice_->second <= std::chrono::seconds(10)) return;
  wifiAdvice_.emplace(WiFiAdvice::current(*session_.wifi), now);
}

void CastModel::senderReady(const Start& start) {
  if (start->token != generation_ || filters_.empty()) return;
  auto capture = start->capture.lock();
  if (!capture) return;
  auto sender = start->sender.lock();
  if (sender) {
    if (auto limits = sender->receiverLimits()) {
      preferences_.setReceiverLimits(receiverLimits(*limits), start->device.id);
      if (selectedDevice_ == start->device.id) refreshUltraHD();
    }
  }
  std::int64_t f = 0, r = 0;
  if (sender) {
    if (auto agreed = sender->negotiated()) {
      f = agreed->first;
      r = agreed->second;
    }
  }
  const NegotiatedRates rates = NegotiatedRates::of(f, r, start->picture.effective.bitRate);
  start->adaptive->negotiated(rates.frameRate, rates.maximumBitRate);
  if (castSummary_) castSummary_->negotiatedFrameRate = rates.frameRate;
  spawnOwned(startCaptureWhenReady(start, std::move(capture), rates.maximumBitRate, rates.frameRate));
}

base::Task<> CastModel::startCaptureWhenReady(Start start, std::shared_ptr<ScreenCapture> capture,
                                              std::int64_t maximumBitRate, std::int64_t frameRate) {
  const std::int64_t token = start->token;
  if (token != generation_ || !busy_ || stopping_) co_return;
  capture->cursor()->configure(start->regions, static_cast<int>(cursorPercent_));
  ScreenCapture::Rects frames;
  if (start->plan.count >= 2) {
    frames = start->plan.pictureFrames();
  } else {
    frames = {std::nullopt};
  }
  VideoQuality quality = start->picture.effective;
  quality.bitRate = maximumBitRate;
  quality.frameRate = frameRate;
  std::optional<std::string> failure;
  CastFailureDisposition disposition = CastFailureDisposition::end;
  try {
    co_await capture->start(filters_, frames, quality, start->switches.audioAllowed, start->audioCodec, {});
  } catch (const base::TaskCancelled&) {
    // Overtaken by a stop or another start: the token tells below.
  } catch (const std::exception& error) {
    failure = ScreenCapture::failureDescription(error);
    // A declined dialog refuses this cast only: the next start asks again.
    disposition = captureStartDisposition(error);
  }
  if (failure) {
    failed(*failure, token, disposition);
    co_return;
  }
  if (token == generation_) {
    if (!streaming_) {
      setPhase(L("Envoi de la première image…"));
      setDetail(L("La Chromecast est prête. Démarrage de la capture…"));
    }
    co_return;
  }
  // The session went away during the start: this capture must not run on.
  co_await capture->stop();
}

}  // namespace pelorin
