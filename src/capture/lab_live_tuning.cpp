/*
 * Polls a settings file once a second, has changed settings applied and writes the outcome to a
 * status file. A tick leads through poll() and readInput() to change(), which decodes the bytes,
 * checks the revision and calls apply_; the answer returns to queue_, where complete() updates the
 * state and publish() writes the status. The mutable state is touched in tasks on queue_, which
 * takes the place of a lock. An absent file means the defaults. Unchanged bytes are not handled
 * twice, and no file is read while an application is under way.
 */
#include "capture/lab_live_tuning.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/writer.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <random>
#include <set>

#include "base/private_folder.h"
#include "base/json_text.h"

namespace pelorin::capture {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMinimumBitRate = 1'000'000;
const std::set<std::string> kSettingsKeys = {"admissionEnabled", "bitRate", "keyframeIntervalSeconds", "revision",
                                             "version"};

[[noreturn]] void typeError(const std::string& key) {
  throw std::runtime_error("type inattendu pour \"" + key + "\"");
}

// JSON integers only: 1.0 or 1e6 are numbers of another kind.
std::int64_t integerMember(const Json::Value& object, const std::string& key) {
  // On a const object a missing member reads as null, which fails the type checks below.
  const Json::Value& value = object[key];
  if (value.type() == Json::intValue) return value.asInt64();
  // An unsigned value is accepted only if it fits the signed range, so asInt64() cannot throw.
  if (value.type() == Json::uintValue &&
      value.asUInt64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return value.asInt64();
  }
  typeError(key);
}

double numberMember(const Json::Value& object, const std::string& key) {
  const Json::Value& value = object[key];
  // Integers are accepted here, so both 2 and 2.5 are valid intervals.
  switch (value.type()) {
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return value.asDouble();
    default:
      typeError(key);
  }
}

bool booleanMember(const Json::Value& object, const std::string& key) {
  const Json::Value& value = object[key];
  if (value.type() != Json::booleanValue) typeError(key);
  return value.asBool();
}

std::string randomUUID() {
  std::uint8_t bytes[16] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // A failed or short getrandom() call has all 16 bytes drawn again from the standard generator.
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(device());
  }
  // Only the upper bits are replaced: 0xAB becomes 0x4B here, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // 32 hex digits, 4 hyphens and the terminating zero.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

std::string iso8601(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

bool finite(const LabTuningSettings& settings) { return std::isfinite(settings.keyframeIntervalSeconds); }

// What one read of the input file found.
struct Input {
  enum class Kind { content, absent, invalidFile, readFailed } kind;
  std::string bytes;
};

Input readInput(const std::filesystem::path& directory, const std::string& name) {
  // Nothing is read from a folder that is not the user's own (or not yet there).
  auto folder = base::PrivateFolder::open(directory, false);
  // A folder that cannot be opened reads as an absent file, which poll() takes as a return to the
  // defaults, not as a failure.
  if (!folder) return {Input::Kind::absent, {}};
  // Opened before it is looked at, so nothing can be swapped in between: a
  // symlink or anything but a plain file is refused, a FIFO blocks neither
  // the open nor the read, and a terminal does not become ours.
  int fd = folder->openFile(name, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    switch (errno) {
      case ENOENT:
        return {Input::Kind::absent, {}};
      case ELOOP:   // a symlink
      case ENXIO:   // a socket, or a device without its driver
      case ENODEV:
      case EINVAL:  // not a plain file
        return {Input::Kind::invalidFile, {}};
      default:
        return {Input::Kind::readFailed, {}};
    }
  }
  // Closes the descriptor on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }  // errors on closing are of no interest
  } closer{fd};
  struct stat info{};
  if (::fstat(fd, &info) != 0) return {Input::Kind::readFailed, {}};
  // The sign is tested before the cast, which would turn a negative size into a huge one.
  if (!S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_size) > LabLiveTuning::kMaximumFileSize) {
    return {Input::Kind::invalidFile, {}};
  }
  // One byte past the limit: a file that grew since fstat fails decoding.
  std::string bytes(LabLiveTuning::kMaximumFileSize + 1, '\0');
  std::size_t done = 0;
  // read() may return fewer bytes than asked for, so it is repeated until the end of the file or a
  // full buffer; an interrupted call is simply tried again.
  while (done < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {Input::Kind::readFailed, {}};
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Cuts off the zero padding, which would otherwise reach the parser and the comparison with
  // lastInput_.
  bytes.resize(done);
  return {Input::Kind::content, std::move(bytes)};
}

}  // namespace

// Settings --------------------------------------------------------------------

LabTuningInputError::LabTuningInputError(Kind kind)
    : std::runtime_error(kind == Kind::invalidSchema ? "réglages : schéma invalide" : "réglages : valeur hors limites"),
      kind_(kind) {}

LabTuningSettings LabTuningSettings::decode(std::string_view bytes, std::int64_t maximumBitRate) {
  using Kind = LabTuningInputError::Kind;
  // Catches the extra byte that readInput() allows for: a file that grew past the limit arrives
  // here one byte too long.
  if (bytes.size() > LabLiveTuning::kMaximumFileSize) throw LabTuningInputError(Kind::invalidSchema);

  // Strict: no comments, no trailing commas, no duplicate keys, nothing after
  // the object.
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  Json::Value root;
  if (!base::parseJson(builder, bytes, root)) throw std::runtime_error("JSON invalide");

  if (!root.isObject()) throw LabTuningInputError(Kind::invalidSchema);
  const auto names = root.getMemberNames();
  // The keys must match exactly: a missing one is refused just like an unknown one.
  if (std::set<std::string>(names.begin(), names.end()) != kSettingsKeys || names.size() != kSettingsKeys.size()) {
    throw LabTuningInputError(Kind::invalidSchema);
  }

  LabTuningSettings settings;
  settings.version = integerMember(root, "version");
  settings.revision = integerMember(root, "revision");
  settings.admissionEnabled = booleanMember(root, "admissionEnabled");
  settings.bitRate = integerMember(root, "bitRate");
  settings.keyframeIntervalSeconds = numberMember(root, "keyframeIntervalSeconds");

  if (settings.version != 1 || settings.revision <= 0) throw LabTuningInputError(Kind::invalidRange);
  // change() passes the default bit rate as the maximum, so a file can lower the rate but not
  // raise it above the default.
  if (settings.bitRate < kMinimumBitRate || settings.bitRate > maximumBitRate || !finite(settings)) {
    throw LabTuningInputError(Kind::invalidRange);
  }
  double interval = settings.keyframeIntervalSeconds;
  // 0 turns periodic key frames off; otherwise the interval is 1 to 60 s inclusive, so 0.5 is
  // refused.
  if (interval != 0 && !(interval >= 1 && interval <= 60)) throw LabTuningInputError(Kind::invalidRange);
  settings.version = 1;
  return settings;
}

Json::Value LabTuningSettings::json() const {
  Json::Value object(Json::objectValue);
  object["version"] = Json::Int64(version);
  object["revision"] = Json::Int64(revision);
  object["admissionEnabled"] = admissionEnabled;
  object["bitRate"] = Json::Int64(bitRate);
  object["keyframeIntervalSeconds"] = keyframeIntervalSeconds;
  return object;
}

// Status ----------------------------------------------------------------------

std::optional<std::string> LabLiveTuning::Status::encoded() const {
  bool allFinite = true;
  // Notes a non-finite value and carries on, so that one test at the end covers every number
  // passed through it.
  auto number = [&](double value) {
    allFinite = allFinite && std::isfinite(value);
    return Json::Value(value);
  };

  Json::Value resultObject(Json::objectValue);
  resultObject["phase"] = result.phase;
  if (result.applied) {
    allFinite = allFinite && finite(*result.applied);
    resultObject["applied"] = result.applied->json();
  }
  // The reference stays valid while further members are added, because jsoncpp keeps members in a
  // node-based map.
  Json::Value& properties = resultObject["propertyStatus"] = Json::Value(Json::objectValue);
  for (const auto& [name, status] : result.propertyStatus) properties[name] = status;
  Json::Value& rollback = resultObject["rollbackStatus"] = Json::Value(Json::objectValue);
  for (const auto& [name, status] : result.rollbackStatus) rollback[name] = status;
  Json::Value& readback = resultObject["readback"] = Json::Value(Json::objectValue);
  for (const auto& [name, values] : result.readback) {
    Json::Value& list = readback[name] = Json::Value(Json::arrayValue);
    for (double value : values) list.append(number(value));
  }
  Json::Value& application = resultObject["applicationSettings"] = Json::Value(Json::objectValue);
  for (const auto& [name, value] : result.applicationSettings) application[name] = number(value);

  Json::Value record(Json::objectValue);
  record["version"] = Json::Int64(version);
  record["session"] = session;
  record["timestamp"] = iso8601(timestamp);
  record["revision"] = Json::Int64(revision);
  if (requested) {
    allFinite = allFinite && finite(*requested);
    record["requested"] = requested->json();
  }
  record["result"] = resultObject;
  if (!allFinite) return std::nullopt;  // JSON has no NaN or infinity

  // jsoncpp keeps object members sorted by key.
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  // 17 significant digits let a double be read back exactly.
  builder["precision"] = 17;
  return Json::writeString(builder, record);
}

// The instance ------------------------------------------------------------------

base::SerialQueue& LabLiveTuning::utilityQueue() {
  // Created on first use and shared by the whole process.
  static base::SerialQueue queue(kQueueLabel);
  return queue;
}

std::shared_ptr<LabLiveTuning> LabLiveTuning::make(std::filesystem::path directory, LabTuningSettings defaults,
                                                   const std::optional<std::string>& bundleIdentifier, Apply apply,
                                                   base::SerialQueue& queue) {
  // Must live in a shared_ptr, since queued tasks find the instance through weak_from_this().
  return std::make_shared<LabLiveTuning>(Passkey{}, std::move(directory), defaults, bundleIdentifier,
                                         std::move(apply), queue);
}

LabLiveTuning::LabLiveTuning(Passkey, std::filesystem::path directory, LabTuningSettings defaults,
                             const std::optional<std::string>& bundleIdentifier, Apply apply,
                             base::SerialQueue& queue)
    : queue_(queue),
      directory_(std::move(directory)),
      defaults_(defaults),
      apply_(std::move(apply)),
      session_(randomUUID()),
      enabled_(bundleIdentifier == kLabBundleIdentifier),
      applied_(defaults) {}

void LabLiveTuning::start() {
  // An absent bundle identifier compares unequal, so it leaves the tuning off as well.
  if (!enabled_) return;
  queue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->startStep();
  });
}

void LabLiveTuning::stop() {
  queue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->stopStep();
  });
}

void LabLiveTuning::startStep() {
  // A second start while running changes nothing, so two timers cannot run side by side.
  if (active_) return;
  active_ = true;
  // Each start gets its own Timer. A tick left over from an earlier run still sees its own
  // cancelled flag and ends, even if the tuning has been restarted since.
  timer_ = std::make_shared<Timer>();
  // The deadline is now, so the first poll does not wait a second.
  scheduleTick(queue_, weak_from_this(), timer_, queue_.now());
}

void LabLiveTuning::stopStep() {
  active_ = false;
  if (timer_) {
    // The queued tick is not withdrawn; it finds the flag when it falls due and does not schedule
    // another.
    timer_->cancelled = true;
    timer_ = nullptr;
  }
}

// A repeating timer of one second made of delayed tasks. Our queue runs a task
// when it falls due, well inside the 100 ms leeway a wake-up may take. Ticks
// missed while the queue was busy are skipped; the timer ends with its
// instance, which it does not keep alive.
void LabLiveTuning::scheduleTick(base::SerialQueue& queue, std::weak_ptr<LabLiveTuning> weak,
                                 std::shared_ptr<Timer> timer, base::TimePoint deadline) {
  // The queue is captured by reference and must outlive the pending tick.
  queue.asyncAfter(deadline - queue.now(), [&queue, weak, timer, deadline] {
    if (timer->cancelled) return;
    auto self = weak.lock();
    if (!self) return;
    // Counted from the deadline, not from the present time, so delays do not add up. A tick due at
    // 10 s that runs at 12.3 s moves on through 11 and 12 to 13 s.
    base::TimePoint next = deadline + 1s;
    const base::TimePoint now = queue.now();
    while (next <= now) next += 1s;
    // The next tick is scheduled before polling, so the time spent on the file does not shift it.
    scheduleTick(queue, weak, timer, next);
    self->poll();
  });
}

void LabLiveTuning::poll() {
  // applying_ holds back further reads until complete() clears it, so at most one application is
  // in flight.
  if (!active_ || applying_) return;
  Input input = readInput(directory_, kInputFileName);
  switch (input.kind) {
    case Input::Kind::invalidFile:
      // lastInput_ is left alone, so this failure is published again at each tick for as long as
      // it lasts.
      return publishFailure("invalidFile");
    case Input::Kind::readFailed:
      return publishFailure("fileReadFailed");
    case Input::Kind::absent:
      // On the very first poll an absent file still goes through change(), which applies the
      // defaults; after that, only a file that has disappeared does.
      if (hasPolled_ && !lastInput_) return;
      return change(std::nullopt);
    case Input::Kind::content:
      if (hasPolled_ && lastInput_ == input.bytes) return;
      return change(std::move(input.bytes));
  }
}

void LabLiveTuning::publishFailure(const char* phase) {
  LabTuningApplyResult result;
  result.phase = phase;
  // Reports the settings still in force, since a failed read or decode changes nothing.
  result.applied = applied_;
  publish(std::nullopt, result);
}

void LabLiveTuning::change(std::optional<std::string> bytes) {
  // Recorded before decoding, so that a bad file is reported once and not at every tick.
  hasPolled_ = true;
  lastInput_ = bytes;
  // Without a file the defaults are applied and the revision check is skipped, so removing the
  // file works whatever revision came before.
  LabTuningSettings settings = defaults_;
  if (bytes) {
    try {
      settings = LabTuningSettings::decode(*bytes, defaults_.bitRate);
    } catch (const std::exception&) {
      return publishFailure("invalidInput");
    }
    // The revision must exceed the highest one accepted so far: after 7, another 7 is stale and 8
    // passes.
    if (highestRevision_ >= settings.revision) {
      LabTuningApplyResult result;
      result.phase = "staleRevision";
      result.applied = applied_;
      return publish(settings, result);
    }
  }
  // Set before apply_ is called, so no later tick can start a second application.
  applying_ = true;
  std::weak_ptr<LabLiveTuning> weak = weak_from_this();
  base::SerialQueue* queue = &queue_;
  apply_(settings, [weak, queue, settings](LabTuningApplyResult result) {
    // The callback may run on whichever thread apply_ uses, so it touches no members and only
    // passes the result on to the queue. With the instance gone, the queue is not touched either.
    if (weak.expired()) return;
    queue->async([weak, settings, result = std::move(result)]() mutable {
      if (auto self = weak.lock()) self->complete(settings, std::move(result));
    });
  });
}

void LabLiveTuning::complete(const LabTuningSettings& requested, LabTuningApplyResult result) {
  if (!active_) return;  // stopped meanwhile: dropped, and applying stays set
  applying_ = false;
  // A result without applied settings, as after a failed rollback, leaves the last known ones in
  // place.
  if (result.applied) applied_ = *result.applied;
  // Only accepted settings raise the mark, so a refused revision may be sent again under the same
  // number once the file's bytes differ.
  if (result.phase == "applied" || result.phase == "acceptedUnverified") {
    highestRevision_ = std::max(highestRevision_, requested.revision);
  }
  publish(requested, result);
}

void LabLiveTuning::publish(const std::optional<LabTuningSettings>& requested, const LabTuningApplyResult& result) {
  if (!active_) return;
  Status status;
  status.session = session_;
  status.timestamp = std::chrono::system_clock::now();
  // A failure before decoding has no request, so the status carries the revision in force.
  status.revision = requested ? requested->revision : applied_.revision;
  status.requested = requested;
  status.result = result;
  std::optional<std::string> bytes = status.encoded();
  // A status that is too large or holds a non-finite number is dropped, and the previous status
  // file stays.
  if (!bytes || bytes->size() > kMaximumFileSize) return;

  auto folder = base::PrivateFolder::open(directory_);
  if (!folder) return;
  folder->replaceFile(kStatusFileName, *bytes);  // made 0600; a failure keeps the old file
}

}  // namespace pelorin::capture
