#pragma once
// The figures a Cast session starts with, computed once per start from the
// TV's profile, its 4K rate, the image priority, what was learnt about the TV
// and the environment switches.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "capture/receiver_limits.h"
#include "capture/video_quality.h"
#include "displays/display_readability.h"
#include "model/device_profile.h"
#include "sender/cast_priority.h"
#include "sender/native/pn_sender.h"

namespace pelorin {

using SessionEnvironment = std::map<std::string, std::string>;

// The picture of a session.
struct CastStartPicture {
  // The profile's quality, or 1080p when it is above 1080p without a 4K rate.
  VideoQuality effective;
  DisplayReadability readability;
  std::int64_t streamBitRate = 0;
  std::int64_t streamFrameRate = 0;
  // Pixels in units of 1920 × 1080, rounded up, at least 1.
  std::int64_t pictureScale = 1;

  // The effective quality with the stream's bit rate and frame rate.
  VideoQuality sessionPicture() const;

  static CastStartPicture of(const DeviceProfile& profile, std::optional<std::int64_t> ultraHDFrameRate);
};

// The environment switches, read at every start.
struct CastStartSwitches {
  bool audioAllowed = true;               // unless ORVANTA_NO_AUDIO is exactly "1"
  std::optional<std::int64_t> offeredDelay;  // ORVANTA_OFFER_DELAY_MS within 50…400
  bool legacy = false;                    // ORVANTA_LATENCY exactly "1.1"

  static CastStartSwitches read(const SessionEnvironment& environment);
};

struct CastStartDelay {
  std::int64_t playoutDelay = 0;
  std::optional<std::int64_t> floor;

  // An offered delay wins and has no floor; otherwise the priority's base
  // (reactive: one step longer than the remembered delay, or 200), raised to
  // the floor.
  static CastStartDelay choose(CastPriority priority, std::optional<std::int64_t> offered,
                               std::optional<std::int64_t> remembered, std::optional<std::int64_t> floor);
};

// The rates agreed with the receiver: frame rate f (30 below 1), and its
// maximum bit rate r capped at the ceiling (the effective bit rate, × 3/2
// above 30 frames/s); r of 0 or above the ceiling gives the ceiling.
struct NegotiatedRates {
  std::int64_t frameRate = 30;
  std::int64_t maximumBitRate = 0;

  static NegotiatedRates of(std::int64_t f, std::int64_t r, std::int64_t effectiveBitRate);
};

// The receiver's limits as stored and fitted: figures that are not finite or
// are negative become 0, integers stay within 32 bits.
ReceiverLimits receiverLimits(const pn_receiver_limits& limits);

// "720p", "1080p", "4K" for the three named presets, else "W × H".
std::string qualityLabel(const VideoQuality& quality);
// "Réactif", "Net", "Cinéma", through L().
std::string priorityLabel(CastPriority priority);

}  // namespace pelorin
