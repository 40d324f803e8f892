/*
 * Tests the session both as a C++ object and through the pn_sender C functions, whose handle is
 * the same NativeSender. Each session has a thread of its own that does the posted work and makes
 * the callbacks, which Calls records under a lock. To see the effect of posted work, a test waits
 * for a task queued behind it with OnSenderThread; to see queues fill, it holds the thread with
 * Blocker. Where a session reports to a Calls, that object is declared first, so it outlives the
 * thread that writes to it.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "sender/native/native_sender.h"
#include "sender/native/pn_sender.h"
#include "sender/native/thread_values.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace pelo {
namespace {

using streaming::Error;

struct Call {
  std::int32_t kind;
  std::string a, b, message;
  // Lets whole call lists be compared at once, which also fixes order and count; the stream
  // operator below is what gtest prints when they differ.
  bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Call& call) {
  return out << "{" << call.kind << ", \"" << call.a << "\", \"" << call.b << "\", \"" << call.message
             << "\"}";
}

// What the application's callback saw.
class Calls {
 public:
  // Runs on the session's thread. `user` must be the Calls given in the configuration. The strings
  // are copied into the entry, so nothing depends on the pointers once this returns.
  static void Record(void* user, std::int32_t kind, const char* a, const char* b, const char* message) {
    auto* self = static_cast<Calls*>(user);
    std::lock_guard lock(self->mutex_);
    // Every session offers its streams as soon as it starts; the negotiation
    // tests look at the OFFER, these tests at everything else.
    if (kind == kMessageToSend && std::string(message).find("\"OFFER\"") != std::string::npos) return;
    // An OFFER never gets here: it is not counted, wakes no waiter and leaves thread_id_ alone.
    self->calls_.push_back({kind, a, b, message});
    // The kernel's id, which also names the thread's entry under /proc/self/task.
    self->thread_id_ = static_cast<pid_t>(syscall(SYS_gettid));
    self->changed_.notify_all();
  }

  // Waits (real time, bounded) for `count` calls.
  std::vector<Call> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    // On a timeout this still returns what has come in, so callers must check the result
    // themselves.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= count; });
    return calls_;
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  pid_t thread_id() {
    std::lock_guard lock(mutex_);
    return thread_id_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  pid_t thread_id_ = 0;
};

// The default 1920x1080 sits exactly on the limit of the picture format rule, so a failure keeps
// its own kind instead of turning into kFormatRefused.
SenderConfig Config(Calls& calls, const char* host = "127.0.0.1", std::int32_t width = 1920,
                    std::int32_t height = 1080) {
  SenderConfig config;
  config.host = host;
  config.sender_id = "sender-0";
  config.receiver_id = "web-5";
  config.width = width;
  config.height = height;
  config.frame_rate = 60;
  config.max_bit_rate = 20'000'000;
  config.playout_delay_ms = 200;
  config.audio = true;
  config.user = &calls;
  config.callback = &Calls::Record;
  return config;
}

// Runs `task` on the session's thread and waits for it.
void OnSenderThread(NativeSender& session, std::function<void()> task) {
  // With an empty task this is a barrier: tasks run in posting order, so whatever was posted
  // before has run when it returns. An ASSERT failure leaves this helper only, not the test.
  std::promise<void> done;
  session.task_runner().PostTask([&] {
    task();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Holds the session's thread until released.
class Blocker {
 public:
  // Returns only once the thread is inside the waiting task, so everything posted afterwards stays
  // queued. The session cannot end while its thread is held: release before waiting for its
  // destruction.
  explicit Blocker(NativeSender& session) {
    session.task_runner().PostTask([this] {
      started_.set_value();
      release_.get_future().wait();
    });
    started_.get_future().wait();
  }
  ~Blocker() { Release(); }
  void Release() {
    // A promise can be set only once; the exchange lets an explicit Release be followed by the
    // destructor.
    if (!released_.exchange(true)) release_.set_value();
  }

 private:
  std::promise<void> started_, release_;
  std::atomic<bool> released_{false};
};

TEST(PnSenderTest, CreationRefusesBadArgumentsAndNeverCallsBack) {
  Calls calls;
  struct Case {
    const char* name;
    const char* host;
    const char* sender_id;
    const char* receiver_id;
    std::int32_t opus, hevc;
    void* user;
    pn_sender_callback callback;
    bool created;
  };
  const Case cases[] = {
      {"valid", "127.0.0.1", "sender-0", "web-5", 1, 1, &calls, &Calls::Record, true},
      // The callback gets the null context back; this one ignores it.
      {"null user context", "127.0.0.1", "sender-0", "web-5", 0, 0, nullptr,
       [](void*, std::int32_t, const char*, const char*, const char*) {}, true},
      {"opus 2", "127.0.0.1", "sender-0", "web-5", 2, 0, &calls, &Calls::Record, false},
      {"opus -1", "127.0.0.1", "sender-0", "web-5", -1, 0, &calls, &Calls::Record, false},
      {"hevc -1", "127.0.0.1", "sender-0", "web-5", 0, -1, &calls, &Calls::Record, false},
      {"hevc 2", "127.0.0.1", "sender-0", "web-5", 0, 2, &calls, &Calls::Record, false},
      {"null host", nullptr, "sender-0", "web-5", 0, 0, &calls, &Calls::Record, false},
      {"null sender id", "127.0.0.1", nullptr, "web-5", 0, 0, &calls, &Calls::Record, false},
      {"null receiver id", "127.0.0.1", "sender-0", nullptr, 0, 0, &calls, &Calls::Record, false},
      {"null callback", "127.0.0.1", "sender-0", "web-5", 0, 0, &calls, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `calls` is shared by the cases, so a refused one is judged by the growth of the list.
    const std::size_t calls_before = calls.calls().size();
    pn_sender* sender = pn_sender_create_session(c.host, c.sender_id, c.receiver_id, 1920, 1080, 60,
                                                 20'000'000, 200, 1, c.opus, c.hevc, c.user, c.callback);
    EXPECT_EQ(sender != nullptr, c.created);
    if (sender) {
      const auto* session = reinterpret_cast<NativeSender*>(sender);
      EXPECT_EQ(session->config().audio_codec, c.opus ? AudioCodec::kOpus : AudioCodec::kAac);
      EXPECT_EQ(session->config().video_codec, c.hevc ? VideoCodec::kHevc : VideoCodec::kH264);
    }
    // Refused cases pass null here, which destroy must accept.
    pn_sender_destroy(sender);
    // A created session may have sent its OFFER meanwhile; a refused one
    // never calls.
    if (!c.created) { EXPECT_EQ(calls.calls().size(), calls_before); }
  }
}

TEST(PnSenderTest, HostThatIsNotAnAddressEndsTheSessionOnce) {
  Calls calls;
  std::size_t sessions = 0;
  for (const char* host : {"tv.local", "", "192.168.1", "::1 "}) {
    SCOPED_TRACE(host);
    ++sessions;
    // A bad host does not fail the creation: the handle is valid and the failure arrives later
    // through the callback.
    pn_sender* sender = pn_sender_create_session(host, "sender-0", "web-5", 1920, 1080, 60, 8'000'000,
                                                 200, 1, 1, 0, &calls, &Calls::Record);
    ASSERT_NE(sender, nullptr);
    // The list grows over the loop, so the first host waits for one call and the fourth for four.
    calls.WaitFor(sessions);
    const pid_t sender_thread = calls.thread_id();
    EXPECT_NE(sender_thread, static_cast<pid_t>(syscall(SYS_gettid)));
    pn_sender_destroy(sender);
    // The session's thread ends with destroy. Joining returns when the kernel
    // clears the thread's id on its way out, a moment before it drops the
    // thread's task entry: that entry may outlive destroy briefly, not more.
    const std::string task = "/proc/self/task/" + std::to_string(sender_thread);
    EXPECT_TRUE(pelorin::testing::waitUntil([&] { return access(task.c_str(), F_OK) != 0; }));
  }
  const Call expected{kSessionError, "", "", "Adresse de TV invalide"};
  // One call per host, checked after the last destroy, so a second report during a teardown would
  // show.
  EXPECT_EQ(calls.calls(), std::vector<Call>(4, expected));
}

TEST(NativeSenderTest, ErrorCodesGiveTheirKinds) {
  // The kinds stand as plain numbers, as the application receives them. Timeouts and most socket
  // failures give 5, the rest here 3; kSocketInvalidState is in the second group despite its name.
  const std::map<Error::Code, std::int32_t> kinds = {
      {Error::Code::kSocketBindFailure, 5},   {Error::Code::kSocketClosedFailure, 5},
      {Error::Code::kSocketConnectFailure, 5}, {Error::Code::kSocketReadFailure, 5},
      {Error::Code::kSocketSendFailure, 5},   {Error::Code::kSocketFailure, 5},
      {Error::Code::kAnswerTimeout, 5},       {Error::Code::kMessageTimeout, 5},
      {Error::Code::kNone, 3},                {Error::Code::kTransient, 3},
      {Error::Code::kNotImplemented, 3},      {Error::Code::kJsonParseError, 3},
      {Error::Code::kSocketInvalidState, 3},  {Error::Code::kInvalidAnswer, 3},
  };
  for (const auto& [code, kind] : kinds) {
    EXPECT_EQ(NativeSender::KindForError(code), kind) << static_cast<int>(code);
  }
}

TEST(NativeSenderTest, PictureFormatRuleAppliesAbove1080pBeforeAnyAcknowledgement) {
  struct Case {
    std::int32_t kind, width, height;
    bool acknowledged;
    std::int32_t reported;
  };
  const Case cases[] = {
      {kRetryableFailure, 1920, 1080, false, kRetryableFailure},
      {kRetryableFailure, 1920, 1081, false, kFormatRefused},
      {kSessionError, 2560, 1440, false, kFormatRefused},
      {kSessionError, 2560, 1440, true, kSessionError},
      {kRetryableFailure, 3840, 2160, true, kRetryableFailure},
      {kSessionError, -3840, 2160, false, kSessionError},
      {kRetryableFailure, 65536, 65536, false, kFormatRefused},  // 64-bit product
  };
  // The rule compares pixel counts: 1920x1081 is 2,075,520, just over the 2,073,600 of 1080p. A
  // negative width gives a negative product and changes nothing. 65536x65536 is 2^32, which would
  // wrap to 0 in 32 bits and slip under the limit.
  for (const Case& c : cases) {
    EXPECT_EQ(NativeSender::FormatRuleKind(c.kind, c.width, c.height, c.acknowledged), c.reported)
        << c.kind << " " << c.width << "x" << c.height << " " << c.acknowledged;
  }
}

TEST(NativeSenderTest, SocketOfTheReceiversFamilyAndItsFailureEndsTheSession) {
  Calls calls;
  NativeSender session(Config(calls));
  OnSenderThread(session, [&] {
    // The environment is used by the session's thread, so the test reads and changes it in a task
    // there.
    streaming::cast::Environment* environment = session.environment();
    ASSERT_NE(environment, nullptr);
    ASSERT_EQ(environment->socket_state(), streaming::cast::Environment::SocketState::kReady);
    EXPECT_TRUE(environment->socket()->IsIPv4());
    // An IPv6 destination on the IPv4 socket: a real send failure, which is
    // not a would-block, so the socket is done for.
    environment->set_remote_endpoint({streaming::IPAddress::Parse("::1").value(), 9});
    const std::uint8_t packet[] = {0x80, 96};
    environment->SendPacket(packet);
    // Read in the same task, on the thread that made the send.
    EXPECT_EQ(udp_send_errors, 1u);
  });
  // The failure was reported inside the task, so no further wait is needed.
  EXPECT_EQ(calls.calls(), (std::vector<Call>{{kRetryableFailure, "", "", NativeSender::TextForError(
                                                                          Error::Code::kSocketSendFailure)}}));

  Calls v6_calls;
  NativeSender v6(Config(v6_calls, "::1"));
  OnSenderThread(v6, [&] {
    if (!v6.environment() || !v6.environment()->socket()) return;  // no IPv6 here
    EXPECT_TRUE(v6.environment()->socket()->IsIPv6());
  });
}

TEST(NativeSenderTest, OnlyTheFirstFailureIsReportedInFrenchWithItsDetailInTheLog) {
  pelorin::testing::LogCapture log;
  Calls calls;
  NativeSender session(Config(calls));
  // The second failure has the same kind and sentence as the first, so only the number of calls
  // and the log tell them apart; the third would differ in both.
  OnSenderThread(session, [&] {
    session.OnSocketInvalid(Error(Error::Code::kSocketReadFailure, "Connection refused"));
    session.OnSocketInvalid(Error(Error::Code::kSocketSendFailure, "No route to host"));
    session.OnSocketInvalid(Error(Error::Code::kJsonParseError, "bad"));
  });
  EXPECT_EQ(calls.calls(),
            (std::vector<Call>{{kRetryableFailure, "", "", "La connexion vidéo avec la TV est coupée. Vérifie le réseau, "
                                                          "puis réessaie."}}));
  EXPECT_TRUE(session.failed());
  EXPECT_TRUE(log.contains("Orvanta: envoi vidéo : SocketReadFailure = 27: Connection refused"))
      << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(log.contains("No route to host")) << "a failure after the first is not reported";
}

// The streaming layer's texts are English: each code gives one French sentence.
TEST(NativeSenderTest, ErrorCodesGiveFrenchSentences) {
  const std::string silent =
      "La TV ne répond pas à la demande de diffusion. Vérifie qu’elle est allumée, puis réessaie.";
  const std::string cut = "La connexion vidéo avec la TV est coupée. Vérifie le réseau, puis réessaie.";
  const std::string odd =
      "La TV a répondu de façon inattendue à la demande de diffusion. Redémarre-la, puis réessaie.";
  // The sentences split finer than the kinds: timeouts and socket failures share a kind but ask
  // the user to check different things.
  const std::map<Error::Code, std::string> texts = {
      {Error::Code::kAnswerTimeout, silent},     {Error::Code::kMessageTimeout, silent},
      {Error::Code::kSocketBindFailure, cut},    {Error::Code::kSocketClosedFailure, cut},
      {Error::Code::kSocketConnectFailure, cut}, {Error::Code::kSocketReadFailure, cut},
      {Error::Code::kSocketSendFailure, cut},    {Error::Code::kSocketFailure, cut},
      {Error::Code::kJsonParseError, odd},       {Error::Code::kInvalidAnswer, odd},
      {Error::Code::kNotImplemented, odd},       {Error::Code::kUnknownMessageType, odd},
  };
  for (const auto& [code, text] : texts) {
    EXPECT_EQ(NativeSender::TextForError(code), text) << static_cast<int>(code);
  }
}

// The session messenger's side of the message port.
struct MessengerClient : streaming::cast::MessagePort::Client {
  void OnMessage(const std::string& source, const std::string& ns, const std::string& message) override {
    // The kind 0 is a filler, so that Call can be reused for messages.
    received.push_back({0, source, ns, message});
  }
  void OnError(const Error&) override {}
  // Has no lock: the session's thread writes it, and the test reads it only after an
  // OnSenderThread barrier.
  std::vector<Call> received;
};

TEST(NativeSenderTest, InboundMessagesAreCheckedThenRelayed) {
  Calls calls;
  NativeSender session(Config(calls));
  MessengerClient client;
  const std::string webrtc = NativeSender::kWebRtcNamespace;
  const std::string remoting = "urn:x-cast:com.google.cast.remoting";
  // This client takes the place of the session's own messenger.
  OnSenderThread(session, [&] { session.SetClient(&client); });
  // The check covers the streaming namespace when the source is the receiver or "*". That is why
  // "[]" from other-7 and plain text on another namespace pass unchanged. Spaces around an object
  // are accepted and kept.
  session.Message("web-5", webrtc, "{\"type\":\"ANSWER\"}");
  session.Message("other-7", webrtc, "[]");
  session.Message("web-5", remoting, "[]");
  session.Message("*", remoting, "not json");
  session.Message("*", webrtc, " {\"seqNum\": 1} ");
  // Message does not wait for the session's thread, so the barrier makes sure all five have been
  // handled.
  OnSenderThread(session, [] {});
  EXPECT_EQ(client.received, (std::vector<Call>{{0, "web-5", webrtc, "{\"type\":\"ANSWER\"}"},
                                                {0, "other-7", webrtc, "[]"},
                                                {0, "web-5", remoting, "[]"},
                                                {0, "*", remoting, "not json"},
                                                {0, "*", webrtc, " {\"seqNum\": 1} "}}));
  EXPECT_TRUE(calls.calls().empty());

  // From the receiver on the streaming namespace, anything but an object
  // ends the session; nothing is relayed afterwards.
  session.Message("*", webrtc, "[]");
  session.Message("web-5", webrtc, "{}");
  OnSenderThread(session, [] {});
  // Still the five from before: the well-formed "{}" came after the end.
  EXPECT_EQ(client.received.size(), 5u);
  EXPECT_EQ(calls.calls(), (std::vector<Call>{{kSessionError, "", "", "Réponse vidéo invalide de la TV"}}));

  // Valid JSON, but nested 5000 deep; it must be refused like the broken texts, not exhaust the
  // stack.
  const std::string deep = "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  for (const std::string& text : {std::string("{} {}"), std::string("{\"a\":1"), std::string("\"text\""),
                                  std::string("42"), std::string(), deep}) {
    // A session reports only its first failure, so each text needs a new one.
    Calls other_calls;
    NativeSender other(Config(other_calls));
    OnSenderThread(other, [&] { other.SetClient(&client); });
    other.Message("web-5", webrtc, text);
    OnSenderThread(other, [] {});
    EXPECT_EQ(other_calls.calls().size(), 1u) << text;
  }
}

TEST(NativeSenderTest, OutboundMessagesLeaveThroughKindZero) {
  Calls calls;
  NativeSender session(Config(calls));
  OnSenderThread(session, [&] {
    // Without "OFFER" in it, the message passes the filter in Record.
    session.PostMessage("web-5", NativeSender::kWebRtcNamespace, "{\"type\":\"GET_STATUS\"}");
  });
  EXPECT_EQ(calls.calls(),
            (std::vector<Call>{{kMessageToSend, "web-5", NativeSender::kWebRtcNamespace, "{\"type\":\"GET_STATUS\"}"}}));
}

TEST(NativeSenderTest, FrameBoundGrowsWithThePictureUpTo32MiB) {
  const std::uint64_t MiB = 1024 * 1024;
  struct Case {
    std::int32_t width, height;
    std::uint64_t bound;
  };
  const Case cases[] = {
      {1920, 1080, 2 * MiB},  {1920, 1081, 4 * MiB},   {2560, 1440, 4 * MiB}, {3840, 2160, 8 * MiB},
      {5120, 2880, 16 * MiB}, {7680, 4320, 32 * MiB},  {15360, 8640, 32 * MiB},
      {1, 1, 2 * MiB},        {0, 0, 2 * MiB},         {-1920, 1080, 2 * MiB},
      {-1920, -1080, 2 * MiB}, {2147483647, 2147483647, 32 * MiB},
  };
  // The bounds fit 2 MiB doubled until it covers the picture: 5120x2880 is 7.1 times 1080p, so 8
  // times 2 gives 16 MiB. 15360x8640, 64 times 1080p, stops at 32. Zero and negative sizes get the
  // smallest bound, and the largest width and height must not overflow the product.
  for (const Case& c : cases) {
    EXPECT_EQ(NativeSender::FrameBound(c.width, c.height), c.bound) << c.width << "x" << c.height;
  }
}

TEST(PnSenderTest, AtMostThreeFramesAndEightPacketsWaitForTheSenderThread) {
  Calls calls;
  pn_sender* sender = pn_sender_create_session("127.0.0.1", "sender-0", "web-5", 1920, 1080, 60,
                                               8'000'000, 200, 1, 1, 0, &calls, &Calls::Record);
  ASSERT_NE(sender, nullptr);
  auto& session = *reinterpret_cast<NativeSender*>(sender);
  // Exactly the bound for 1920x1080, with `over` one byte past it; `packet` is one byte longer
  // than the 8192 an audio packet may have.
  std::vector<std::uint8_t> frame(2 * 1024 * 1024, 0x11);
  std::vector<std::uint8_t> over(2 * 1024 * 1024 + 1, 0x11);
  std::vector<std::uint8_t> packet(8193, 0x22);
  {
    // Nothing leaves the queues while the thread is held, so the counts are exact: of five frames
    // three wait and two drop, of ten audio packets eight wait and two drop.
    Blocker blocked(session);
    for (int i = 0; i < 5; ++i) pn_sender_frame(sender, frame.data(), frame.size(), 1000 + i, i == 0);
    EXPECT_EQ(session.pending_frames(), 3);
    EXPECT_EQ(session.queue_drops(), 2u);
    // Ignored frames touch no counter; a frame at the bound counts a drop.
    pn_sender_frame(sender, over.data(), over.size(), 2000, 1);
    pn_sender_frame(sender, nullptr, 100, 2001, 1);
    pn_sender_frame(sender, frame.data(), 0, 2002, 1);
    pn_sender_frame(nullptr, frame.data(), frame.size(), 2003, 1);
    EXPECT_EQ(session.queue_drops(), 2u);
    // This frame passes the size check and meets the full queue, unlike the ones above, which are
    // turned away before any counting.
    pn_sender_frame(sender, frame.data(), frame.size(), 2004, 1);
    EXPECT_EQ(session.queue_drops(), 3u);

    for (int i = 0; i < 10; ++i) pn_sender_audio(sender, packet.data(), 100, 1000 + i);
    EXPECT_EQ(session.pending_audio(), 8);
    EXPECT_EQ(session.audio_drops(), 2u);
    pn_sender_audio(sender, packet.data(), 8193, 3000);
    pn_sender_audio(sender, packet.data(), 0, 3001);
    pn_sender_audio(sender, nullptr, 10, 3002);
    EXPECT_EQ(session.audio_drops(), 2u);
    pn_sender_audio(sender, packet.data(), 8192, 3003);
    EXPECT_EQ(session.audio_drops(), 3u);
  }
  // Once the sender thread has taken them, the queues have room again.
  OnSenderThread(session, [] {});
  // The blocker ended with its block, so the thread could empty both queues before the barrier
  // returned.
  EXPECT_EQ(session.pending_frames(), 0);
  EXPECT_EQ(session.pending_audio(), 0);
  pn_sender_frame(sender, frame.data(), frame.size(), 5000, 1);
  pn_sender_audio(sender, packet.data(), 8192, 5000);
  OnSenderThread(session, [] {});
  // The totals are kept when the queues empty; an unchanged 3 means that neither of the two new
  // calls was dropped.
  EXPECT_EQ(session.queue_drops(), 3u);
  EXPECT_EQ(session.audio_drops(), 3u);
  pn_sender_destroy(sender);
  // Frames lost before the sender thread may ask for a key frame; nothing else.
  for (const Call& call : calls.calls()) EXPECT_EQ(call.kind, kKeyFrameWanted);
}

TEST(PnSenderTest, SettingsFollowTheirRules) {
  Calls calls;
  pn_sender* sender = pn_sender_create_session("127.0.0.1", "sender-0", "web-5", 1920, 1080, 60,
                                               8'000'000, 200, 0, 0, 0, &calls, &Calls::Record);
  ASSERT_NE(sender, nullptr);
  auto& session = *reinterpret_cast<NativeSender*>(sender);

  // Clamped to 0 through 1000 ms: 5000 becomes 1000 and -5 becomes 0. Unlike the playout delay
  // below, a value out of range is replaced, not ignored.
  const std::pair<std::int32_t, std::int32_t> extra[] = {{-5, 0}, {5000, 1000}, {300, 300}, {1000, 1000}, {0, 0}};
  for (const auto& [given, target] : extra) {
    pn_sender_set_extra_delay(sender, given);
    EXPECT_EQ(session.extra_delay_target_ms(), target) << given;
  }
  EXPECT_EQ(session.playout_delay_request(), 0);
  // 0 and -3 are ignored, so 250 survives both.
  pn_sender_set_playout_delay(sender, 250);
  pn_sender_set_playout_delay(sender, 0);
  pn_sender_set_playout_delay(sender, -3);
  EXPECT_EQ(session.playout_delay_request(), 250);
  pn_sender_set_playout_delay(sender, 180);
  EXPECT_EQ(session.playout_delay_request(), 180);

  // -1 means not set yet; after that a nonzero value such as 7 counts as 1.
  EXPECT_EQ(session.encoder_low_latency(), -1);
  pn_sender_set_encoder(sender, 7);
  EXPECT_EQ(session.encoder_low_latency(), 1);
  pn_sender_set_encoder(sender, 0);
  EXPECT_EQ(session.encoder_low_latency(), 0);
  pn_sender_set_lab_admission_control(sender, 1);
  pn_sender_set_lab_admission_control(nullptr, 0);

  auto fields = [](const pn_capture_stats& s) {
    return std::make_tuple(s.capture_delivery_p50_ms, s.capture_delivery_p95_ms, s.encoder_p50_ms,
                           s.encoder_p95_ms, s.frame_rate_cap);
  };
  EXPECT_EQ(fields(session.capture_stats()), std::make_tuple(-1.0, -1.0, -1.0, -1.0, 0));
  const pn_capture_stats stats{4.5, 9.25, -1, 3, 30};
  pn_sender_capture_stats(sender, &stats);
  // A null pointer leaves the statistics just stored.
  pn_sender_capture_stats(sender, nullptr);
  EXPECT_EQ(fields(session.capture_stats()), fields(stats));

  // Starting from -1 shows that the call writes: before an ANSWER both values become 0.
  std::int32_t frame_rate = -1, bit_rate = -1;
  pn_sender_negotiated(sender, &frame_rate, &bit_rate);
  EXPECT_EQ(frame_rate, 0);
  EXPECT_EQ(bit_rate, 0);
  pn_sender_negotiated(sender, nullptr, nullptr);
  pn_receiver_limits limits;
  // A recognisable fill shows that the limits stay untouched when the result is 0.
  std::memset(&limits, 0x5A, sizeof limits);
  const pn_receiver_limits untouched = limits;
  EXPECT_EQ(pn_sender_receiver_limits(sender, &limits), 0);
  EXPECT_EQ(std::memcmp(&limits, &untouched, sizeof limits), 0);
  EXPECT_EQ(pn_sender_receiver_limits(sender, nullptr), 0);

  // Before the ANSWER every encode is deferred, and counted.
  EXPECT_EQ(pn_sender_can_encode(sender, 0), 0);
  EXPECT_EQ(pn_sender_can_encode(sender, INT64_MIN), 0);
  EXPECT_EQ(session.encoding_admission_deferrals(), 2u);

  // A null handle does nothing and answers false.
  frame_rate = 7;
  // 7 must survive: a null handle writes nothing, while the live one without an ANSWER wrote 0.
  pn_sender_negotiated(nullptr, &frame_rate, nullptr);
  EXPECT_EQ(frame_rate, 7);
  EXPECT_EQ(pn_sender_can_encode(nullptr, 0), 0);
  EXPECT_EQ(pn_sender_receiver_limits(nullptr, &limits), 0);
  pn_sender_message(nullptr, "a", "b", "c");
  pn_sender_message(sender, nullptr, "b", "c");
  pn_sender_set_extra_delay(nullptr, 5);
  pn_sender_set_playout_delay(nullptr, 5);
  pn_sender_set_encoder(nullptr, 1);
  pn_sender_capture_stats(nullptr, &stats);
  pn_sender_audio(nullptr, nullptr, 0, 0);
  pn_sender_destroy(nullptr);
  pn_sender_destroy(sender);
  EXPECT_TRUE(calls.calls().empty());
}

TEST(NativeSenderTest, AdmissionSwitchedOffAdmitsEverything) {
  Calls calls;
  NativeSender::Options options;
  // The options carry their own lookup, so the switch is set without touching the process
  // environment.
  options.environment = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "ORVANTA_ADMISSION") return "0";
    return std::nullopt;
  };
  NativeSender session(Config(calls), options);
  EXPECT_FALSE(session.switches().admission);
  // No ANSWER has come, which by default defers every encode; switched off, admission refuses
  // neither extreme and counts no deferral.
  EXPECT_TRUE(session.CanEncode(0));
  EXPECT_TRUE(session.CanEncode(INT64_MAX));
  EXPECT_EQ(session.encoding_admission_deferrals(), 0u);
}

TEST(PnSenderTest, SwitchesComeFromTheProcessEnvironmentAtCreation) {
  Calls calls;
  setenv("ORVANTA_ADMISSION", "0", 1);
  pn_sender* sender = pn_sender_create_session("127.0.0.1", "sender-0", "web-5", 1920, 1080, 60,
                                               8'000'000, 200, 0, 0, 0, &calls, &Calls::Record);
  // Also keeps later sessions in this process from inheriting the switch.
  unsetenv("ORVANTA_ADMISSION");
  ASSERT_NE(sender, nullptr);
  // Read once: the variable is gone, the switch stays.
  EXPECT_EQ(pn_sender_can_encode(sender, 0), 1);
  pn_sender_destroy(sender);
}

TEST(SenderSwitchesTest, ReadOnceWithExactValues) {
  struct Case {
    std::map<std::string, std::string> variables;
    SenderSwitches expected;
  };
  const SenderSwitches defaults;
  // Each expectation is the defaults with only the named changes, so a switch that moves another
  // one fails the comparison.
  auto with = [&](auto change) {
    SenderSwitches s = defaults;
    change(s);
    return s;
  };
  const Case cases[] = {
      {{}, defaults},
      {{{"ORVANTA_REFERENCE_LEAD_MS", "150"}}, with([](auto& s) { s.reference_lead_ms = 150; })},
      {{{"ORVANTA_REFERENCE_LEAD_MS", "0"}}, defaults},
      {{{"ORVANTA_REFERENCE_LEAD_MS", "151"}}, defaults},
      {{{"ORVANTA_REFERENCE_LEAD_MS", "-1"}}, defaults},
      {{{"ORVANTA_REFERENCE_LEAD_MS", "50ms"}}, defaults},
      {{{"ORVANTA_REFERENCE_LEAD_MS", " 50"}}, defaults},
      {{{"ORVANTA_REFERENCE_LEAD_MS", "+50"}}, defaults},
      {{{"ORVANTA_REFERENCE_LEAD_MS", ""}}, defaults},
      {{{"ORVANTA_LATENCY", "1.1"}, {"ORVANTA_SOUND_RESTART", "1"}},
       with([](auto& s) {
         s.earlier_latency_profile = true;
         s.skip_on_ramp = false;
         s.sound_catch_up = false;
         s.anchor_first = true;
       })},
      {{{"ORVANTA_LATENCY", "1.10"}}, defaults},
      {{{"ORVANTA_SKIP_ON_RAMP", "0"}}, with([](auto& s) { s.skip_on_ramp = false; })},
      {{{"ORVANTA_SKIP_ON_RAMP", "false"}}, defaults},
      {{{"ORVANTA_SOUND_RESTART", "1"}}, with([](auto& s) { s.sound_restart = true; })},
      {{{"ORVANTA_SOUND_RESTART", "yes"}}, defaults},
      {{{"ORVANTA_SOUND_CATCH_UP", "0"}}, with([](auto& s) { s.sound_catch_up = false; })},
      {{{"ORVANTA_ANCHOR", "first"}}, with([](auto& s) { s.anchor_first = true; })},
      {{{"ORVANTA_ANCHOR", "First"}}, defaults},
      {{{"ORVANTA_ADAPTIVE_PLAYOUT", "1"}}, with([](auto& s) { s.adaptive_playout = true; })},
      {{{"ORVANTA_ADAPTIVE_PLAYOUT", "1 "}}, defaults},
      {{{"ORVANTA_ADMISSION", "0"}}, with([](auto& s) { s.admission = false; })},
      {{{"ORVANTA_ADMISSION", "00"}}, defaults},
  };
  // A value outside the accepted form gives the default, not the nearest valid one: a lead of 151
  // is not cut to 150, and " 50", "+50" and "50ms" are not read as 50. ORVANTA_LATENCY=1.1 sets a
  // whole profile and overrides the ORVANTA_SOUND_RESTART given with it.
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& [k, v] : c.variables) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    const SenderSwitches read = ReadSenderSwitches([&](const char* name) -> std::optional<std::string> {
      const auto it = c.variables.find(name);
      // An unset variable is nullopt, a set but empty one is an empty string; for the lead both
      // must give the default.
      if (it == c.variables.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(read, c.expected);
  }
}

// The application's way of driving a session: every call on the live handle
// under one lock, destroy under the same lock, from several threads at once.
TEST(PnSenderTest, DestroyEndsTheThreadWhileOtherThreadsPost) {
  for (const char* host : {"127.0.0.1", "not-an-address"}) {
    SCOPED_TRACE(host);
    Calls calls;
    // Guards the pointer as well: a poster sees either the live handle or null, never a destroyed
    // one. The callback does not take this lock, so destroy can wait for the session's thread
    // while holding it.
    std::mutex lock;
    pn_sender* sender = pn_sender_create_session(host, "sender-0", "web-5", 1280, 720, 30, 4'000'000,
                                                 200, 1, 1, 0, &calls, &Calls::Record);
    ASSERT_NE(sender, nullptr);
    std::atomic<int> calls_made{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
      posters.emplace_back([&, t] {
        const std::vector<std::uint8_t> bytes(1000 + t, static_cast<std::uint8_t>(t));
        for (std::int64_t i = 0;; ++i) {
          std::lock_guard guard(lock);
          if (!sender) return;
          // Each thread starts at another call, so different calls alternate. With i = 0, thread 0
          // sends a frame, thread 1 audio, thread 2 a message, and thread 3 asks for admission.
          switch ((i + t) % 6) {
            case 0: pn_sender_frame(sender, bytes.data(), bytes.size(), i, i % 30 == 0); break;
            case 1: pn_sender_audio(sender, bytes.data(), 200, i); break;
            case 2: pn_sender_message(sender, "web-5", NativeSender::kWebRtcNamespace, "{}"); break;
            case 3: pn_sender_can_encode(sender, i); break;
            case 4: pn_sender_set_extra_delay(sender, static_cast<std::int32_t>(i % 2000)); break;
            case 5: {
              pn_capture_stats stats{1, 2, 3, 4, 30};
              pn_sender_capture_stats(sender, &stats);
              pn_receiver_limits limits;
              pn_sender_receiver_limits(sender, &limits);
              break;
            }
          }
          calls_made.fetch_add(1);
        }
      });
    }
    while (calls_made.load() < 2000) std::this_thread::yield();
    std::size_t calls_at_destroy;
    {
      std::lock_guard guard(lock);
      pn_sender_destroy(sender);
      sender = nullptr;
      // Counted after destroy has returned and still under the lock; the comparison after the
      // joins shows that no callback came later.
      calls_at_destroy = calls.calls().size();
    }
    for (std::thread& poster : posters) poster.join();
    EXPECT_EQ(calls.calls().size(), calls_at_destroy);
    std::size_t failures = 0;
    // Key frame requests may come in any number, since frames can be dropped here; of everything
    // else at most one call is allowed, such as the invalid host's error.
    for (const Call& call : calls.calls()) failures += call.kind != kKeyFrameWanted;
    EXPECT_LE(failures, 1u);
  }
}

TEST(NativeSenderTest, NoCallbackOnceTeardownHasBegun) {
  Calls calls;
  auto session = std::make_unique<NativeSender>(Config(calls));
  // The thread must be held before the task is posted, or the message could go out before the
  // teardown begins.
  auto blocked = std::make_unique<Blocker>(*session);
  // Queued before the teardown: it runs, but its callback must not be made.
  session->task_runner().PostTask([s = session.get()] { s->PostMessage("web-5", "ns", "{}"); });
  // reset() clears the unique_ptr before it deletes, so closing() is asked through a copy of the
  // pointer.
  NativeSender* raw = session.get();
  std::thread destroyer([&] { session.reset(); });
  // The teardown's first step happens on the destroying thread at once; the
  // object lives on until the blocked sender thread has ended.
  while (!raw->closing()) std::this_thread::yield();
  // Only now may the queued task run, with closing() already true. The destroying thread needs
  // this release to finish.
  blocked->Release();
  destroyer.join();
  EXPECT_TRUE(calls.calls().empty());
}

}  // namespace
}  // namespace pelo
