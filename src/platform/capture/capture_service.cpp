/*
 * Gives capture backends their common pieces: errors with a text for the user, cleaned text from
 * other programs, and delivery of screen samples to outputs. The functions keep no state between
 * calls.
 */
#include "platform/capture/capture_service.h"

#include "base/utf8.h"
#include "base/localized.h"

namespace pelorin::platform {

CaptureError CaptureError::of(CaptureErrorCode code) {
  std::string description;
  switch (code) {
    case kCaptureConnectionInterrupted:
      description = L("La connexion au serveur d’affichage est perdue.");
      break;
    case kCaptureContentGone:
      description = L("L’écran ou la fenêtre capturés n’existent plus.");
      break;
    case kCaptureStartRefused:
      description = L("La capture n’a pas pu démarrer.");
      break;
    case kCaptureSharingRefused:
      description = L("Le bureau a refusé le partage de l’écran.");
      break;
    // These share one text, but the error keeps its own code, so callers can still tell -3807 from
    // -3810.
    case kCaptureStartWrongState:
    case kCaptureStopWrongState:
    case kCaptureUpdateWrongState:
    case kCaptureConfigureWrongState:
      description = L("La capture n’est pas dans l’état attendu.");
      break;
    case kCaptureUserDeclined:
      description = L("L’accès à l’écran a été refusé.");
      break;
    case kCaptureUserStopped:
      description = L("La capture a été arrêtée.");
      break;
    case kCaptureInternal:
    default:
      description = L("La capture de l’écran a échoué.");
      break;
  }
  return CaptureError(kCaptureErrorDomain, code, std::move(description));
}

CaptureError CaptureError::audioUnavailable() {
  // Has the same code as a refused start; the description alone tells them apart.
  return CaptureError(kCaptureErrorDomain, kCaptureStartRefused,
                      L("La capture du son système n’est pas disponible."));
}

std::string sanitizedText(std::string_view text, std::size_t maxBytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = base::utf8SequenceLength(text, i);
    std::string_view piece;
    if (length == 0) {
      piece = kReplacement;
      // A malformed byte is skipped singly so that reading resumes at the next one. It costs three
      // bytes of output, so the result can be longer than the input.
      i += 1;
    } else {
      piece = text.substr(i, length);
      i += length;
      const auto first = static_cast<unsigned char>(piece[0]);
      const bool c0 = length == 1 && (first < 0x20 || first == 0x7F);
      // U+0080 to U+009F are encoded as C2 80 to C2 9F; C2 A0, the no-break space, is kept.
      const bool c1 = length == 2 && first == 0xC2 && static_cast<unsigned char>(piece[1]) < 0xA0;
      if (c0 || c1) continue;
    }
    // Whole characters or nothing: with maxBytes 4, "abc" followed by a two-byte letter would make
    // 5, so the result is "abc".
    if (out.size() + piece.size() > maxBytes) break;
    out += piece;
  }
  return out;
}

void postScreenSample(const std::vector<QueuedOutput>& outputs, const std::weak_ptr<CaptureStream>& stream,
                      const CaptureSample& sample) {
  for (const QueuedOutput& output : outputs) {
    // The task copies the sample, so a waiting task keeps its picture held. Both locked pointers
    // last through the call, so neither stream nor output can be destroyed during it.
    output.queue->async([stream, target = output.output, sample] {
      auto alive = stream.lock();
      auto receiver = target.lock();
      if (alive && receiver) receiver->didOutputSample(*alive, sample, StreamOutputType::screen);
    });
  }
}

}  // namespace pelorin::platform
