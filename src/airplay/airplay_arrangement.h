#pragma once
// The one part of the AirPlay engine that reads or changes the display
// configuration. Made at the start of a session, before the canvas display
// exists, it records where the computer's own displays stand and which is
// the main one; it reads the online displays; and it applies one plan,
// with display modes, as a single configuration transaction that either
// takes effect as a whole or not at all. Used on the main thread.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "airplay/airplay.h"
#include "platform/display/display_server.h"

namespace pelorin {

class AirPlayArrangement {
 public:
  // Starts the process-wide display events (once per process) and records
  // the computer's displays. `server` must not be null.
  explicit AirPlayArrangement(std::shared_ptr<platform::DisplayServer> server);

  // The online displays in the server's order, read at once (it runs on the
  // main thread twice a second); empty when the list cannot be read.
  static std::vector<AirPlayDisplay> onlineDisplays(platform::DisplayServer& server);

  // Applies `plan` and the `modes` that differ from the current ones in one
  // transaction. True when a transaction was completed, false when there was
  // nothing to do. Throws DisplayArrangement::ArrangementError:
  // `configuration` with the server's code, or `topologyChanged` for an
  // origin that is not a 32-bit whole number.
  bool configure(const AirPlay::Plan& plan, const std::map<std::uint32_t, platform::DisplayMode>& modes,
                 platform::ConfigureOption option);

  // The computer's displays at creation, shifted so the main one stands at
  // (0, 0), and the main one; both recorded once.
  const std::map<std::uint32_t, Rect>& macBefore() const { return macBefore_; }
  std::optional<std::uint32_t> macMain() const { return macMain_; }
  // Their modes at creation: the display server may change a display's mode
  // to mirror it, and the end puts it back.
  const std::map<std::uint32_t, platform::DisplayMode>& macModesBefore() const { return macModesBefore_; }

 private:
  std::shared_ptr<platform::DisplayServer> server_;
  std::map<std::uint32_t, Rect> macBefore_;
  std::optional<std::uint32_t> macMain_;
  std::map<std::uint32_t, platform::DisplayMode> macModesBefore_;
};

}  // namespace pelorin
