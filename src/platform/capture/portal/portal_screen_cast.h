#pragma once
// A client of the desktop's screen-cast portal (org.freedesktop.portal.ScreenCast)
// over sd-bus: one session from CreateSession to OpenPipeWireRemote, then a
// watch for its end. Every call blocks the calling thread (a stream's own);
// waits end early when `cancelled` turns true.
//
// The request is kept general (source types, several sources, cursor mode,
// persistence) so virtual monitors can ask through the same session code.
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelorin::platform {

// Bits of AvailableSourceTypes and SelectSources' "types".
enum PortalSourceType : std::uint32_t { kPortalMonitor = 1, kPortalWindow = 2, kPortalVirtual = 4 };
// Bits of AvailableCursorModes; SelectSources' "cursor_mode" takes one.
enum PortalCursorMode : std::uint32_t { kPortalCursorHidden = 1, kPortalCursorEmbedded = 2, kPortalCursorMetadata = 4 };

struct PortalProperties {
  std::uint32_t version = 0;
  std::uint32_t sourceTypes = 0;
  std::uint32_t cursorModes = 0;
};

struct PortalSourceRequest {
  std::uint32_t types = kPortalMonitor;
  bool multiple = false;
  std::uint32_t cursorMode = kPortalCursorHidden;
  // 2: kept until revoked, 1: while the program runs, 0: not kept.
  std::uint32_t persistMode = 2;
  std::string restoreToken;  // empty: none
};

// One PipeWire node the portal opened for us.
struct PortalStream {
  std::uint32_t node = 0;
  std::uint32_t sourceType = 0;  // 0 when the portal did not say
  std::optional<std::pair<int, int>> position;
  std::optional<std::pair<int, int>> size;
};

enum class PortalFailure {
  unreachable,  // no portal on the bus, or the bus broke
  declined,     // the user said no (response 1)
  refused,      // the portal ended the request otherwise, or answered nonsense
  cancelled,    // our own cancel
};

class PortalScreenCast {
 public:
  // Nothing, with the reason in `whyNot`, when the bus at `address`
  // ("unix:path=…"; empty: the session bus of the environment) cannot be reached.
  static std::unique_ptr<PortalScreenCast> connect(const std::string& address, std::string& whyNot);
  ~PortalScreenCast();  // closes the session
  PortalScreenCast(const PortalScreenCast&) = delete;
  PortalScreenCast& operator=(const PortalScreenCast&) = delete;

  std::optional<PortalProperties> properties();

  // CreateSession, SelectSources, Start, then OpenPipeWireRemote. Waits at
  // most `limit` for each answer; the user's choice in the system's dialog
  // (Start) may take as long as `choiceLimit`. With `answerFirst`, a cancel
  // while the dialog is up still waits for the user's answer before it ends
  // the request (as cancelled): a GNOME portal (43) whose dialog ends any
  // other way (its session or its Request closed, or this connection gone)
  // dies. `cancelled` turning false again before the answer came takes the
  // answer back as this open's own. `handOver` turning true while that
  // answer is awaited hands the connection to a keeper process that outlives
  // this one until the answer (see answer_keeper.h): the open then ends as
  // cancelled and the session is left to the keeper.
  std::optional<PortalFailure> open(const PortalSourceRequest& request, const std::atomic<bool>& cancelled,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20),
                                    std::chrono::milliseconds choiceLimit = std::chrono::minutes(10),
                                    bool answerFirst = false, const std::atomic<bool>* handOver = nullptr);
  // Whether open() handed its connection to a keeper.
  bool handedOver() const { return handedOver_; }

  // After a successful open: the streams, the new restore token (empty when
  // the portal keeps none) and the PipeWire connection (ours to close).
  const std::vector<PortalStream>& streams() const { return streams_; }
  const std::string& restoreToken() const { return restoreToken_; }
  int takePipeWireFd() { return std::exchange(pipeWireFd_, -1); }

  enum class Ended { no, byUser, portalGone };
  // Handles what arrived on the bus, waiting up to `wait`: whether the
  // session ended (Session.Closed: the user stopped sharing) or the portal
  // left the bus (or the bus broke).
  Ended watch(std::chrono::milliseconds wait);

  // Ends the session (Session.Close); the destructor does it too.
  void close();

 private:
  explicit PortalScreenCast(sd_bus* bus);
  struct Answer;
  std::optional<PortalFailure> request(const char* method, const std::string& sessionPath, const PortalSourceRequest* sources,
                                       bool start, bool answerFirst, const std::atomic<bool>& cancelled,
                                       std::chrono::milliseconds limit, Answer& answer);
  // Leaves the awaited answer of `requestPath` to a keeper process; false
  // when the answer came meanwhile or no keeper could start.
  bool handOverAnswer(const std::string& requestPath, std::chrono::steady_clock::time_point deadline,
                      const bool& answered);
  std::optional<PortalFailure> pump(const std::atomic<bool>& cancelled, std::chrono::steady_clock::time_point deadline,
                                    const std::function<bool()>& done);

  sd_bus* bus_;
  std::string sender_;  // unique name, ':' dropped and '.' as '_'
  std::string sessionPath_;
  std::vector<PortalStream> streams_;
  std::string restoreToken_;
  int pipeWireFd_ = -1;
  unsigned requestCounter_ = 0;
  sd_bus_slot* closedSlot_ = nullptr;
  sd_bus_slot* ownerSlot_ = nullptr;
  Ended ended_ = Ended::no;
  const std::atomic<bool>* handOver_ = nullptr;
  bool handedOver_ = false;
};

}  // namespace pelorin::platform
