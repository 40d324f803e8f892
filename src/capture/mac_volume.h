#pragma once
// This computer's output level as the sound tap follows it and the TV volume
// keys steer it.
#include <cstdint>

namespace pelorin {

struct MacVolume {
  float volume = 0;  // the slider position, 0…1 (a sound server may allow more)
  bool muted = false;
  // The output device (audio layer id); 0 means "the default output" in
  // SystemAudioTap::setMacLevel.
  std::uint32_t device = 0;
  bool settable = false;

  bool operator==(const MacVolume&) const = default;
};

}  // namespace pelorin
