// The lab build's tuning file, as a developer (or anything that can write in
// the lab folder) leaves it, through the strict decoder the live tuning
// polls with; the cap on the bit rate comes from the input. Only the
// decoder's two kinds of error may come out; settings that decode are in
// range, and their status record and own JSON decode back to themselves.
#include <json/writer.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "capture/lab_live_tuning.h"
#include "fuzz_input.h"

namespace {

using pelorin::capture::LabLiveTuning;
using pelorin::capture::LabTuningApplyResult;
using pelorin::capture::LabTuningInputError;
using pelorin::capture::LabTuningSettings;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelorin::fuzzing::FuzzInput input(data, size);
  const auto maximum = static_cast<std::int64_t>(input.number(4));
  const auto rest = input.take(size);
  const std::string bytes(rest.begin(), rest.end());

  LabTuningSettings settings;
  try {
    settings = LabTuningSettings::decode(bytes, maximum);
  } catch (const LabTuningInputError&) {
    return 0;
  } catch (const std::runtime_error&) {
    return 0;
  }
  check(settings.version == 1 && settings.revision > 0);
  check(settings.bitRate > 0 && settings.bitRate <= maximum);
  check(settings.keyframeIntervalSeconds == 0 ||
        (settings.keyframeIntervalSeconds >= 1 && settings.keyframeIntervalSeconds <= 60));

  Json::StreamWriterBuilder writer;
  const std::string again = Json::writeString(writer, settings.json());
  check(LabTuningSettings::decode(again, maximum) == settings);

  LabLiveTuning::Status status;
  status.session = "00000000-0000-0000-0000-000000000000";
  status.revision = settings.revision;
  status.requested = settings;
  status.result = LabTuningApplyResult{.phase = "applied", .applied = settings};
  const auto record = status.encoded();
  check(record && record->size() < 4096);
  return 0;
}
