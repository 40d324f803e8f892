/*
 * Runs one screen-cast session over an sd-bus connection: open() sends CreateSession,
 * SelectSources and Start through request(), then fetches the PipeWire descriptor. Each of the
 * three answers comes as a separate Response signal, which pump() waits for. Signal handlers run
 * inside sd_bus_process, so on the thread that is in pump(), watch() or handOverAnswer(), and
 * leave their result in an Answer or in ended_ for the loops to test. After a successful open the
 * caller takes the descriptor and keeps calling watch() to learn of the session's end.
 */
#include "platform/capture/portal/portal_screen_cast.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "platform/capture/portal/answer_keeper.h"
#include "platform/capture/portal/session_bus.h"

namespace pelorin::platform {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";

// Appends one "{sv}" entry of a basic type.
template <typename T>
bool appendOption(sd_bus_message* m, const char* key, char type, T value) {
  // The variant's signature as a text: type 'u' gives "u".
  const char contents[2] = {type, 0};
  const void* data = nullptr;
  if constexpr (std::is_pointer_v<T>) {
    data = value;  // a text
  } else {
    // sd-bus takes numbers by address but a text by its own pointer, hence the two branches.
    data = &value;
  }
  return sd_bus_message_open_container(m, 'e', "sv") >= 0 && sd_bus_message_append_basic(m, 's', key) >= 0 &&
         sd_bus_message_open_container(m, 'v', contents) >= 0 && sd_bus_message_append_basic(m, type, data) >= 0 &&
         sd_bus_message_close_container(m) >= 0 && sd_bus_message_close_container(m) >= 0;
}

// Reads "(ii)" inside the current variant.
std::optional<std::pair<int, int>> readPair(sd_bus_message* m) {
  std::int32_t a = 0, b = 0;
  // A variant of another type fails here without moving the read position, so readDictionary can
  // still skip it.
  if (sd_bus_message_enter_container(m, 'v', "(ii)") <= 0) return std::nullopt;
  const bool ok = sd_bus_message_read(m, "(ii)", &a, &b) > 0;
  sd_bus_message_exit_container(m);
  if (!ok) return std::nullopt;
  return std::pair{a, b};
}

// Reads a text (s or o) inside the current variant; nothing for another type.
std::optional<std::string> readText(sd_bus_message* m) {
  char type = 0;
  const char* contents = nullptr;
  // The signature is looked at before entering because sd-bus wants the exact one; contents[0]
  // then serves as the basic type to read.
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v' || !contents) return std::nullopt;
  if (std::strcmp(contents, "s") != 0 && std::strcmp(contents, "o") != 0) return std::nullopt;
  const char* text = nullptr;
  if (sd_bus_message_enter_container(m, 'v', contents) <= 0) return std::nullopt;
  const bool ok = sd_bus_message_read_basic(m, contents[0], &text) > 0 && text;
  sd_bus_message_exit_container(m);
  if (!ok) return std::nullopt;
  // Copied, because the text read points into the message and goes with it.
  return std::string(text);
}

std::optional<std::uint32_t> readUnsigned(sd_bus_message* m) {
  std::uint32_t value = 0;
  if (sd_bus_message_enter_container(m, 'v', "u") <= 0) return std::nullopt;
  const bool ok = sd_bus_message_read_basic(m, 'u', &value) > 0;
  sd_bus_message_exit_container(m);
  if (!ok) return std::nullopt;
  return value;
}

// Walks an a{sv}, handing each key to `entry` positioned before its variant;
// `entry` returns false when it did not read the variant (it is skipped).
bool readDictionary(sd_bus_message* m, const std::function<bool(const std::string&)>& entry) {
  // An empty dictionary is fine and gives true; a missing one gives false.
  if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return false;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read_basic(m, 's', &key) <= 0 || !key) return false;
    // A known key whose value has an unexpected simple type is skipped just like an unknown key,
    // so it does not spoil the rest of the answer.
    if (!entry(key) && sd_bus_message_skip(m, "v") < 0) return false;
    if (sd_bus_message_exit_container(m) < 0) return false;
  }
  // Leaving fails while entries remain unread, so a loop that stopped on an error ends as false
  // too.
  return sd_bus_message_exit_container(m) >= 0;
}

// Start's "streams": a(ua{sv}) inside a variant.
bool readStreams(sd_bus_message* m, std::vector<PortalStream>& streams) {
  if (sd_bus_message_enter_container(m, 'v', "a(ua{sv})") <= 0) return false;
  if (sd_bus_message_enter_container(m, 'a', "(ua{sv})") <= 0) return false;
  while (sd_bus_message_enter_container(m, 'r', "ua{sv}") > 0) {
    PortalStream stream;
    if (sd_bus_message_read_basic(m, 'u', &stream.node) <= 0) return false;
    // The properties are optional: without a usable source_type the stream keeps 0, which open()
    // accepts as "not said".
    const bool ok = readDictionary(m, [&](const std::string& key) {
      if (key == "position") return (stream.position = readPair(m)).has_value();
      if (key == "size") return (stream.size = readPair(m)).has_value();
      if (key == "source_type") {
        auto type = readUnsigned(m);
        stream.sourceType = type.value_or(0);
        return type.has_value();
      }
      return false;
    });
    if (!ok || sd_bus_message_exit_container(m) < 0) return false;
    streams.push_back(stream);
  }
  // Two exits for the two containers entered above: the array, then the variant around it.
  return sd_bus_message_exit_container(m) >= 0 && sd_bus_message_exit_container(m) >= 0;
}

}  // namespace

// What one Response signal carried. The code starts at 2 so that an answer whose code cannot be
// read never passes for success: request() takes 0 as yes, 1 as the user's no and anything else as
// refused. The handler writes here through a raw pointer, so an Answer must outlive the signal
// match that request() sets up.
struct PortalScreenCast::Answer {
  bool arrived = false;
  std::uint32_t response = 2;
  std::string sessionHandle;
  std::string restoreToken;
  std::vector<PortalStream> streams;
  // Makes request() report refused even when the response code was 0.
  bool malformed = false;
};

std::unique_ptr<PortalScreenCast> PortalScreenCast::connect(const std::string& address, std::string& whyNot) {
  sd_bus* bus = openSessionBus(address, whyNot);
  if (!bus) return nullptr;
  // The object takes over the connection; its destructor closes it.
  return std::unique_ptr<PortalScreenCast>(new PortalScreenCast(bus));
}

PortalScreenCast::PortalScreenCast(sd_bus* bus) : bus_(bus) {
  // Plain calls (properties, OpenPipeWireRemote, Close) answer at once; a
  // portal that hangs must not hold a stop for sd-bus's 25 s.
  sd_bus_set_method_call_timeout(bus_, 5'000'000);
  const char* unique = nullptr;
  if (sd_bus_get_unique_name(bus_, &unique) >= 0 && unique) {
    // The portal uses the sender's name in request paths in this form: ":1.42" becomes "1_42". A
    // wrong form would leave request() listening on a path where no answer arrives.
    sender_ = unique[0] == ':' ? unique + 1 : unique;
    std::replace(sender_.begin(), sender_.end(), '.', '_');
  }
  // The portal leaving the bus ends every session it held.
  sd_bus_match_signal(
      bus_, &ownerSlot_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      [](sd_bus_message* m, void* self, sd_bus_error*) {
        const char *name = nullptr, *before = nullptr, *after = nullptr;
        // The signal carries the name, its old owner and its new one; an empty new owner means the
        // name has left the bus.
        if (sd_bus_message_read(m, "sss", &name, &before, &after) > 0 && name && after &&
            std::strcmp(name, kPortal) == 0 && after[0] == 0) {
          // Replaces byUser too, and nothing resets it: a portal that returns to the bus later
          // does not revive this session.
          static_cast<PortalScreenCast*>(self)->ended_ = Ended::portalGone;
        }
        return 0;
      },
      this);
}

PortalScreenCast::~PortalScreenCast() {
  // Comes first because Session.Close still needs the bus. After a hand-over sessionPath_ is
  // empty, so nothing is sent.
  close();
  // Still set only when nobody called takePipeWireFd().
  if (pipeWireFd_ >= 0) ::close(pipeWireFd_);
  sd_bus_slot_unref(closedSlot_);
  sd_bus_slot_unref(ownerSlot_);
  sd_bus_flush_close_unref(bus_);
}

std::optional<PortalProperties> PortalScreenCast::properties() {
  PortalProperties properties;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // The && chain stops at the first failure, so `error` is filled at most once and one free is
  // enough. A portal lacking any of the three properties gives nothing.
  const bool ok =
      sd_bus_get_property_trivial(bus_, kPortal, kPortalPath, kScreenCast, "version", &error, 'u', &properties.version) >= 0 &&
      sd_bus_get_property_trivial(bus_, kPortal, kPortalPath, kScreenCast, "AvailableSourceTypes", &error, 'u',
                                  &properties.sourceTypes) >= 0 &&
      sd_bus_get_property_trivial(bus_, kPortal, kPortalPath, kScreenCast, "AvailableCursorModes", &error, 'u',
                                  &properties.cursorModes) >= 0;
  sd_bus_error_free(&error);
  if (!ok) return std::nullopt;
  return properties;
}

std::optional<PortalFailure> PortalScreenCast::pump(const std::atomic<bool>& cancelled,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    const std::function<bool()>& done) {
  // Tested before the cancel and the deadline, so an answer that has already been handled wins
  // over both.
  while (!done()) {
    if (cancelled) return PortalFailure::cancelled;
    if (ended_ == Ended::portalGone) return PortalFailure::unreachable;
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return PortalFailure::unreachable;
    // One call handles at most one message, so the loop goes on until the queue is empty before it
    // looks at the clock or sleeps.
    if (r > 0) continue;
    const auto now = std::chrono::steady_clock::now();
    // Running out of time counts as refused, not unreachable: the bus still works, but no answer
    // came.
    if (now >= deadline) return PortalFailure::refused;
    // Short waits, so a cancel is seen soon.
    const auto wait = std::min<std::chrono::microseconds>(
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - now), std::chrono::milliseconds(50));
    if (sd_bus_wait(bus_, static_cast<std::uint64_t>(wait.count())) < 0) return PortalFailure::unreachable;
  }
  return std::nullopt;
}

// Sends one portal method and waits for its Response. An empty `sessionPath` marks CreateSession,
// `sources` adds the options of SelectSources, and `start` adds the parent window argument of
// Start. `limit` covers the method's reply and then, counted anew, the Response. Nothing is
// returned on success, with the results in `answer`.
std::optional<PortalFailure> PortalScreenCast::request(const char* method, const std::string& sessionPath,
                                                       const PortalSourceRequest* sources, bool start,
                                                       bool answerFirst, const std::atomic<bool>& cancelled,
                                                       std::chrono::milliseconds limit, Answer& answer) {
  // The Response arrives on a path made of our name and a token of ours:
  // listen there before asking, so no answer can come first.
  const std::string token = "pelorin" + std::to_string(getpid()) + "_" + std::to_string(++requestCounter_);
  // For sender "1_42", process 900 and the first request this gives
  // /org/freedesktop/portal/desktop/request/1_42/pelorin900_1. The counter keeps the paths of this
  // object's requests apart.
  const std::string path = std::string(kPortalPath) + "/request/" + sender_ + "/" + token;
  sd_bus_slot* slot = nullptr;
  // This call returns only once the bus has accepted the match, so it is in force before the
  // method call goes out.
  int r = sd_bus_match_signal(
      bus_, &slot, nullptr, path.c_str(), "org.freedesktop.portal.Request", "Response",
      [](sd_bus_message* m, void* data, sd_bus_error*) {
        auto& answer = *static_cast<Answer*>(data);
        // Set before anything is parsed, so that an unreadable answer also ends the wait instead
        // of letting it run to the deadline.
        answer.arrived = true;
        if (sd_bus_message_read_basic(m, 'u', &answer.response) <= 0) {
          answer.malformed = true;
          return 0;
        }
        answer.malformed = !readDictionary(m, [&](const std::string& key) {
          if (key == "session_handle") {
            auto text = readText(m);
            answer.sessionHandle = text.value_or("");
            return text.has_value();
          }
          if (key == "restore_token") {
            auto text = readText(m);
            answer.restoreToken = text.value_or("");
            return text.has_value();
          }
          if (key == "streams") return readStreams(m, answer.streams);
          return false;
        });
        return 0;
      },
      &answer);
  if (r < 0) return PortalFailure::unreachable;

  sd_bus_message* call = nullptr;
  bool built = sd_bus_message_new_method_call(bus_, &call, kPortal, kPortalPath, kScreenCast, method) >= 0;
  // Arguments go in signature order: the session's path, the parent window for Start, then the
  // options. CreateSession has the options alone.
  if (built && !sessionPath.empty()) built = sd_bus_message_append_basic(call, 'o', sessionPath.c_str()) >= 0;
  if (built && start) built = sd_bus_message_append_basic(call, 's', "") >= 0;  // no parent window
  built = built && sd_bus_message_open_container(call, 'a', "{sv}") >= 0 &&
          appendOption(call, "handle_token", 's', token.c_str());
  if (built && sessionPath.empty()) {
    // Only CreateSession names a session, for example "pelorin900_1_session".
    const std::string sessionToken = token + "_session";
    built = appendOption(call, "session_handle_token", 's', sessionToken.c_str());
  }
  if (built && sources) {
    // sd-bus reads a 'b' value through an int pointer, so the bool is widened first; its own
    // address would point to too few bytes.
    const int multiple = sources->multiple;
    built = appendOption(call, "types", 'u', sources->types) && appendOption(call, "multiple", 'b', multiple) &&
            appendOption(call, "cursor_mode", 'u', sources->cursorMode) &&
            appendOption(call, "persist_mode", 'u', sources->persistMode) &&
            (sources->restoreToken.empty() || appendOption(call, "restore_token", 's', sources->restoreToken.c_str()));
  }
  built = built && sd_bus_message_close_container(call) >= 0;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::optional<PortalFailure> failure;
  if (!built) {
    failure = PortalFailure::refused;
  } else if (sd_bus_call(bus_, call, std::chrono::duration_cast<std::chrono::microseconds>(limit).count(), &error,
                         &reply) < 0) {
    // No portal on the bus, or one without this interface.
    const bool missing = sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                         sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER) ||
                         sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_METHOD) ||
                         sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_INTERFACE) ||
                         sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_OBJECT) ||
                         sd_bus_error_has_name(&error, SD_BUS_ERROR_NO_REPLY) || !sd_bus_is_open(bus_);
    // Other errors come from a portal that is there but turned the call down, for example with
    // access denied.
    failure = missing ? PortalFailure::unreachable : PortalFailure::refused;
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  if (!failure) {
    // The time for the Response starts here, after the method's reply.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    failure = pump(cancelled, deadline, [&] { return answer.arrived; });
    // Only a cancelled Start with answerFirst waits on; otherwise a cancel ends the request at
    // once.
    if (failure == PortalFailure::cancelled && start && answerFirst) {
      // The dialog stays the user's to answer (see open()); the session
      // closes after that, here or in a keeper when this process goes.
      static const std::atomic<bool> kNever{false};
      // handOver_ now takes the place of the cancel flag, so a `cancelled` result here means "hand
      // over". Without such a flag the wait ends only with the answer, the deadline or a lost
      // portal or bus.
      const auto awaited = pump(handOver_ ? *handOver_ : kNever, deadline, [&] { return answer.arrived; });
      if (awaited == PortalFailure::cancelled && handOverAnswer(path, deadline, answer.arrived)) {
        // The connection is already closed here, so releasing the match sends nothing to the bus.
        sd_bus_slot_unref(slot);
        return PortalFailure::cancelled;
      }
      // Asked again meanwhile: the answer is the new question's.
      if (answer.arrived && !cancelled) failure = std::nullopt;
    }
  }
  // Released before returning, since `answer` belongs to the caller and the handler must not write
  // to it afterwards.
  sd_bus_slot_unref(slot);
  if (failure) return failure;
  // Tested before `malformed`, so a user's no stays a no even if the rest of the answer could not
  // be read.
  if (answer.response == 1) return PortalFailure::declined;
  if (answer.response != 0 || answer.malformed) return PortalFailure::refused;
  return std::nullopt;
}

// `answered` refers to the Answer's own flag, which the Response handler sets during
// sd_bus_process below; a copy would never change. On false the connection is still ours, and
// request() goes on with whatever has arrived.
bool PortalScreenCast::handOverAnswer(const std::string& requestPath, std::chrono::steady_clock::time_point deadline,
                                      const bool& answered) {
  // Whatever the bus sent is read first: the keeper must see the rest whole.
  while (!answered) {
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return false;
    if (r == 0) break;
  }
  if (answered) return false;
  // Can be negative when the deadline has just passed, hence the clamp to zero below.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!keepRequestUntilAnswered(sd_bus_get_fd(bus_), requestPath, std::max(left, std::chrono::milliseconds(0)))) {
    return false;
  }
  // Nothing more goes out on this connection, not even the removal of its
  // matches: the keeper holds it now.
  handedOver_ = true;
  // Emptied so that neither close() nor the destructor ends the session while its dialog is still
  // open.
  sessionPath_.clear();
  sd_bus_close(bus_);
  return true;
}

std::optional<PortalFailure> PortalScreenCast::open(const PortalSourceRequest& sources,
                                                    const std::atomic<bool>& cancelled, std::chrono::milliseconds limit,
                                                    std::chrono::milliseconds choiceLimit, bool answerFirst,
                                                    const std::atomic<bool>* handOver) {
  // One session per object: a failure after CreateSession leaves the path set, so a new attempt is
  // refused until close().
  if (!sessionPath_.empty()) return PortalFailure::refused;
  handOver_ = handOver;
  Answer created;
  if (auto failure = request("CreateSession", {}, nullptr, false, false, cancelled, limit, created)) return failure;
  // The handle becomes a match path and a call argument below, so it must be a valid object path.
  if (created.sessionHandle.empty() || !sd_bus_object_path_is_valid(created.sessionHandle.c_str())) {
    return PortalFailure::refused;
  }
  sessionPath_ = created.sessionHandle;
  // The user may end the session from the desktop (its sharing indicator).
  sd_bus_match_signal(
      bus_, &closedSlot_, nullptr, sessionPath_.c_str(), "org.freedesktop.portal.Session", "Closed",
      [](sd_bus_message*, void* self, sd_bus_error*) {
        auto& cast = *static_cast<PortalScreenCast*>(self);
        // A portal already known to be gone is not relabelled as the user's doing.
        if (cast.ended_ == Ended::no) cast.ended_ = Ended::byUser;
        return 0;
      },
      this);

  Answer selected;
  if (auto failure = request("SelectSources", sessionPath_, &sources, false, false, cancelled, limit, selected)) {
    return failure;
  }
  Answer started;
  if (auto failure = request("Start", sessionPath_, nullptr, true, answerFirst, cancelled, choiceLimit, started)) return failure;
  if (started.streams.empty()) return PortalFailure::refused;
  // A portal that shares something else than asked (a whole screen for a
  // window) shares nothing.
  for (const PortalStream& stream : started.streams) {
    // Example: kPortalWindow (2) was asked and a stream says 1, a monitor; 1 & 2 is 0, so the
    // whole answer is refused. A type of 0 passes, as the portal did not say.
    if (stream.sourceType != 0 && (stream.sourceType & sources.types) == 0) return PortalFailure::refused;
  }
  // The session was closed while Start was awaited, so the user's stop counts as a no.
  if (ended_ == Ended::byUser) return PortalFailure::declined;

  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int fd = -1;
  // The final 0 is the number of entries in the options dictionary, which is therefore empty.
  int r = sd_bus_call_method(bus_, kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote", &error, &reply, "oa{sv}",
                             sessionPath_.c_str(), 0);
  if (r >= 0) r = sd_bus_message_read_basic(reply, 'h', &fd);
  // The message owns its descriptor: keep a copy of our own.
  if (r > 0 && fd >= 0) fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  sd_bus_error_free(&error);
  // Only after the copy was made, because freeing the reply closes the descriptor it owns.
  sd_bus_message_unref(reply);
  // The fd test also catches a failed copy, where r is still positive.
  if (r <= 0 || fd < 0) return PortalFailure::refused;
  pipeWireFd_ = fd;
  // The streams, token and descriptor are stored only once every step has worked, so a failed open
  // leaves none of them behind.
  streams_ = std::move(started.streams);
  restoreToken_ = std::move(started.restoreToken);
  return std::nullopt;
}

PortalScreenCast::Ended PortalScreenCast::watch(std::chrono::milliseconds wait) {
  // Handles everything queued; false means that the bus failed.
  const auto drain = [this] {
    for (;;) {
      const int r = sd_bus_process(bus_, nullptr);
      if (r < 0) return false;
      if (r == 0) return true;
    }
  };
  if (!drain()) return Ended::portalGone;
  // When the first pass already found the end, it is reported without waiting.
  if (ended_ == Ended::no) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
    if (sd_bus_wait(bus_, static_cast<std::uint64_t>(micros)) < 0 || !drain()) return Ended::portalGone;
  }
  // A lost connection is reported as the portal being gone, though ended_ itself is not changed.
  if (!sd_bus_is_open(bus_)) return Ended::portalGone;
  return ended_;
}

void PortalScreenCast::close() {
  if (sessionPath_.empty()) return;
  // Taken out first, so a second close(), such as the destructor's, does nothing.
  const std::string path = std::exchange(sessionPath_, {});
  // A session that has already ended, or a closed bus, leaves nothing to tell the portal.
  if (ended_ != Ended::no || !sd_bus_is_open(bus_)) return;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // The result is ignored, and the constructor's 5 s call timeout bounds the wait.
  sd_bus_call_method(bus_, kPortal, path.c_str(), "org.freedesktop.portal.Session", "Close", &error, nullptr, "");
  sd_bus_error_free(&error);
}

}  // namespace pelorin::platform
