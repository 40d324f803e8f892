/*
 * Collects usage signals once consent is granted and posts them in batches as a JSON array.
 * signal() adds the shared context to a payload, queues the record and starts a delayed flush
 * unless one is pending; flush() takes the whole queue, sends it and puts it back at the front
 * after a failed send. Consent is read from the defaults at each of these steps, so withdrawing it
 * takes effect at once. The helpers at the top produce the context values and the text forms used
 * in records, log lines and the address.
 */
#include "model/opt_in_telemetry.h"

#include <json/writer.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>

#include "base/environment.h"
#include "base/log.h"

namespace pelorin::model {
namespace {

constexpr const char* kConsentKey = "telemetryConsent";
constexpr const char* kInstallIDKey = "telemetryInstallID";

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xf];
  }
  return text;
}

std::string randomUUID() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // No randomness: fall back to the clock rather than a fixed id.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count() ^
                     std::chrono::system_clock::now().time_since_epoch().count();
    // The clock value has eight bytes, so i % 8 keeps the shift below its width and the second
    // half repeats the first.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(now >> ((i % 8) * 8));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string digits = hex(bytes.data(), bytes.size());
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20);
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The first file that opens decides: without a VERSION_ID line in it, the later files are not
// tried. A line VERSION_ID="24.04" gives 24.04, as one matching pair of quotes is removed.
std::optional<std::string> osVersion(const std::vector<std::filesystem::path>& files) {
  for (const auto& file : files) {
    std::ifstream in(file);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("VERSION_ID=")) continue;
      std::string value = trimmed(line.substr(11));
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      if (value.empty()) return std::nullopt;
      return value.substr(0, 32);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::string productName(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string text(256, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // Text ends at the first NUL; without one, find() answers npos and substr() keeps everything
  // that was read.
  text = text.substr(0, text.find('\0'));
  // Printable ASCII only, at most 64 characters.
  std::erase_if(text, [](unsigned char c) { return c < 0x20 || c > 0x7e; });
  // Trimmed again after the cut, which may leave a space at the end.
  return trimmed(trimmed(text).substr(0, 64));
}

std::string language(const std::function<std::optional<std::string>(const char*)>& environment) {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = environment(name);
    if (!value) continue;
    // LANGUAGE may hold a list of preferences: "fr_CA:en" gives "fr_CA", then "fr". An empty, C or
    // POSIX entry names no language, so the next variable is asked.
    std::string first = value->substr(0, value->find(':'));
    if (first.empty() || first == "C" || first == "POSIX" || first.starts_with("C.") || first.starts_with("POSIX.")) {
      continue;
    }
    return first.substr(0, 2);
  }
  return "?";
}

const char* architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "i386";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string number(double value) {
  std::array<char, 64> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  std::string text(buffer.data(), error == std::errc() ? end : buffer.data());
  // Keeps a real number recognisable as one: 3 becomes "3.0", while 0.5, 1e+30, inf and nan
  // already hold one of these characters and stay as they are.
  if (text.find_first_of(".eninf") == std::string::npos) text += ".0";
  return text;
}

std::string plain(const Json::Value& value) {
  switch (value.type()) {
    case Json::stringValue:
      return value.asString();
    case Json::booleanValue:
      return value.asBool() ? "true" : "false";
    case Json::intValue:
      return std::to_string(value.asInt64());
    case Json::uintValue:
      return std::to_string(value.asUInt64());
    case Json::realValue:
      return number(value.asDouble());
    default:
      // Arrays, objects and null have no plain form here and are written as JSON text.
      return Json::writeString(Json::StreamWriterBuilder(), value);
  }
}

// Percent-encodes everything but the unreserved characters, so the text
// stays one path segment.
std::string pathSegment(const std::string& text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: isalnum() must not get a negative value, and the shift below must
  // give an index from 0 to 15. "a/b" becomes "a%2Fb".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xf];
    }
  }
  return out;
}

}  // namespace

Json::Value telemetryContext(const base::AppInfo& info, const TelemetryContextSources& sources) {
  const auto environment = sources.environment ? sources.environment : base::environment;
  const auto orQuestion = [](std::optional<std::string> text) { return text && !text->empty() ? *text : "?"; };
  Json::Value context(Json::objectValue);
  context["appVersion"] = orQuestion(info.text("CFBundleShortVersionString"));
  context["build"] = orQuestion(info.text("CFBundleVersion"));
  context["macOS"] = orQuestion(osVersion(sources.osRelease));
  context["arch"] = architecture();
  context["macModel"] = productName(sources.productName);
  context["language"] = language(environment);
  return context;
}

std::string telemetryLine(const std::string& type, const Json::Value& payload) {
  // The map puts the members in name order, so equal payloads give equal lines: type "start" with
  // b = 1 and a = true reads "start a=true, b=1".
  std::map<std::string, std::string> members;
  if (payload.isObject()) {
    for (auto it = payload.begin(); it != payload.end(); ++it) members[it.name()] = plain(*it);
  }
  std::string line = type;
  const char* separator = " ";
  for (const auto& [name, value] : members) {
    line += separator + name + "=" + value;
    separator = ", ";
  }
  return line;
}

// A smoke test gets defaults in memory and never sends, so it leaves the caller's stored consent
// and install id untouched. Members are initialised in the order of their declaration:
// ownDefaults_ must be declared before defaults_, and info_ before the fields read from it.
OptInTelemetry::OptInTelemetry(Setup setup)
    : mainQueue_(setup.queue),
      ownDefaults_(setup.smokeTest ? std::make_unique<base::MemoryDefaults>() : nullptr),
      defaults_(setup.smokeTest ? *ownDefaults_ : setup.defaults),
      http_(setup.http),
      sends_(!setup.smokeTest),
      info_(setup.info),
      contextSources_(std::move(setup.contextSources)),
      appID_(info_.text("QVRTelemetryAppID").value_or("")),
      namespace_(info_.text("QVRTelemetryNamespace").value_or("")),
      testMode_(info_.boolean("QVRTelemetryTestMode").value_or(true)),
      baseAddress_(info_.text("QVRTelemetryBaseURL").value_or("")),
      sessionID_(randomUUID()) {}

OptInTelemetry& OptInTelemetry::shared(Setup setup) {
  // Only the first call's setup is used; later calls get the same instance whatever they pass. It
  // is never deleted, so references to it stay valid until the process ends.
  static OptInTelemetry* const instance = new OptInTelemetry(std::move(setup));
  return *instance;
}

OptInTelemetry::~OptInTelemetry() {
  if (flushTask_) flushTask_.cancel();
}

OptInTelemetry::Consent OptInTelemetry::consent() const {
  const auto text = defaults_.text(kConsentKey);
  if (text == "granted") return Consent::granted;
  if (text == "denied") return Consent::denied;
  // A missing or unexpected text counts as unknown, which signal() and flush() treat like a
  // refusal.
  return Consent::unknown;
}

void OptInTelemetry::setConsent(Consent consent) {
  // Indexed by the enum's value, so the order must match that of Consent. consent() compares with
  // the same words.
  static constexpr const char* names[] = {"unknown", "granted", "denied"};
  defaults_.set(kConsentKey, names[static_cast<int>(consent)]);
  if (consent != Consent::granted) queue_.clear();
}

const Json::Value& OptInTelemetry::context() {
  // Built at the first signal and then kept, so the files and environment are read once.
  if (!context_) context_ = telemetryContext(info_, contextSources_);
  return *context_;
}

std::string OptInTelemetry::clientUser() {
  // The id is made once and stored, so the hash stays the same from run to run. Records carry only
  // the hash, as 64 hex digits.
  auto id = defaults_.text(kInstallIDKey);
  if (!id) {
    id = randomUUID();
    defaults_.set(kInstallIDKey, *id);
  }
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(id->data()), id->size(), digest.data());
  return hex(digest.data(), digest.size());
}

void OptInTelemetry::signal(const std::string& type, const Json::Value& payload, std::optional<double> value) {
  if (consent() != Consent::granted) return;
  Json::Value merged = payload.isObject() ? payload : Json::Value(Json::objectValue);
  const Json::Value& shared = context();
  // Context is added last and therefore wins over a payload member of the same name.
  for (auto it = shared.begin(); it != shared.end(); ++it) merged[it.name()] = *it;

  Json::Value record(Json::objectValue);
  record["appID"] = appID_;
  record["clientUser"] = clientUser();
  record["sessionID"] = sessionID_;
  record["type"] = type;
  record["isTestMode"] = testMode_;
  record["payload"] = std::move(merged);
  if (value) record["floatValue"] = *value;
  queue_.push_back(std::move(record));
  // Unbounded, an unconfigured build would keep every signal of the run.
  while (queue_.size() > kMaxQueued) queue_.pop_front();

  // Takes the caller's payload without the context, which would repeat in every line.
  recent_.push_back(telemetryLine(type, payload));
  while (recent_.size() > kMaxRecent) recent_.pop_front();

  // One pending flush serves all signals that arrive during the delay.
  if (!flushTask_) flushTask_ = base::spawn(mainQueue_, flushLater(), alive_);
}

base::Task<void> OptInTelemetry::flushLater() {
  co_await base::sleep(kBatchDelay);
  // Forget the own handle first: flush() cancels whatever flushTask_ holds, which would be the
  // very task it runs in.
  flushTask_ = {};
  co_await flush();
}

std::string OptInTelemetry::endpoint() const { return baseAddress_ + "/v2/namespace/" + pathSegment(namespace_) + "/"; }

base::Task<void> OptInTelemetry::flush() {
  if (flushTask_) std::exchange(flushTask_, {}).cancel();
  // The queue is left as it is here, so signals wait for a later flush.
  if (!sends_ || consent() != Consent::granted || !configured() || queue_.empty()) co_return;
  const std::string url = endpoint();
  if (http::refusal(url)) co_return;

  std::string body;
  try {
    Json::Value array(Json::arrayValue);
    for (const auto& record : queue_) array.append(record);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    body = Json::writeString(writer, array);
  } catch (const std::exception&) {
    co_return;
  }

  // Emptied before the wait, so that signals arriving meanwhile form a new queue and a second
  // flush cannot send these records again. The body is already built by now, so a failure to write
  // it loses nothing.
  std::deque<Json::Value> batch = std::exchange(queue_, {});
  http::Request request{.method = "POST",
                        .url = url,
                        .headers = {{"Content-Type", "application/json; charset=utf-8"}},
                        .body = std::move(body),
                        .timeout = kRequestTimeout};
  std::optional<http::Answer> answer;
  try {
    answer = co_await http_.perform(std::move(request));
  } catch (const base::TaskCancelled&) {
    // The records go back before the cancellation travels on to the awaiting code.
    requeue(std::move(batch));
    throw;
  }
  switch (answer->kind) {
    case http::Answer::Kind::response:
      // A 503, for example, puts the batch back. No timer is started for it: it goes out with the
      // next flush, which the next signal may bring about.
      if (answer->status < 200 || answer->status > 299) {
        base::log("statistics: HTTP status " + std::to_string(answer->status) + ", kept for the next send");
        requeue(std::move(batch));
      }
      break;
    case http::Answer::Kind::notHttp:
      // Not requeued: this batch ends here.
      break;
    default:
      base::log("statistics: not sent (" + answer->error + "), kept for the next send");
      requeue(std::move(batch));
      break;
  }
}

void OptInTelemetry::requeue(std::deque<Json::Value> batch) {
  // Consent withdrawn while the batch was out: it is not kept.
  if (consent() != Consent::granted) return;
  // Older records stay in front: a batch A, B and a queue C give A, B, C, and trimming starts with
  // A.
  batch.insert(batch.end(), std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  while (batch.size() > kMaxQueued) batch.pop_front();
  queue_ = std::move(batch);
}

}  // namespace pelorin::model
