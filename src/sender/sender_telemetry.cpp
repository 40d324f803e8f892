/*
 * Expands the one field list twice, with different macro bodies: once to read a JSON object into a
 * record, once to write it back. decode parses the text and passes the value to fromJson, which
 * sends each field through readInteger or readReal and gives up the whole record at the first bad
 * one. The functions share no changing state, so separate records can be handled on different
 * threads.
 */
#include "sender/sender_telemetry.h"

#include <json/reader.h>

#include <algorithm>
#include <memory>

#include "base/json_text.h"

namespace pelorin {

namespace {

// Absent is kept apart from invalid because an optional field tolerates the first but not the
// second.
enum class Read { value, absent, invalid };

// Integral JSON numbers that fit 64 signed bits (an integral real included).
Read readInteger(const Json::Value& value, std::int64_t& out) {
  if (value.isNull()) return Read::absent;
  // 30 and 30.0 both pass as 30; 2.5, "30", true and 9223372036854775808 are invalid.
  if (value.isBool() || !value.isInt64()) return Read::invalid;
  out = value.asInt64();
  return Read::value;
}

Read readReal(const Json::Value& value, double& out) {
  if (value.isNull()) return Read::absent;
  // isDouble also holds for integers, so 12 is read as 12.0.
  if (value.isBool() || !value.isDouble()) return Read::invalid;
  out = value.asDouble();
  return Read::value;
}

}  // namespace

std::optional<std::int64_t> SenderTelemetry::receiverPlayoutDelay() const {
  if (receiverVideoPlayoutDelayMilliseconds && receiverAudioPlayoutDelayMilliseconds) {
    return std::max(*receiverVideoPlayoutDelayMilliseconds, *receiverAudioPlayoutDelayMilliseconds);
  }
  // With the video delay missing this returns the audio one as it stands, so the result is empty
  // when neither was reported.
  return receiverVideoPlayoutDelayMilliseconds ? receiverVideoPlayoutDelayMilliseconds
                                               : receiverAudioPlayoutDelayMilliseconds;
}

std::optional<SenderTelemetry> SenderTelemetry::decode(std::string_view text) {
  Json::CharReaderBuilder builder;
  // Strict mode also refuses duplicate keys, comments and text after the object.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  Json::Value root;
  if (!base::parseJson(builder, text, root)) return std::nullopt;
  return fromJson(root);
}

std::optional<SenderTelemetry> SenderTelemetry::fromJson(const Json::Value& object) {
  if (!object.isObject()) return std::nullopt;
  SenderTelemetry t;
  bool ok = true;
  auto field = [&](const char* key) -> const Json::Value& {
    // Static, since the lambda returns a reference that must outlive the call; a missing key thus
    // reads like an explicit null.
    static const Json::Value null;
    const Json::Value* found = object.find(key, key + std::char_traits<char>::length(key));
    return found ? *found : null;
  };
#define PELORIN_TELEMETRY_REQ_INT(name) \
  if (ok) ok = readInteger(field(#name), t.name) == Read::value;
#define PELORIN_TELEMETRY_REQ_REAL(name) \
  if (ok) ok = readReal(field(#name), t.name) == Read::value;
// v goes into the record only on Read::value, so an absent key leaves the optional empty, not 0.
#define PELORIN_TELEMETRY_OPT_INT(name)                        \
  if (ok) {                                                    \
    std::int64_t v = 0;                                        \
    switch (readInteger(field(#name), v)) {                    \
      case Read::value: t.name = v; break;                     \
      case Read::absent: break;                                \
      case Read::invalid: ok = false; break;                   \
    }                                                          \
  }
#define PELORIN_TELEMETRY_OPT_REAL(name)                       \
  if (ok) {                                                    \
    double v = 0;                                              \
    switch (readReal(field(#name), v)) {                       \
      case Read::value: t.name = v; break;                     \
      case Read::absent: break;                                \
      case Read::invalid: ok = false; break;                   \
    }                                                          \
  }
  PELORIN_SENDER_TELEMETRY_FIELDS(PELORIN_TELEMETRY_REQ_INT, PELORIN_TELEMETRY_REQ_REAL, PELORIN_TELEMETRY_OPT_INT,
                                  PELORIN_TELEMETRY_OPT_REAL)
#undef PELORIN_TELEMETRY_REQ_INT
#undef PELORIN_TELEMETRY_REQ_REAL
#undef PELORIN_TELEMETRY_OPT_INT
#undef PELORIN_TELEMETRY_OPT_REAL
  if (!ok) return std::nullopt;
  return t;
}

Json::Value SenderTelemetry::toJson() const {
  Json::Value out(Json::objectValue);
#define PELORIN_TELEMETRY_REQ_INT(name) out[#name] = Json::Int64(name);
#define PELORIN_TELEMETRY_REQ_REAL(name) out[#name] = name;
// Tests presence, not the number: a reported 0 is written as 0.
#define PELORIN_TELEMETRY_OPT_INT(name) \
  if (name) out[#name] = Json::Int64(*name);
#define PELORIN_TELEMETRY_OPT_REAL(name) \
  if (name) out[#name] = *name;
  PELORIN_SENDER_TELEMETRY_FIELDS(PELORIN_TELEMETRY_REQ_INT, PELORIN_TELEMETRY_REQ_REAL, PELORIN_TELEMETRY_OPT_INT,
                                  PELORIN_TELEMETRY_OPT_REAL)
#undef PELORIN_TELEMETRY_REQ_INT
#undef PELORIN_TELEMETRY_REQ_REAL
#undef PELORIN_TELEMETRY_OPT_INT
#undef PELORIN_TELEMETRY_OPT_REAL
  return out;
}

}  // namespace pelorin
