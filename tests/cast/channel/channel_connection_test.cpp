// Connecting, timers, heartbeat, foreign TLS peers and bad bytes from the TV.
#include <openssl/pem.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "channel_fixture.h"
#include "support/temp_dir.h"

namespace pelorin::testing {
namespace {

// Runs a real channel against a loopback peer while its timers follow a virtual clock, so a test
// can wait for socket traffic with runUntil and then step time exactly up to a deadline. A test
// brings the session as far as it needs with connect, authenticate or launchApplication, then
// causes the fault. The channel's callbacks fill vectors in the fixture that outlive a channel, so
// loops over several sessions have to clear them. ForeignServer stands in for the fake receiver
// where the peer must be an independent TLS server. The random message builders at the end feed
// the last test, which accepts either a live channel or one failure.
TEST_F(ChannelTest, InvalidAddressesEndAtOnceAndLeaveTheChannelClosed) {
  startReceiver();
  struct Case {
    std::string host;
    int port;
  };
  // Ports must be checked before they are narrowed: cut to 16 bits, 70000 would become 4464 and -1
  // would become 65535, both of which look usable.
  for (const Case& c : {Case{"", 8009}, Case{"127.0.0.1", 0}, Case{"127.0.0.1", 70000},
                        Case{"127.0.0.1", -1}}) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    // The vector belongs to the fixture, not to the channel, so without this the second case would
    // also see the first one's failure.
    failures.clear();
    makeChannel();
    channel->connect(c.host, c.port);
    channel->connect("127.0.0.1", fake->port());  // a closed channel stays closed
    // 20 s is past the 10 s connection limit and the 8 s authentication limit, so a timer left
    // running would show up as a second failure.
    queue.advance(20s);
    EXPECT_EQ(failures, (std::vector<Failure>{{"Adresse Chromecast invalide", Disposition::end}}));
  }
  // Counted once for all cases: the second connect of each round had a valid address with a
  // listener behind it, so a channel that could be reused would have raised this number.
  EXPECT_EQ(fake->connections(), 0);
}

TEST_F(ChannelTest, RefusedConnectionIsReportedForRetry) {
  LogCapture log;
  startReceiver();
  // Read before the receiver is destroyed. A port that was bound a moment ago gives a quick
  // refusal instead of a wait for the timeout.
  int port = fake->port();
  fake.reset();  // nothing listens there any more
  makeChannel();
  channel->connect("127.0.0.1", port);
  ASSERT_TRUE(runUntil([&] { return !failures.empty(); }));
  // expectOneFailure cannot be used here because it asks the fake receiver about the
  // disconnection, and that is gone. Waiting past the 10 s limit shows that the connection timer
  // adds no second failure.
  queue.advance(30s);
  EXPECT_EQ(failures, (std::vector<Failure>{
                          {"Chromecast inaccessible. Vérifie qu’elle est allumée et sur le même réseau, puis réessaie.",
                           Disposition::retry}}));
  EXPECT_TRUE(log.contains("Chromecast inaccessible : connexion refusée"));
}

TEST_F(ChannelTest, HandshakeThatNeverEndsTimesOutTenSecondsAfterConnect) {
  auto options = receiverOptions();
  // The fake still accepts the TCP connection but leaves TLS unanswered, which keeps the channel
  // in the handshake.
  options.tlsHandshake = false;
  startReceiver(options);
  makeChannel();
  connect();
  // Waiting for the socket leaves the virtual clock where it was, so the limit still counts from
  // connect: silent at 9999 ms, failed at 10000 ms.
  ASSERT_TRUE(runUntil([&] { return fake->connections() == 1; }));
  expectFailureAfter(10000ms, {"Connexion à la Chromecast trop longue", Disposition::retry});
}

// A TV that accepts TCP and never answers TLS (or one powered off meanwhile)
// is let go at once on close: no grace period holds the socket or a timer.
TEST_F(ChannelTest, ClosingDuringTheHandshakeDropsTheConnectionAtOnce) {
  auto options = receiverOptions();
  options.tlsHandshake = false;
  startReceiver(options);
  // Covers both arguments of close, since asking to stop an application must not delay anything
  // when none was launched.
  for (bool stopReceiver : {false, true}) {
    SCOPED_TRACE(stopReceiver);
    makeChannel();
    connect();
    // The same receiver serves both rounds and its count adds up: 1 in the first round, 2 in the
    // second.
    ASSERT_TRUE(runUntil([&] { return fake->connections() == (stopReceiver ? 2 : 1); }));
    channel->close(stopReceiver);
    // The virtual clock stays put: only an immediate close passes.
    EXPECT_TRUE(runUntil([&] { return fake->disconnected(); }));
    channel.reset();
  }
}

TEST_F(ChannelTest, ReadyChannelSendsConnectThenTheChallengeAndWaitsEightSeconds) {
  auto options = receiverOptions();
  // With no reply to the challenge the channel stays between the TLS handshake and authentication,
  // where exactly two messages are due.
  options.authReply = nullptr;
  startReceiver(options);
  makeChannel();
  connect();
  // Waiting for at least two and then asserting exactly two makes an unexpected extra message fail
  // the comparison below instead of passing unseen.
  ASSERT_TRUE(runUntil([&] { return fake->received().size() >= 2; }));

  auto received = fake->received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].source, "sender-0");
  EXPECT_EQ(received[0].destination, "receiver-0");
  EXPECT_EQ(received[0].nameSpace, FakeCastReceiver::kConnection);
  Json::Value connect = fake->bodies(FakeCastReceiver::kConnection).at(0);
  Json::Value expected(Json::objectValue);
  expected["type"] = "CONNECT";
  expected["origin"] = Json::Value(Json::objectValue);
  expected["userAgent"] = "Pelorin/macOS";
  expected["connType"] = 0;
  // The whole object is compared, so an additional member in the CONNECT body fails as well as a
  // missing one.
  EXPECT_EQ(connect, expected);

  EXPECT_EQ(received[1].nameSpace, FakeCastReceiver::kDeviceAuth);
  EXPECT_EQ(received[1].destination, "receiver-0");
  ASSERT_TRUE(received[1].binary);
  const Bytes& challenge = *received[1].binary;
  ASSERT_EQ(challenge.size(), 24u);
  // Read as protobuf, 0x16 announces 22 bytes after the two-byte header, which gives the 24
  // checked above, and 0x10 announces a 16-byte value. Those 16 bytes change with every
  // connection, so only the 6 bytes before them and the 2 after are compared: 6 + 16 + 2 = 24.
  EXPECT_EQ(Bytes(challenge.begin(), challenge.begin() + 6), (Bytes{0x0A, 0x16, 0x08, 0x01, 0x12, 0x10}));
  EXPECT_EQ(Bytes(challenge.end() - 2, challenge.end()), (Bytes{0x18, 0x01}));

  // Time has not moved since the channel became ready, so the full 8000 ms are still to run.
  expectFailureAfter(8000ms, {"La Chromecast ne répond pas à l’authentification", Disposition::retry});
}

TEST_F(ChannelTest, EachConnectionDrawsANewNonce) {
  auto options = receiverOptions();
  options.authReply = nullptr;
  startReceiver(options);
  std::vector<Bytes> challenges;
  for (int i = 0; i < 2; ++i) {
    makeChannel();
    connect();
    // The receiver keeps messages from both connections. Comparing with the number already
    // collected waits for more than 0, then for more than 1, and back() is then the newest
    // challenge.
    ASSERT_TRUE(runUntil([&] { return fake->received(FakeCastReceiver::kDeviceAuth).size() > challenges.size(); }));
    challenges.push_back(*fake->received(FakeCastReceiver::kDeviceAuth).back().binary);
    channel.reset();
  }
  EXPECT_NE(challenges[0], challenges[1]);
}

TEST_F(ChannelTest, SilentReceiverFailsAtTheThirdHeartbeatTickAfterTwoPings) {
  auto options = receiverOptions();
  options.answerPings = false;
  startReceiver(options);
  authenticate();
  // Ticks come every 5 s: PINGs at 5 s and 10 s, the failure at 15 s. The LAUNCH also stays
  // unanswered, but its 25 s limit lies later and cannot interfere.
  queue.advance(5s);
  // The PING has to cross the real socket before time moves again, otherwise the count would
  // depend on thread timing.
  ASSERT_TRUE(waitForSent(FakeCastReceiver::kHeartbeat, "PING", 1));
  queue.advance(5s);
  ASSERT_TRUE(waitForSent(FakeCastReceiver::kHeartbeat, "PING", 2));
  expectFailureAfter(5000ms, {"La Chromecast ne répond plus", Disposition::retry});
  // The third tick reports the failure in place of sending another PING.
  EXPECT_EQ(sent(FakeCastReceiver::kHeartbeat, "PING").size(), 2u);
}

TEST_F(ChannelTest, PongsKeepTheChannelAliveAndPingsFromTheTvAreAnswered) {
  startReceiver();
  authenticate();
  // Six ticks make 30 s, twice the time after which a silent TV is given up. The unanswered LAUNCH
  // moves on to the second application at 25 s, but gives up only at 50 s, so no failure is due.
  for (int tick = 1; tick <= 6; ++tick) {
    queue.advance(5s);
    ASSERT_TRUE(waitForSent(FakeCastReceiver::kHeartbeat, "PING", tick));
    sync();  // also a PING from the TV, answered with PONG
  }
  EXPECT_TRUE(failures.empty());
  // This namespace holds the channel's PINGs as well as its PONGs, so the loop checks the
  // destination of both kinds.
  for (const auto& pong : fake->received(FakeCastReceiver::kHeartbeat)) {
    EXPECT_EQ(pong.destination, "receiver-0");
  }
}

TEST_F(ChannelTest, MessagesOfTheLastReadComeBeforeTheEndOfTheStream) {
  startReceiver();
  launchApplication();
  // Same application, transport and session as the running one, so the status does not end the
  // session itself; the volume is its one piece of news.
  Json::Value status = FakeCastReceiver::runningStatus(kFirstApp, "t-1", "s-1");
  status["status"]["volume"]["level"] = 0.5;
  fake->sendReceiver(status);
  // The status and the end of the stream may reach the channel in a single read. The volume must
  // still be reported before the failure, which is what the count below proves.
  fake->closeConnection();
  expectOneFailure({"La Chromecast a fermé la connexion", Disposition::retry});
  EXPECT_EQ(volumes.size(), 1u);
}

TEST_F(ChannelTest, ConnectionResetByTheTvIsReportedForRetry) {
  startReceiver();
  launchApplication();
  // A reset is told apart from an orderly close: both may be retried, but the user's text differs
  // and the cause goes to the log.
  fake->resetConnection();
  expectOneFailure({"La connexion à la Chromecast a été interrompue. Réessaie.", Disposition::retry});
  EXPECT_TRUE(log.contains("Orvanta: canal Cast : connexion réinitialisée par le pair"));
}

// The TV sends bytes that are no Cast stream, or messages that end the
// session; each ends it once with its text.
// The user reads one sentence; what was wrong goes to the log.
TEST_F(ChannelTest, BadInputFromTheTvEndsTheSessionOnce) {
  // The rows go out through sendRaw, which takes bytes as they are, so a well-formed message has
  // to be framed here first.
  auto text = [](const std::string& nameSpace, const std::string& payload) {
    return CastWire::framed({"receiver-0", "sender-0", nameSpace, payload, std::nullopt});
  };
  const std::string unreadable = "La Chromecast a envoyé des données illisibles. Redémarre-la, puis réessaie.";
  const std::string jsonError = "les données reçues ne sont pas du JSON valide";
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
    std::string logged;  // empty: nothing to look for
  };
  // The first rows spoil the four-byte big-endian length: "GET " reads as 0x47455420, and 0,1,0,1
  // is 65536 + 1. The 10000 brackets fit into a frame, so it is the JSON reader that rejects them.
  // The LAUNCH_ERROR rows carry requestId 1, the id of the session's own LAUNCH, so they count as
  // replies to it.
  std::vector<Case> cases = {
      {"plain text instead of frames", Bytes{'G', 'E', 'T', ' ', '/', '\r', '\n'}, unreadable, "Taille Cast invalide"},
      {"length 0", Bytes{0, 0, 0, 0}, unreadable, "Taille Cast invalide"},
      {"length 65537", Bytes{0, 1, 0, 1}, unreadable, "Taille Cast invalide"},
      {"record of another protocol version", Bytes{0, 0, 0, 2, 0x08, 0x01}, unreadable,
       "Version Cast non prise en charge"},
      {"text that is not JSON", text(FakeCastReceiver::kReceiver, "{\"type\":"), unreadable, jsonError},
      {"bare JSON string", text(FakeCastReceiver::kHeartbeat, "\"PING\""), unreadable, jsonError},
      {"JSON followed by more", text(FakeCastReceiver::kWebrtc, "{} {}"), unreadable, jsonError},
      {"JSON nested deeper than the reader's stack limit",
       text(FakeCastReceiver::kReceiver, std::string(5000, '[') + std::string(5000, ']')), unreadable, jsonError},
      {"applications not a list of objects",
       text(FakeCastReceiver::kReceiver,
            R"({"type":"RECEIVER_STATUS","status":{"applications":["674A0243"]}})"),
       unreadable, "État Chromecast invalide"},
      {"CLOSE from the platform", text(FakeCastReceiver::kConnection, R"({"type":"CLOSE"})"),
       "La Chromecast a arrêté la session", ""},
      {"CLOSE from the transport",
       CastWire::framed(CastWire::Message{"t-1", "sender-0", FakeCastReceiver::kConnection,
                                          R"({"type":"CLOSE"})", std::nullopt}),
       "La Chromecast a arrêté la session", ""},
      {"refusal of the launch once connected",
       text(FakeCastReceiver::kReceiver, R"({"type":"LAUNCH_ERROR","requestId":1,"reason":"GONE"})"),
       "La Chromecast refuse la recopie. Redémarre-la, puis réessaie.", "recopie refusée par la TV (GONE)"},
      {"launch not allowed once connected",
       text(FakeCastReceiver::kReceiver, R"({"type":"LAUNCH_ERROR","requestId":1,"reason":"NOT_ALLOWED"})"),
       "La Chromecast n’autorise pas la recopie depuis cet ordinateur.", "(NOT_ALLOWED)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture per row hides the fixture's log, so a line written for an earlier row cannot
    // satisfy this one.
    LogCapture log;
    // Clears failures and connected too; launchApplication asserts that connected holds exactly
    // one "t-1" and would fail on the second row otherwise.
    freshSession();
    fake->sendRaw(c.bytes);
    // Bad content ends the session for good, while the loss of the connection in the tests above
    // is offered for retry.
    expectOneFailure({c.message, Disposition::end});
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged)) << ::testing::PrintToString(log.lines());
    }
    channel.reset();
  }
}

TEST_F(ChannelTest, FrameSplitIntoManyReadsIsReassembled) {
  startReceiver();
  launchApplication();
  Json::Value status = FakeCastReceiver::runningStatus(kFirstApp, "t-1", "s-1");
  status["status"]["volume"]["level"] = 0.25;
  Bytes frame = CastWire::framed(CastWire::Message{"receiver-0", "*", FakeCastReceiver::kReceiver,
                                                   Json::writeString(Json::StreamWriterBuilder(), status),
                                                   std::nullopt});
  // Even the four length bytes are sent apart, so the channel has to keep partial headers as well
  // as partial bodies between reads.
  for (std::uint8_t byte : frame) fake->sendRaw({byte});
  sync();
  ASSERT_EQ(volumes.size(), 1u);
  // 0.25 has an exact binary form, so comparing doubles for equality is sound after the trip
  // through JSON.
  EXPECT_EQ(volumes[0].level, 0.25);
  EXPECT_TRUE(failures.empty());
}

TEST_F(ChannelTest, MessagesOutsideTheirPlaceAreIgnored) {
  startReceiver();
  launchApplication();
  auto message = [](std::string source, std::string destination, std::string nameSpace,
                    std::string payload) {
    return CastWire::Message{source, destination, nameSpace, payload, std::nullopt};
  };
  const std::string close = R"({"type":"CLOSE"})";
  // Sent by receiver-0, a status without the application would end the session. Here it comes from
  // the transport and must have no effect.
  const std::string status = R"({"type":"RECEIVER_STATUS","status":{"applications":[]}})";
  // Every entry is a readable frame with one thing out of place: another destination, an unknown
  // transport, the wrong sender for the namespace, a type that is not text, a body that is no
  // object, a foreign namespace or an unknown heartbeat type.
  for (const auto& m : {
           message("receiver-0", "sender-1", FakeCastReceiver::kConnection, close),
           message("t-2", "sender-0", FakeCastReceiver::kConnection, close),
           message("t-1", "sender-0", FakeCastReceiver::kReceiver, status),
           message("receiver-0", "sender-0", FakeCastReceiver::kReceiver, R"({"type":7})"),
           message("receiver-0", "sender-0", FakeCastReceiver::kReceiver, R"(["RECEIVER_STATUS"])"),
           message("receiver-0", "sender-0", "urn:x-cast:com.example.other", "{}"),
           message("receiver-0", "sender-0", FakeCastReceiver::kWebrtc, R"({"type":"ANSWER"})"),
           message("receiver-0", "sender-0", FakeCastReceiver::kHeartbeat, R"({"type":"PONG?"})"),
       }) {
    fake->send(m);
  }
  // A binary payload on a namespace that carries text is skipped too, not treated as unreadable
  // data.
  fake->send({"receiver-0", "sender-0", FakeCastReceiver::kReceiver, std::nullopt, Bytes{1, 2, 3}});
  // Messages on one connection are handled in order, so the PONG proves that the channel has been
  // through all of the above.
  sync();
  EXPECT_TRUE(failures.empty());
  EXPECT_TRUE(relayed.empty());
}

// A TLS server that is not ours (openssl s_server) on loopback.
class ForeignServer {
 public:
  // Returns once the server has printed its address or has ended. Port 0 lets the system choose a
  // free one, which is then read back from the output, and -naccept 1 makes the server serve a
  // single connection.
  ForeignServer(const TestDeviceIdentity& tv, std::vector<std::string> extra) {
    writePem(directory / "cert.pem", [&](BIO* bio) { return PEM_write_bio_X509(bio, tv.tls.x509()); });
    writePem(directory / "key.pem",
             [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, tv.tls.key().get(), nullptr, nullptr, 0, nullptr, nullptr); });
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0",
                                     "-cert", (directory / "cert.pem").string(),
                                     "-key", (directory / "key.pem").string(), "-naccept", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    int pipeFds[2];
    int inputFds[2];  // held open: the server stops at the end of its input
    if (pipe(pipeFds) != 0 || pipe(inputFds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, inputFds[0], 0);
    // Without this the child would hold the writing end of its own input, and closing input_ in
    // the parent would not end that input.
    posix_spawn_file_actions_addclose(&actions, inputFds[1]);
    // The pointers lead into the strings of argv, which must stay unchanged until the spawn; the
    // closing null marks the end of the list.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The reset to -1 matters for the destructor, which signals positive ids only: kill with -1
    // would address every process the user may signal.
    if (posix_spawnp(&pid_, "openssl", &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    ::close(inputFds[0]);
    input_ = inputFds[1];
    // "ACCEPT 127.0.0.1:PORT" once it listens.
    std::string output;
    char c;
    // While "ACCEPT" is absent, find returns npos and the search for a newline from there fails
    // too, so reading goes on until the ACCEPT line is complete. If the server dies early, read
    // returns 0, because the parent has closed its own copy of the writing end.
    while (pid_ > 0 && output.find('\n', output.find("ACCEPT")) == std::string::npos &&
           ::read(pipeFds[0], &c, 1) == 1) {
      output += c;
    }
    output_ = pipeFds[0];
    auto colon = output.rfind(':');
    if (output.find("ACCEPT") != std::string::npos && colon != std::string::npos) {
      port_ = std::atoi(output.c_str() + colon + 1);
    }
  }
  ~ForeignServer() {
    if (pid_ > 0) {
      // The server may have ended already after its one connection. Its id stays reserved until
      // waitpid collects it, so the signal cannot hit another process.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
    if (input_ >= 0) ::close(input_);
  }
  int port() const { return port_; }

 private:
  // BIO_free closes the file, so the certificate and key are complete on disk before the server is
  // spawned.
  template <typename Write>
  static void writePem(const std::filesystem::path& path, Write write) {
    BIO* bio = BIO_new_file(path.c_str(), "w");
    write(bio);
    BIO_free(bio);
  }
  TempDir directory;
  pid_t pid_ = -1;
  int output_ = -1;
  int input_ = -1;
  int port_ = 0;
};

TEST_F(ChannelTest, ServerOfferingOnlyTls11IsRefused) {
  LogCapture log;
  // OpenSSL's usual security level can rule out TLS 1.1 altogether. Level 0 makes the server
  // willing to offer it, so the refusal comes from the channel.
  ForeignServer server(tv, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  ASSERT_GT(server.port(), 0);
  makeChannel();
  channel->connect("127.0.0.1", server.port());
  ASSERT_TRUE(runUntil([&] { return !failures.empty(); }));
  queue.advance(30s);
  ASSERT_EQ(failures.size(), 1u);
  // No OpenSSL wording in what the user reads: it is in the log.
  EXPECT_EQ(failures[0].message, "Connexion à la Chromecast impossible. Redémarre-la, puis réessaie.");
  // The check stops at the parenthesis because the text after it is OpenSSL's and may vary.
  EXPECT_TRUE(log.contains("Connexion à la Chromecast impossible : négociation TLS refusée ("))
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(failures[0].disposition, Disposition::retry);
}

TEST_F(ChannelTest, ForeignServerThatNeverAuthenticatesTimesOut) {
  // With default options the handshake succeeds, so presenting a certificate is not enough: the
  // channel still waits for an answer to its challenge, which s_server cannot give.
  ForeignServer server(tv, {});
  ASSERT_GT(server.port(), 0);
  makeChannel();
  channel->connect("127.0.0.1", server.port());
  // Ready: the heartbeat joins the authentication timer.
  ASSERT_TRUE(runUntil([&] { return queue.pendingTimers() == 2 || !failures.empty(); }));
  // The heartbeat would give up at 15 s, so the authentication limit at 8 s is the one that ends
  // the session.
  queue.advance(8s);
  EXPECT_EQ(failures, (std::vector<Failure>{
                          {"La Chromecast ne répond pas à l’authentification", Disposition::retry}}));
}

}  // namespace
}  // namespace pelorin::testing

namespace pelorin::testing {
namespace {

// Messages of random shapes, built around the members the channel reads:
// the channel never crashes or hangs, and reports at most one failure.
template <typename T, std::size_t N>
const T& pick(std::mt19937& random, const T (&choices)[N]) {
  // N comes from the array type, which keeps the index in range. A text listed twice is drawn
  // twice as often.
  return choices[random() % N];
}

Json::Value randomScalar(std::mt19937& random) {
  static const char* texts[] = {"", "674A0243", "0F5096E8", "t-1", "s-1", "USER_NOT_ALLOWED",
                                "USER_PENDING_AUTHORIZATION", "USER_ALLOWED", "attenuation", "1"};
  switch (random() % 7) {
    case 0: return Json::Value();
    case 1: return Json::Value(random() % 2 == 0);
    case 2: return Json::Value(static_cast<int>(random() % 4));
    // Gives -0.5 to just under 1.5 (0 becomes -0.5, 750 becomes 1.0), so levels fall on both sides
    // of the valid range.
    case 3: return Json::Value(static_cast<double>(random() % 1000) / 500.0 - 0.5);
    case 4: return Json::Value(Json::arrayValue);
    case 5: return Json::Value(Json::objectValue);
    default: return Json::Value(pick(random, texts));
  }
}

// Mostly the expected type, sometimes anything.
Json::Value maybe(std::mt19937& random, Json::Value expected) {
  // About a quarter of the values are replaced, which leaves most messages well formed enough to
  // get past the first checks and reach the deeper ones.
  return random() % 4 == 0 ? randomScalar(random) : expected;
}

Json::Value randomMessage(std::mt19937& random) {
  static const char* types[] = {"RECEIVER_STATUS", "RECEIVER_STATUS", "LAUNCH_STATUS", "LAUNCH_ERROR",
                                "INVALID_REQUEST", "PING", "PONG", "CLOSE", "OTHER"};
  static const char* apps[] = {"674A0243", "0F5096E8", "12345678"};
  static const char* transports[] = {"t-1", "t-2", ""};
  static const char* sessions[] = {"s-1", "s-2", ""};
  static const char* members[] = {"status", "requestId", "launchRequestId", "reason", "extendedError"};
  Json::Value message(Json::objectValue);
  message["type"] = maybe(random, pick(random, types));
  // Zero to three members. One drawn twice overwrites its earlier value, so a message may end up
  // with fewer.
  for (int i = static_cast<int>(random() % 4); i > 0; --i) {
    std::string member = pick(random, members);
    if (member != "status") {
      message[member] = randomScalar(random);
      continue;
    }
    Json::Value status(Json::objectValue);
    if (random() % 2 == 0) {
      Json::Value volume(Json::objectValue);
      volume["level"] = maybe(random, static_cast<double>(random() % 100) / 50.0);
      if (random() % 2 == 0) volume["muted"] = maybe(random, random() % 2 == 0);
      if (random() % 2 == 0) volume["controlType"] = maybe(random, "attenuation");
      status["volume"] = maybe(random, volume);
    }
    if (random() % 4 != 0) {
      Json::Value applications(Json::arrayValue);
      // Zero to two entries, so empty lists and lists naming two applications both occur.
      for (int n = static_cast<int>(random() % 3); n > 0; --n) {
        Json::Value application(Json::objectValue);
        application["appId"] = maybe(random, pick(random, apps));
        application["transportId"] = maybe(random, pick(random, transports));
        application["sessionId"] = maybe(random, pick(random, sessions));
        applications.append(maybe(random, application));
      }
      status["applications"] = maybe(random, applications);
    }
    message["status"] = maybe(random, status);
  }
  return message;
}

TEST_F(ChannelTest, MessagesOfRandomShapeNeverCrashTheChannel) {
  static const char* namespaces[] = {FakeCastReceiver::kReceiver, FakeCastReceiver::kReceiver,
                                     FakeCastReceiver::kHeartbeat, FakeCastReceiver::kConnection,
                                     FakeCastReceiver::kWebrtc, FakeCastReceiver::kRemoting};
  static const char* sources[] = {"receiver-0", "receiver-0", "t-1", "t-2"};
  // A fixed seed, used with % instead of library distributions, repeats the same rounds on each
  // run of a build, so a failing round number can be reproduced.
  std::mt19937 random(20261216);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    freshSession();
    for (int i = 0; i < 10; ++i) {
      fake->sendJson(pick(random, namespaces), randomMessage(random), pick(random, sources),
                     random() % 4 == 0 ? "*" : "sender-0");
    }
    // Either the channel is still there and answers, or it ended once.
    Json::Value ping(Json::objectValue);
    ping["type"] = "PING";
    std::size_t pongs = sent(FakeCastReceiver::kHeartbeat, "PONG").size();
    fake->sendJson(FakeCastReceiver::kHeartbeat, ping);
    // Both outcomes end the wait; requiring a PONG alone would fail the rounds in which a random
    // CLOSE or status rightly ended the session.
    ASSERT_TRUE(runUntil([&] {
      return sent(FakeCastReceiver::kHeartbeat, "PONG").size() > pongs || !failures.empty();
    }));
    // Gives a second failure time to appear while staying below the 5 s heartbeat tick.
    queue.advance(1s);
    EXPECT_LE(failures.size(), 1u);
    channel.reset();
  }
}

}  // namespace
}  // namespace pelorin::testing
