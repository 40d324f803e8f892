/*
 * Converts cast priorities to and from text, picks playout delays from the ladder and reads the
 * override of the offered delay. Both step functions return a ladder entry whatever the input,
 * while offerDelay gives nothing for text it cannot accept in full.
 */
#include "sender/cast_priority.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/environment.h"
#include "base/localized.h"

namespace pelorin {

std::string_view rawValue(CastPriority priority) {
  switch (priority) {
    case CastPriority::reactive: return "reactive";
    case CastPriority::sharp: return "sharp";
    case CastPriority::cinema: return "cinema";
  }
  return "reactive";
}

// Searches with rawValue itself, so both directions agree; a priority left out of
// allCastPriorities would not be found.
std::optional<CastPriority> castPriority(std::string_view raw) {
  for (auto priority : allCastPriorities) {
    if (rawValue(priority) == raw) return priority;
  }
  return std::nullopt;
}

std::string subtitle(CastPriority priority) {
  switch (priority) {
    case CastPriority::reactive: return L("Jeux, souris, vidéo");
    case CastPriority::sharp: return L("Lire, écrire, coder");
    case CastPriority::cinema: return L("Films, longues vidéos");
  }
  return {};
}

std::int64_t LowLatency::step(std::int64_t delay, std::int64_t offset) {
  std::int64_t index = 0;
  for (std::size_t i = 0; i < delaySteps.size(); ++i) {
    if (delaySteps[i] == delay) {
      index = static_cast<std::int64_t>(i);
      break;
    }
  }
  // Clamp without overflowing on extreme offsets.
  const std::int64_t last = static_cast<std::int64_t>(delaySteps.size()) - 1;
  if (offset > last) offset = last;
  if (offset < -last) offset = -last;
  // From 130, an offset of 1 gives 100 and -1 gives 160; from 100, an offset of 1 stays at 100.
  index = std::clamp<std::int64_t>(index + offset, 0, last);
  return delaySteps[static_cast<std::size_t>(index)];
}

std::int64_t LowLatency::step(double needed) {
  // Goes from the shortest entry up, so the first that covers the need is the tightest: 135 gives
  // 160.
  for (auto it = delaySteps.rbegin(); it != delaySteps.rend(); ++it) {
    if (static_cast<double>(*it) >= needed) return *it;
  }
  return delaySteps.front();
}

std::optional<std::int64_t> LatencySwitches::offerDelay(const std::map<std::string, std::string>& environment) {
  auto found = environment.find("ORVANTA_OFFER_DELAY_MS");
  if (found == environment.end() || found->second.empty()) return std::nullopt;
  std::string_view text = found->second;
  bool negative = false;
  // from_chars does not accept a plus sign, so the sign is taken off by hand.
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // One sign only: the digits follow it directly.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text and fit 64 bits: "120ms" is refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < 50 || value > 400) return std::nullopt;
  return value;
}

std::optional<std::int64_t> LatencySwitches::offerDelay() {
  std::map<std::string, std::string> environment;
  // Only this variable is copied, so both overloads share one set of parsing rules.
  if (auto value = base::environment("ORVANTA_OFFER_DELAY_MS")) environment["ORVANTA_OFFER_DELAY_MS"] = *value;
  return offerDelay(environment);
}

}  // namespace pelorin
