#include "model/cast_session_texts.h"

#include "base/localized.h"
#include "model/cast_start_values.h"
#include "model/printf_text.h"

namespace pelorin {

std::string transportText(const SenderTelemetry& sample, const AdaptiveStream& adaptive, bool audioAllowed,
                          bool audioOnTV, bool steeringVolume) {
  std::string text = printfText(
      L("Transport : %.1f images/s · %.2f Mb/s\nAller-retour réseau : %.0f ms · attente d’envoi max : %.0f ms\n"
        "Images écartées depuis le début : file %ld · saturation %ld · reprise %ld\n"
        "Paquets retransmis : %ld · erreurs UDP : %ld"),
      {sample.acceptedFramesPerSecond, sample.acceptedBitsPerSecond / 1'000'000.0, sample.roundTripMilliseconds,
       sample.sendQueueMilliseconds, sample.queueDrops, sample.congestionDrops, sample.dependencyDrops,
       sample.retransmittedPackets, sample.udpSendErrors});

  std::int64_t target = adaptive.playoutDelay();
  if (adaptive.legacy() && sample.targetPlayoutDelayMilliseconds) target = *sample.targetPlayoutDelayMilliseconds;
  std::string need;
  if (auto required = adaptive.requiredMilliseconds()) need = printfText(L(" (besoin estimé %.0f ms)"), {*required});
  text += printfText(L("\nMode %@ : cible lecture %d ms%@ · débit visé %.1f Mb/s · %d images/s max"),
                     {priorityLabel(adaptive.priority()), target, need,
                      static_cast<double>(adaptive.governor().current) / 1'000'000.0, adaptive.frameRates().current});

  if (audioAllowed && sample.audioActive != 1) {
    text += L("\nSon sur la TV : refusé par cette TV, il reste sur le Mac");
  } else if (audioAllowed && audioOnTV) {
    text += printfText(L("\nSon sur la TV : %ld trames envoyées · %ld écartées"),
                       {sample.audioFrames.value_or(0), sample.audioDrops.value_or(0)});
    if (steeringVolume) text += L(" · volume réglé sur la Chromecast");
  } else {
    text += L("\nSon sur la TV : coupé (le son reste sur le Mac)");
  }

  if (sample.receiverVideoPlayoutDelayMilliseconds) {
    std::string audio = sample.receiverAudioPlayoutDelayMilliseconds
                            ? std::to_string(*sample.receiverAudioPlayoutDelayMilliseconds)
                            : std::string("–");
    text += L("\nRetard appliqué par la TV : image ", std::to_string(*sample.receiverVideoPlayoutDelayMilliseconds),
              " ms · son ", audio, " ms");
  }
  return text;
}

}  // namespace pelorin
