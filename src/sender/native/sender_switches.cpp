/*
 * Reads each switch through an injected reader and returns them as one plain value. Numeric text
 * must pass WholeDecimalInRange, while the other switches compare for one exact text, so an
 * unrecognised value leaves the default. The earlier latency profile is settled first because it
 * overrides several of the switches after it.
 */
#include "sender/native/sender_switches.h"

#include <charconv>

namespace pelo {

std::optional<std::int64_t> WholeDecimalInRange(const std::optional<std::string>& text,
                                                std::int64_t low, std::int64_t high) {
  if (!text || text->empty()) return std::nullopt;
  std::int64_t value = 0;
  const char* begin = text->data();
  const char* end = begin + text->size();
  // from_chars skips no blanks and takes no plus sign, and the end check refuses leftovers such as
  // the "ms" in "20ms".
  const auto [stop, error] = std::from_chars(begin, end, value);
  if (error != std::errc() || stop != end || value < low || value > high) return std::nullopt;
  return value;
}

SenderSwitches ReadSenderSwitches(const EnvironmentReader& read) {
  auto is = [&read](const char* name, const char* text) {
    const std::optional<std::string> value = read(name);
    return value && *value == text;
  };
  SenderSwitches switches;
  // Out-of-range text is dropped, not clamped: "150" gives 150, but "151" gives 0.
  switches.reference_lead_ms =
      static_cast<std::int32_t>(WholeDecimalInRange(read("ORVANTA_REFERENCE_LEAD_MS"), 0, 150).value_or(0));
  switches.earlier_latency_profile = is("ORVANTA_LATENCY", "1.1");
  // With the profile at "1.1", the next three switches are off and anchor_first is on, whatever
  // their own variables say.
  const bool current = !switches.earlier_latency_profile;
  switches.skip_on_ramp = current && !is("ORVANTA_SKIP_ON_RAMP", "0");
  switches.sound_restart = current && is("ORVANTA_SOUND_RESTART", "1");
  switches.sound_catch_up = current && !is("ORVANTA_SOUND_CATCH_UP", "0");
  switches.anchor_first = switches.earlier_latency_profile || is("ORVANTA_ANCHOR", "first");
  switches.adaptive_playout = is("ORVANTA_ADAPTIVE_PLAYOUT", "1");
  switches.admission = !is("ORVANTA_ADMISSION", "0");
  return switches;
}

}  // namespace pelo
