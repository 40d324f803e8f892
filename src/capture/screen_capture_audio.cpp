// The capture's sound: the system sound tap or the first capture stream,
// the audio encoder behind them, switching the sound between TV and this
// computer, and the sound check after the first picture.
#include <cstring>

#include "base/log.h"
#include "capture/screen_capture.h"
#include "base/localized.h"

namespace pelorin {

using platform::CaptureError;
using platform::CaptureSample;
using platform::StreamConfiguration;
using platform::StreamOutputType;

namespace {

// 0.3 s of standard 48 kHz stereo.
constexpr std::uint32_t kSoundCheckFrames = 14'400;

}  // namespace

void ScreenCapture::withStreamSound(StreamConfiguration& configuration) {
  configuration.capturesAudio = true;
  configuration.sampleRate = 48000;
  configuration.channelCount = 2;
  configuration.excludesCurrentProcessAudio = true;
}

void ScreenCapture::setOnAudio(AudioPacketHandler handler) {
  if (!audioEncoder_) return;
  auto install = [&] { audioEncoder_->onPacket = handler; };
  if (audioQueue_->isCurrent()) {
    install();
  } else {
    audioQueue_->sync(install);
  }
}

void ScreenCapture::inspectAudioEncoder(const std::function<void(const AudioEncoder&)>& look) {
  audioQueue_->sync([&] {
    if (audioEncoder_) look(*audioEncoder_);
  });
}

bool ScreenCapture::startAudioTap(bool muteMac) {
  if (streamSoundOnly_ || !audioSystem_) return false;
  auto tap = SystemAudioTap::make(*audioSystem_, *audioQueue_, soundDiagnostics_);
  // The tap is stopped before the capture goes, and calls nothing once
  // stopped: its sound may reach the encoder directly.
  tap->onAudio = [this](const audio::PcmBuffer& buffer, std::int64_t pts) {
    if (!audioEncoder_) return;
    soundHeard_ = true;
    audioEncoder_->encode(buffer, pts);
  };
  tap->onLevel = [link = weakLink_](const MacVolume& level) {
    ScreenCapture* capture = soundCapture(link);
    if (capture && capture->onMacVolume) capture->onMacVolume(level);
  };
  tap->setAppliesVolume(volumeInStream);
  try {
    tap->start(muteMac);
  } catch (const SystemAudioTap::TapError& error) {
    base::log(std::string("Orvanta: capture audio système indisponible (") + error.what() +
              "), repli sur ScreenCaptureKit");
    return false;
  }
  audioTap_ = std::move(tap);
  return true;
}

void ScreenCapture::setAudioMuted(bool muted) {
  soundOnTV_ = !muted;
  if (audioEncoder_) {
    // The audio queue ends before the encoder does.
    audioQueue_->async([this, muted] { audioEncoder_->setMuted(muted); });
  }
  if (!audioTap_) return;
  audioTap_->stop();
  audioTap_.reset();
  if (startAudioTap(!muted)) return;
  // Without a tap the session would go silent: the first stream takes the
  // sound over, as at start.
  soundToFirstStream();
}

void ScreenCapture::soundToFirstStream() {
  const std::string lost = L("Le son de l’ordinateur ne peut plus être capturé.");
  if (streams_.empty()) {
    postError(lost);
    return;
  }
  const Record& record = streams_.front();
  if (record->carriesAudio) return;
  record->carriesAudio = true;
  withStreamSound(record->configuration);
  if (!record->stream) {
    // A hidden first tile has no stream of its own yet: it gets one for the sound.
    try {
      StreamPtr stream = makeStream(*record);
      record->stream = stream;
      spawnOwned(resume(stream, record, lifecycle_));
    } catch (const std::exception&) {
      record->carriesAudio = false;
      postError(lost);
    }
    return;
  }
  try {
    addSoundOutput(*record->stream);
  } catch (const std::exception&) {
    postError(lost);
    return;
  }
  record->stream->updateConfiguration(
      record->configuration, [queue = mainQueue_, link = weakLink_, lost](std::optional<CaptureError> error) {
        if (error) postError(queue, link, lost);
      });
}

void ScreenCapture::primeSoundCheck() {
  postUnlessGoing(weakLink_, [](ScreenCapture& capture) {
    capture.audioQueue_->async([&capture] {
      // Sound that already flows needs no check: silence stamped now would
      // land in its timeline (0.3 s of it, where the sound has its own
      // times), and the encoder would move its anchor forward over it, then
      // back: a hole, then times that run backwards.
      if (!capture.audioEncoder_ || capture.soundHeard_) return;
      auto buffer = audio::PcmBuffer::make(audio::AudioFormat::standard(48000, 2), kSoundCheckFrames);
      if (!buffer) return;
      buffer->frameLength = kSoundCheckFrames;
      const auto nanos = capture.audioSystem_ ? capture.audioSystem_->hostNanos()
                                              : static_cast<std::int64_t>(capture.now());
      const base::MediaTime micro = base::MediaTime::fromNanoseconds(nanos).rescaled(base::MediaTime::kMicroseconds);
      if (!micro.valid) return;
      capture.audioEncoder_->encode(std::move(*buffer), micro.value);
    });
  });
}

void ScreenCapture::takeAudio(const CaptureSample& sample) {
  if (!audioEncoder_ || !sample.valid) return;
  std::optional<audio::PcmBuffer> buffer = AudioEncoder::pcmBuffer(sample.pcm, sample.audioFormat);
  if (!buffer) return;
  const base::MediaTime micro = sample.presentationTime.rescaled(base::MediaTime::kMicroseconds);
  if (!micro.valid) return;
  soundHeard_ = true;
  audioEncoder_->encode(std::move(*buffer), micro.value);
}

}  // namespace pelorin
