/*
 * Decides when a periodic key frame is due and changes the bit rate of a running compression
 * session. apply() sets each changed property and reads it back; a refusal or a differing value
 * sends the changes made so far to rollBack(), which restores the previous values and reports how
 * well that went. A property that cannot be read back is accepted but marked unverified.
 */
#include "capture/lab_encoder_tuning.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace pelorin::capture {

bool LabKeyframeSchedule::due(std::int64_t pts) const {
  // Nothing is due before a first key frame is known, nor for a frame stamped before it; a NaN
  // interval also counts as none.
  if (!(intervalSeconds > 0) || !lastKeyPTS || *lastKeyPTS > pts) return false;
  // In floating point: an interval of hours times 10⁶ must not overflow.
  return static_cast<double>(pts - *lastKeyPTS) >= intervalSeconds * 1'000'000.0;
}

void LabKeyframeSchedule::keyFrame(std::int64_t pts) {
  // Reports may come out of order; the maximum keeps an older stamp from moving the schedule back.
  lastKeyPTS = lastKeyPTS ? std::max(*lastKeyPTS, pts) : pts;
}

namespace LabVTLiveTuning {

namespace {

// One tunable property of the session.
struct Row {
  std::string name;
  encoder::Property key;
  std::int64_t value;
  std::int64_t previous;
  std::vector<double> expected;
};

// A single number is one value; anything else reads as none.
std::vector<double> values(const std::optional<encoder::PropertyValue>& value) {
  if (value) {
    if (const auto* number = std::get_if<std::int64_t>(&*value)) return {static_cast<double>(*number)};
  }
  return {};
}

bool matches(const std::vector<double>& got, const std::vector<double>& expected) {
  if (got.size() != expected.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Negated so that a NaN difference counts as a mismatch.
    if (!(std::fabs(got[i] - expected[i]) < 0.0001)) return false;
  }
  return true;
}

LabTuningApplyResult rollBack(const std::vector<Row>& changes, const LabTuningSettings& previous,
                              encoder::CompressionSession& session, LabTuningApplyResult result) {
  bool failed = false, unverified = false;
  // Undone in reverse order. The list includes the change that was just refused, because it may
  // have taken effect in part.
  for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
    const encoder::Status set = session.setProperty(change->key, change->previous);
    result.rollbackStatus[change->name] = set;
    if (set != encoder::kNoError) {
      failed = true;
      // One failure does not stop the rest from being restored.
      continue;
    }
    const encoder::CopiedProperty copied = session.copyProperty(change->key);
    result.rollbackStatus[change->name + "Readback"] = copied.status;
    if (copied.status == encoder::kPropertyNotSupported) {
      unverified = true;
      continue;
    }
    const std::vector<double> got = values(copied.value);
    if (copied.status != encoder::kNoError || got.size() != 1 || got[0] != static_cast<double>(change->previous)) {
      failed = true;
    }
  }
  result.applicationSettings = {{"keyframeIntervalSeconds", previous.keyframeIntervalSeconds}};
  if (failed) {
    result.phase = "rollbackFailed";
    // The session's real state is unknown here, so no settings are claimed as applied.
    result.applied.reset();
  } else {
    result.phase = unverified ? "rejectedRollbackUnverified" : "rejectedRolledBack";
    result.applied = previous;
  }
  return result;
}

}  // namespace

LabTuningApplyResult apply(const LabTuningSettings& requested, const LabTuningSettings& previous,
                           encoder::CompressionSession& session) {
  const std::vector<Row> rows = {{"bitRate", encoder::Property::averageBitRate, requested.bitRate, previous.bitRate,
                                  {static_cast<double>(requested.bitRate)}}};
  LabTuningApplyResult result;
  std::vector<Row> changes;
  bool unverified = false;
  for (const Row& row : rows) {
    if (row.value == row.previous) continue;
    // Added before the set call, so that a failing property is rolled back too.
    changes.push_back(row);
    const encoder::Status set = session.setProperty(row.key, row.value);
    result.propertyStatus[row.name] = set;
    if (set != encoder::kNoError) return rollBack(changes, previous, session, std::move(result));
    const encoder::CopiedProperty copied = session.copyProperty(row.key);
    result.propertyStatus[row.name + "Readback"] = copied.status;
    result.readback[row.name] = values(copied.value);
    if (copied.status == encoder::kPropertyNotSupported) {
      unverified = true;
      continue;
    }
    if (copied.status != encoder::kNoError || !matches(result.readback[row.name], row.expected)) {
      return rollBack(changes, previous, session, std::move(result));
    }
  }
  result.phase = unverified ? "acceptedUnverified" : "applied";
  result.applied = requested;
  // The interval is only reported; nothing is set on the session for it.
  result.applicationSettings = {{"keyframeIntervalSeconds", requested.keyframeIntervalSeconds}};
  return result;
}

}  // namespace LabVTLiveTuning

}  // namespace pelorin::capture
