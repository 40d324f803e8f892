// Device authentication, launch with fallback, receiver status, volume,
// streaming relay and closing, against the fake receiver.
#include <cmath>

#include "channel_fixture.h"

namespace pelorin::testing {
namespace {

using Volume = CastChannel::ReceiverVolume;

// Scripts the fake TV's replies and compares what the channel sent and reported with what each
// case expects. Replies set with onLaunch must be in place before authenticate, because the
// channel sends its first LAUNCH as soon as the TV's identity is proven. Request ids start at 1
// with that LAUNCH and are shared with the volume and stop requests, so many expected numbers
// follow from the order of calls. Long waits on a live session go through advanceAnswering, since
// the heartbeat would otherwise end it after 15 s. Before asserting that something did not happen,
// tests call sync so that the channel has handled everything sent.
std::vector<std::string> launchedApps(const std::vector<Json::Value>& launches) {
  std::vector<std::string> apps;
  for (auto& launch : launches) apps.push_back(launch["appId"].asString());
  return apps;
}

TEST_F(ChannelTest, LaunchFallsBackAfterARefusalAndConnectsToTheTransport) {
  startReceiver();
  fake->onLaunch(kFirstApp, {FakeCastReceiver::launchError("NOT_FOUND")});
  // Two replies to one LAUNCH: the permission alone does not connect, the running status that
  // follows supplies the transport.
  fake->onLaunch(kSecondApp, {FakeCastReceiver::launchStatus("USER_ALLOWED"),
                              FakeCastReceiver::runningStatus(kSecondApp, "web-7", "sess-7")});
  authenticate();
  ASSERT_TRUE(runUntil([&] { return !connected.empty() || !failures.empty(); }));

  EXPECT_EQ(connected, std::vector<std::string>{"web-7"});
  // attempt() is an index into receivers(), so 1 means the second application.
  EXPECT_EQ(channel->attempt(), 1);
  EXPECT_EQ(channel->receivers()[channel->attempt()], kSecondApp);
  EXPECT_TRUE(log.contains("Orvanta: récepteur 674A0243 refusé (NOT_FOUND), essai de 0F5096E8"));
  // The fixture's default answer passes the current checks, so the line about compatibility mode
  // must not appear.
  EXPECT_FALSE(log.contains("appareil ancien"));

  auto launches = sent(FakeCastReceiver::kReceiver, "LAUNCH");
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launchedApps(launches), (std::vector<std::string>{kFirstApp, kSecondApp}));
  EXPECT_EQ(launches[0]["requestId"], 1);
  EXPECT_EQ(launches[1]["requestId"], 2);
  // type, appId and requestId, and nothing besides.
  for (auto& launch : launches) EXPECT_EQ(launch.size(), 3u);

  // CONNECT to the transport, after the one to the platform.
  ASSERT_TRUE(waitForSent(FakeCastReceiver::kConnection, "CONNECT", 2));
  auto messages = fake->received(FakeCastReceiver::kConnection);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].destination, "receiver-0");
  EXPECT_EQ(messages[1].destination, "web-7");
  EXPECT_EQ(fake->bodies(FakeCastReceiver::kConnection)[1]["type"], "CONNECT");

  // Launch timers are gone: only the heartbeat keeps running.
  EXPECT_EQ(queue.pendingTimers(), 1u);
  // 60 s goes past both launch limits, 25 s for one application and 50 s for two, so a launch
  // timer left behind would have fired.
  advanceAnswering(60s);
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(sent(FakeCastReceiver::kReceiver, "LAUNCH").size(), 2u);
}

TEST_F(ChannelTest, PreferredApplicationIsLaunchedFirst) {
  startReceiver();
  // Has to come before authenticate, which builds a channel without a preference when there is
  // none yet.
  makeChannel({}, kSecondApp);
  authenticate();
  EXPECT_EQ(launchedApps(sent(FakeCastReceiver::kReceiver, "LAUNCH")), std::vector<std::string>{kSecondApp});
}

TEST_F(ChannelTest, ReceiverFromTheEnvironmentIsTheOnlyOneTried) {
  startReceiver();
  fake->onLaunch("ABCDEF12", {FakeCastReceiver::launchError("NOT_FOUND")});
  // The environment wins over the preferred application, and its id is sent in capitals:
  // "abcdef12" goes out as "ABCDEF12", the spelling the reply above is registered under.
  makeChannel({{"ORVANTA_RECEIVER", "abcdef12"}}, kSecondApp);
  authenticate();
  // One refusal is enough to end here, because no second application is left to try.
  expectOneFailure({"La Chromecast refuse la recopie. Redémarre-la, puis réessaie.", Disposition::end});
  EXPECT_EQ(launchedApps(sent(FakeCastReceiver::kReceiver, "LAUNCH")), std::vector<std::string>{"ABCDEF12"});
}

// Refusals of the launch: one sentence for the user, the TV's words in the log.
TEST_F(ChannelTest, LaunchRefusalsEndWithTheirText) {
  // first and second hold the replies to the two applications in order; an empty second goes with
  // cases that must stop after the first. A null logLine means that no fallback line is looked
  // for.
  struct Case {
    const char* name;
    std::vector<Json::Value> first, second;
    Failure failure;
    std::vector<std::string> launched;
    const char* logLine;
  };
  // The line break and the \x01 byte must not reach the log: the expected line shows BADREQUEST.
  // The changed type shows that INVALID_REQUEST is handled like LAUNCH_ERROR.
  Json::Value invalid = FakeCastReceiver::launchError("BAD\nREQ\x01UEST");
  invalid["type"] = "INVALID_REQUEST";
  // A refusal by the user or by the TV's notification setting is final and launches one
  // application; other refusals move on to the second first. A missing reason is logged as "?".
  std::vector<Case> cases = {
      {"reason twice",
       {FakeCastReceiver::launchError("NOT_FOUND")}, {FakeCastReceiver::launchError("NOT_FOUND")},
       {"La Chromecast refuse la recopie. Redémarre-la, puis réessaie.", Disposition::end},
       {kFirstApp, kSecondApp}, "Orvanta: récepteur 674A0243 refusé (NOT_FOUND), essai de 0F5096E8"},
      {"no reason",
       {FakeCastReceiver::launchError(std::nullopt)}, {FakeCastReceiver::launchError(std::nullopt)},
       {"La Chromecast refuse la recopie. Redémarre-la, puis réessaie.", Disposition::end},
       {kFirstApp, kSecondApp}, "Orvanta: récepteur 674A0243 refusé (?), essai de 0F5096E8"},
      {"user refused", {FakeCastReceiver::launchError("CANCELLED", "USER_NOT_ALLOWED")}, {},
       {"La diffusion a été refusée sur la TV", Disposition::end}, {kFirstApp}, nullptr},
      {"notifications off",
       {FakeCastReceiver::launchError(std::nullopt, "USER_NOTIFICATIONS_DISABLED")}, {},
       {"La diffusion a été refusée sur la TV", Disposition::end}, {kFirstApp}, nullptr},
      {"invalid request, control characters dropped", {invalid}, {invalid},
       {"La Chromecast refuse la recopie. Redémarre-la, puis réessaie.", Disposition::end},
       {kFirstApp, kSecondApp}, "Orvanta: récepteur 674A0243 refusé (BADREQUEST), essai de 0F5096E8"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    failures.clear();
    // The log belongs to the fixture and spans all cases; the same fallback line from an earlier
    // one would otherwise satisfy the check.
    log.clear();
    startReceiver();
    fake->onLaunch(kFirstApp, c.first);
    fake->onLaunch(kSecondApp, c.second);
    makeChannel();
    authenticate();
    expectOneFailure(c.failure);
    EXPECT_EQ(launchedApps(sent(FakeCastReceiver::kReceiver, "LAUNCH")), c.launched);
    if (c.logLine) {
      EXPECT_TRUE(log.contains(c.logLine));
    }
    // The TV's own words go to the log, not to the user.
    if (c.launched.size() == 2) {
      EXPECT_TRUE(log.contains("Orvanta: recopie refusée par la TV ("));
    }
    // Dropped while its receiver still exists, since the next round replaces the receiver before
    // it makes a new channel.
    channel.reset();
  }
}

TEST_F(ChannelTest, LongReasonIsBounded) {
  startReceiver();
  std::string reason(5000, 'x');
  fake->onLaunch(kFirstApp, {FakeCastReceiver::launchError(reason)});
  // Naming a single application makes the first refusal the final one, so the long reason belongs
  // to the failure being reported.
  makeChannel({{"ORVANTA_RECEIVER", kFirstApp}});
  authenticate();
  ASSERT_TRUE(runUntil([&] { return !failures.empty(); }));
  // The size is in bytes, so accented letters count more than once; the limit still lies far below
  // the 5000 of the reason.
  EXPECT_LT(failures[0].message.size(), 300u);
}

TEST_F(ChannelTest, RepliesAreMatchedToTheCurrentLaunch) {
  startReceiver();
  authenticate();  // LAUNCH 1, unanswered
  // Puts the id under the member the caller names, which lets the test send either requestId or
  // launchRequestId alone.
  auto error = [](const char* member, Json::Value id) {
    Json::Value body = FakeCastReceiver::launchError("NOT_FOUND");
    body[member] = id;
    return body;
  };
  fake->sendReceiver(error("requestId", 7));  // another request
  Json::Value staleStatus = FakeCastReceiver::launchStatus("USER_PENDING_AUTHORIZATION");
  // Ids start at 1, so 0 cannot belong to the current launch, and the owner must not be told to
  // wait for the user.
  staleStatus["requestId"] = 0;
  fake->sendReceiver(staleStatus);
  // Without this barrier the two checks below could pass merely because the replies had not
  // arrived yet.
  sync();
  EXPECT_EQ(sent(FakeCastReceiver::kReceiver, "LAUNCH").size(), 1u);
  EXPECT_EQ(pendingAuthorizations, 0);

  // With requestId absent, launchRequestId decides. It names LAUNCH 1, so this refusal counts and
  // the second application is tried.
  fake->sendReceiver(error("launchRequestId", 1));  // matched through launchRequestId
  ASSERT_TRUE(waitForSent(FakeCastReceiver::kReceiver, "LAUNCH", 2));

  Json::Value both = error("launchRequestId", 2);
  // The text "2" is passed over and launchRequestId 2 still matches the second LAUNCH, so this
  // refusal ends the session.
  both["requestId"] = "2";  // a text id does not count
  fake->sendReceiver(both);
  expectOneFailure({"La Chromecast refuse la recopie. Redémarre-la, puis réessaie.", Disposition::end});
}

TEST_F(ChannelTest, UnansweredLaunchesFallBackThenGiveUpFiftySecondsAfterAuthentication) {
  startReceiver();
  authenticate();
  // One millisecond short of the 25 s given to each application. The PONGs must flow meanwhile, or
  // the heartbeat would fail first at 15 s.
  advanceAnswering(24999ms);
  EXPECT_EQ(sent(FakeCastReceiver::kReceiver, "LAUNCH").size(), 1u);
  queue.advance(1ms);
  ASSERT_TRUE(waitForSent(FakeCastReceiver::kReceiver, "LAUNCH", 2));
  EXPECT_TRUE(log.contains("Orvanta: récepteur 674A0243 sans réponse, essai de 0F5096E8"));
  auto launches = sent(FakeCastReceiver::kReceiver, "LAUNCH");
  EXPECT_EQ(launches[1]["appId"], kSecondApp);
  EXPECT_EQ(launches[1]["requestId"], 2);
  // The second LAUNCH gets 25 s of its own, counted from its sending, so the total is 50 s.
  advanceAnswering(24999ms);
  EXPECT_TRUE(failures.empty());
  queue.advance(1ms);
  // Silence may be retried, unlike a refusal, which ends the session.
  expectOneFailure({"La Chromecast n’a pas démarré la recopie", Disposition::retry});
}

TEST_F(ChannelTest, WaitingForTheUserAllowsTwoMinutes) {
  startReceiver();
  fake->onLaunch(kFirstApp, {FakeCastReceiver::launchStatus("USER_PENDING_AUTHORIZATION")});
  // A single application rules out the fallback, so the one timer at work is the one under test.
  makeChannel({{"ORVANTA_RECEIVER", kFirstApp}});
  authenticate();
  ASSERT_TRUE(runUntil([&] { return pendingAuthorizations == 1; }));
  // Far beyond the usual 25 s but within the two minutes granted while the TV asks its user.
  advanceAnswering(110s);
  EXPECT_TRUE(failures.empty());

  Json::Value allowed = FakeCastReceiver::launchStatus("USER_ALLOWED");
  // Sent directly and not as a scripted reply, so the id of the current LAUNCH has to be filled in
  // by hand to be accepted.
  allowed["requestId"] = 1;
  fake->sendReceiver(allowed);
  sync();
  // The permission starts a new 25 s wait in place of the two minutes: the failure falls at 110 +
  // 25 = 135 s, not at 120 s.
  advanceAnswering(24999ms);
  EXPECT_TRUE(failures.empty());
  queue.advance(1ms);
  expectOneFailure({"La Chromecast n’a pas démarré la recopie", Disposition::retry});
  EXPECT_EQ(pendingAuthorizations, 1);
}

TEST_F(ChannelTest, ReceiverStatusFindsTheApplicationOnlyWithTransportAndSession) {
  startReceiver();
  authenticate();
  // The right application with an empty session id: it could not be stopped later, so it does not
  // count as running.
  Json::Value noSession = FakeCastReceiver::runningStatus(kFirstApp, "t-1", "");
  Json::Value otherApp = FakeCastReceiver::runningStatus("12345678", "t-9", "s-9");
  fake->sendReceiver(noSession);
  fake->sendReceiver(otherApp);
  sync();
  EXPECT_TRUE(connected.empty());

  Json::Value both = otherApp;
  // Appended behind the foreign application, so the channel has to search the whole list and not
  // just its first entry.
  both["status"]["applications"].append(FakeCastReceiver::runningStatus(kFirstApp, "t-1", "s-1")["status"]["applications"][0]);
  fake->sendReceiver(both);
  ASSERT_TRUE(runUntil([&] { return !connected.empty(); }));
  EXPECT_EQ(connected, std::vector<std::string>{"t-1"});
  advanceAnswering(60s);  // the launch timer was cancelled
  EXPECT_TRUE(failures.empty());
}

TEST_F(ChannelTest, ConnectedSessionEndsWhenTheStatusNoLongerListsIt) {
  struct Case {
    const char* name;
    Json::Value status;
  };
  // The applications member is missing altogether, which counts as no longer listing the session.
  Json::Value noApplications(Json::objectValue);
  noApplications["type"] = "RECEIVER_STATUS";
  noApplications["status"]["volume"]["level"] = 0.5;
  // The first three rows change one of application, session and transport and keep the other two,
  // so all three must match for the session to live on.
  std::vector<Case> cases = {
      {"another application", FakeCastReceiver::runningStatus("12345678", "t-1", "s-1")},
      {"another session", FakeCastReceiver::runningStatus(kFirstApp, "t-1", "s-2")},
      {"another transport", FakeCastReceiver::runningStatus(kFirstApp, "t-2", "s-1")},
      {"no applications", noApplications},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshSession();
    // Repeating the known status must be harmless; otherwise the failure below could stem from
    // receiving any status at all.
    fake->sendReceiver(FakeCastReceiver::runningStatus(kFirstApp, "t-1", "s-1"));  // unchanged
    sync();
    EXPECT_TRUE(failures.empty());
    fake->sendReceiver(c.status);
    expectOneFailure({"La recopie a été arrêtée sur la TV", Disposition::end});
    channel.reset();
  }
}

TEST_F(ChannelTest, VolumeReports) {
  startReceiver();
  authenticate();
  auto status = [](Json::Value volume) {
    Json::Value body(Json::objectValue);
    body["type"] = "RECEIVER_STATUS";
    body["status"]["volume"] = volume;
    return body;
  };
  Json::Value full;
  full["level"] = 0.35;
  full["muted"] = true;
  full["controlType"] = "attenuation";
  Json::Value levelOnly;
  // An integer is accepted as a level as well as a fraction.
  levelOnly["level"] = 1;
  Json::Value textLevel;
  // A level given as text drops the whole report, even though muted is valid.
  textLevel["level"] = "0.5";
  textLevel["muted"] = true;
  Json::Value oddMembers;
  // Here the level is usable, so the report goes out and the two odd members fall back to false
  // and an empty text.
  oddMembers["level"] = 0;
  oddMembers["muted"] = "yes";
  oddMembers["controlType"] = 3;
  // These statuses list no applications, which does no harm while the launch is still pending.
  for (auto& volume : {full, levelOnly, textLevel, oddMembers}) fake->sendReceiver(status(volume));
  // A volume without a level still lets the status launch the application.
  Json::Value launched = FakeCastReceiver::runningStatus(kFirstApp, "t-1", "s-1");
  launched["status"]["volume"] = textLevel;
  fake->sendReceiver(launched);
  ASSERT_TRUE(runUntil([&] { return !connected.empty(); }));
  // Five volumes were sent and three reported: both copies of textLevel are missing, and the
  // others keep their order.
  EXPECT_EQ(volumes, (std::vector<Volume>{{0.35, true, "attenuation"}, {1, false, ""}, {0, false, ""}}));
}

TEST_F(ChannelTest, SetReceiverVolumeSendsLevelThenMuteWithTheirOwnRequestIds) {
  startReceiver();
  makeChannel();
  // Dropped without using up a request id; the numbers expected below would shift otherwise.
  channel->setReceiverVolume(0.5, true);  // before authentication: nothing
  authenticate();                           // LAUNCH took request id 1
  // Levels are limited to 0 to 1, so 1.7 is sent as 1.0 and -0.2 as 0.0. The four calls give 1 + 2
  // + 1 + 0 = 4 messages, with ids 2 to 5.
  channel->setReceiverVolume(1.7, std::nullopt);
  channel->setReceiverVolume(-0.2, true);
  channel->setReceiverVolume(std::nullopt, false);
  channel->setReceiverVolume(std::nullopt, std::nullopt);
  ASSERT_TRUE(waitForSent(FakeCastReceiver::kReceiver, "SET_VOLUME", 4));
  // Hides the fixture's vector of the same name, which holds reports from the TV and not requests
  // to it.
  auto volumes = sent(FakeCastReceiver::kReceiver, "SET_VOLUME");
  ASSERT_EQ(volumes.size(), 4u);
  std::vector<std::string> expected = {
      R"({"requestId":2,"type":"SET_VOLUME","volume":{"level":1.0}})",
      R"({"requestId":3,"type":"SET_VOLUME","volume":{"level":0.0}})",
      R"({"requestId":4,"type":"SET_VOLUME","volume":{"muted":true}})",
      R"({"requestId":5,"type":"SET_VOLUME","volume":{"muted":false}})",
  };
  Json::CharReaderBuilder reader;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    Json::Value want;
    std::istringstream in(expected[i]);
    ASSERT_TRUE(Json::parseFromStream(reader, in, &want, nullptr));
    // Comparing parsed values makes the order of members irrelevant, but JsonCpp still tells 1.0
    // from the integer 1, so the level must be written as a fraction.
    EXPECT_EQ(volumes[i], want) << i;
  }
  channel->close(false);
  // A closed channel ignores the call, so the count below stays at 4.
  channel->setReceiverVolume(0.5, true);
  queue.advance(1s);
  EXPECT_EQ(sent(FakeCastReceiver::kReceiver, "SET_VOLUME").size(), 4u);
}

TEST_F(ChannelTest, VolumeThatCannotBeWrittenEndsTheSession) {
  startReceiver();
  authenticate();
  // NaN survives the limits on the level and has no form in JSON, so the error appears when the
  // message is written and nothing is sent.
  channel->setReceiverVolume(std::nan(""), std::nullopt);
  expectOneFailure({"Un message n’a pas pu être envoyé à la Chromecast. Réessaie.", Disposition::end});
  EXPECT_TRUE(log.contains("nombre non représentable en JSON"));
  EXPECT_TRUE(sent(FakeCastReceiver::kReceiver, "SET_VOLUME").empty());
}

TEST_F(ChannelTest, StreamingMessagesTravelOnlyBetweenSenderAndTransport) {
  startReceiver();
  makeChannel();
  channel->sendStreaming("t-1", FakeCastReceiver::kWebrtc, R"({"type":"OFFER"})");  // not connected
  launchApplication();
  // The spaces and the escaped slash would be lost if the channel parsed and rewrote the text; the
  // comparison below shows that the payload is handed on unchanged.
  const std::string answer = R"({ "type" : "ANSWER", "seqNum": 1, "note": "é\/" })";
  fake->send({"t-1", "sender-0", FakeCastReceiver::kWebrtc, answer, std::nullopt});
  // Valid JSON but no object: it is skipped without ending the session.
  fake->send({"t-1", "sender-0", FakeCastReceiver::kRemoting, "[1,2]", std::nullopt});
  fake->send({"t-1", "*", FakeCastReceiver::kRemoting, "{}", std::nullopt});
  fake->send({"receiver-0", "sender-0", FakeCastReceiver::kWebrtc, "{}", std::nullopt});
  fake->send({"t-1", "sender-0", "urn:x-cast:com.example.other", "{}", std::nullopt});
  sync();
  // Two of the five get through. The broadcast to "*" counts as addressed to us; the one from
  // receiver-0 and the one on a foreign namespace do not.
  EXPECT_EQ(relayed, (std::vector<Relayed>{{"t-1", FakeCastReceiver::kWebrtc, answer},
                                           {"t-1", FakeCastReceiver::kRemoting, "{}"}}));
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);

  channel->sendStreaming("t-1", FakeCastReceiver::kWebrtc, R"({"type":"OFFER","seqNum":1})");
  channel->sendStreaming("t-1", FakeCastReceiver::kRemoting, R"({"type":"RPC"})");
  // This and the next call must send nothing: the first names the platform instead of the
  // transport, the second would let the streaming side stop the application over the platform's
  // namespace.
  channel->sendStreaming("receiver-0", FakeCastReceiver::kWebrtc, "{}");
  channel->sendStreaming("t-1", FakeCastReceiver::kReceiver, R"({"type":"STOP"})");
  // The remoting message was sent after the offer on the same connection, so its arrival means
  // that the offer is there too.
  ASSERT_TRUE(runUntil([&] { return fake->received(FakeCastReceiver::kRemoting).size() == 1; }));
  sync();
  auto offers = fake->received(FakeCastReceiver::kWebrtc);
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0], (CastWire::Message{"sender-0", "t-1", FakeCastReceiver::kWebrtc,
                                          R"({"type":"OFFER","seqNum":1})", std::nullopt}));
  EXPECT_TRUE(sent(FakeCastReceiver::kReceiver, "STOP").empty());
}

TEST_F(ChannelTest, JsonNullOnAStreamingNamespaceEndsTheSession) {
  startReceiver();
  launchApplication();
  // null parses without error, yet it is treated as unreadable data, unlike the array in the test
  // above, which is merely ignored.
  fake->send({"t-1", "sender-0", FakeCastReceiver::kWebrtc, "null", std::nullopt});
  expectOneFailure({"La Chromecast a envoyé des données illisibles. Redémarre-la, puis réessaie.", Disposition::end});
}

TEST_F(ChannelTest, CloseAfterLaunchStopsTheApplicationInOrder) {
  startReceiver();
  launchApplication();
  std::size_t before = fake->received().size();
  channel->close(true);
  // The second call must add nothing; the count of three messages below would show a repeated STOP
  // or CLOSE.
  channel->close(true);
  // After a launch the connection stays open briefly so that the last messages can leave; 500 ms
  // is enough for it to end.
  queue.advance(500ms);
  ASSERT_TRUE(fake->waitForDisconnect());
  auto received = fake->received();
  // In order: STOP to the platform while the session is still open, CLOSE to the transport, then
  // CLOSE to the platform, the connection opened first.
  ASSERT_EQ(received.size(), before + 3);
  EXPECT_EQ(received[before].nameSpace, FakeCastReceiver::kReceiver);
  Json::Value stop = sent(FakeCastReceiver::kReceiver, "STOP").at(0);
  EXPECT_EQ(stop["sessionId"], "s-1");
  EXPECT_EQ(stop["requestId"], 2);  // after LAUNCH 1
  EXPECT_EQ(stop["type"], "STOP");
  EXPECT_EQ(received[before].destination, "receiver-0");
  EXPECT_EQ(received[before + 1].nameSpace, FakeCastReceiver::kConnection);
  EXPECT_EQ(received[before + 1].destination, "t-1");
  EXPECT_EQ(received[before + 2].nameSpace, FakeCastReceiver::kConnection);
  EXPECT_EQ(received[before + 2].destination, "receiver-0");
  EXPECT_EQ(sent(FakeCastReceiver::kConnection, "CLOSE").size(), 2u);

  // Nothing reaches the owner any more.
  fake->sendReceiver(FakeCastReceiver::runningStatus("12345678", "t-1", "s-1"));
  queue.advance(60s);
  EXPECT_TRUE(failures.empty());
  // Zero includes the heartbeat, which would otherwise keep ticking on a closed channel.
  EXPECT_EQ(queue.pendingTimers(), 0u);
}

TEST_F(ChannelTest, CloseBeforeTheLaunchOnlyClosesThePlatformConnection) {
  startReceiver();
  authenticate();
  std::size_t before = fake->received().size();
  // A stop is asked for, but no application is running and there is no session id to name, so no
  // STOP is sent and a single CLOSE goes to the platform.
  channel->close(true);
  queue.advance(500ms);
  ASSERT_TRUE(fake->waitForDisconnect());
  auto received = fake->received();
  ASSERT_EQ(received.size(), before + 1);
  EXPECT_EQ(received.back().destination, "receiver-0");
  EXPECT_EQ(fake->bodies(FakeCastReceiver::kConnection).back()["type"], "CLOSE");
  queue.advance(60s);
  EXPECT_TRUE(failures.empty());
}

TEST_F(ChannelTest, OwnerMayDropTheChannelFromItsCallbacks) {
  startReceiver();
  launchApplication();
  // Destroys the channel while it is still handling the message, so after the callback returns it
  // must not touch its own members or go on to the next message.
  channel->onReceiverVolume = [this](const Volume&) { channel.reset(); };
  Json::Value status = FakeCastReceiver::runningStatus(kFirstApp, "t-1", "s-1");
  status["status"]["volume"]["level"] = 0.5;
  fake->sendReceiver(status);
  // This status would end the session with a failure if it were still handled after the channel is
  // gone.
  fake->sendReceiver(FakeCastReceiver::runningStatus("12345678", "t-1", "s-1"));
  ASSERT_TRUE(runUntil([&] { return channel == nullptr; }));
  queue.advance(600ms);
  EXPECT_TRUE(fake->waitForDisconnect());
  EXPECT_TRUE(failures.empty());
}

// Replies that do not prove the TV's identity.
TEST_F(ChannelTest, AuthenticationRepliesThatDoNotVerifyEndTheSession) {
  // Keys of their own, so nothing here chains up to the roots the channel trusts.
  TestKey strangerKey = TestKey::rsa(7);
  CertificateOptions rootOptions;
  rootOptions.commonName = "Autre racine";
  rootOptions.notBefore = utcSeconds(2015, 1, 1);
  rootOptions.notAfter = utcSeconds(2040, 1, 1);
  rootOptions.ca = true;
  TestCertificate strangerRoot = TestCertificate::issue(rootOptions, strangerKey);
  // Copied from the root's options, so the expiry in 2040 carries over and only the name, start
  // and CA flag differ.
  CertificateOptions deviceOptions = rootOptions;
  deviceOptions.commonName = "Autre appareil";
  deviceOptions.notBefore = utcSeconds(2016, 1, 1);
  deviceOptions.ca = false;
  TestCertificate strangerDevice = TestCertificate::issue(deviceOptions, TestKey::rsa(8), &strangerRoot);
  // Builds a reply that echoes the right nonce and signs over the TLS certificate in use, so
  // certificate and key are all that can be wrong. The device is captured by reference and must
  // outlive the receiver's use of it; key and intermediates are copied.
  auto signedBy = [this](const TestCertificate& device, const TestKey& key, std::vector<Bytes> intermediates) {
    return [this, &device, key, intermediates](const Bytes& challenge) -> std::optional<Bytes> {
      auto read = parseChallenge(challenge);
      if (!read) return std::nullopt;
      AuthReplyFields fields;
      fields.deviceCertificate = device.der();
      fields.intermediates = intermediates;
      fields.nonce = read->nonce;
      fields.hashAlgorithm = 1;
      fields.signature = signAuthPayload(key, true, read->nonce, tv.tls.der());
      return authReply(fields);
    };
  };
  struct Case {
    const char* name;
    std::function<std::optional<Bytes>(const Bytes&)> reply;
    std::string message;
    std::string logged = {};
  };
  // The first row shows the TV's genuine certificate but signs with another key; the second is
  // consistent in itself but leads to a root that is not trusted. In the truncated row, 0x05
  // announces five bytes and one follows.
  std::vector<Case> cases = {
      {"forged signature", signedBy(tv.device, strangerKey, {tv.intermediate.der()}),
       "Impossible de vérifier l’identité de cette Chromecast"},
      {"chain of another authority", signedBy(strangerDevice, TestKey::rsa(8), {}),
       "Impossible de vérifier l’identité de cette Chromecast"},
      {"error field",
       [](const Bytes&) -> std::optional<Bytes> {
         AuthReplyFields fields;
         fields.errorField = true;
         return authReply(fields);
       },
       "La TV a refusé l’authentification"},
      // The reason stays in the log: the user reads that the TV could not be proven.
      {"not a protocol buffer", [](const Bytes&) -> std::optional<Bytes> { return Bytes{0x0A, 0x05, 0x01}; },
       "Impossible de vérifier l’identité de cette Chromecast", "Protobuf tronqué"},
      {"another nonce",
       [this](const Bytes& challenge) -> std::optional<Bytes> {
         auto read = parseChallenge(challenge);
         if (!read) return std::nullopt;
         // Everything else in this reply is genuine, including the signature over the altered
         // nonce, so comparing it with the nonce sent is the one check that can reject it.
         Bytes other(read->nonce.size(), 0xAB);
         AuthReplyFields fields;
         fields.deviceCertificate = tv.device.der();
         fields.intermediates = {tv.intermediate.der()};
         fields.nonce = other;
         fields.hashAlgorithm = 1;
         fields.signature = signAuthPayload(tv.device.key(), true, other, tv.tls.der());
         return authReply(fields);
       },
       "Impossible de vérifier l’identité de cette Chromecast", "Nonce Cast incorrect"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is not cleared between rows, which is harmless because the two logged texts differ.
    failures.clear();
    auto options = receiverOptions();
    options.authReply = c.reply;
    startReceiver(options);
    makeChannel();
    connect();
    expectOneFailure({c.message, Disposition::end});
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains("Orvanta: authentification Cast : " + c.logged));
    }
    // Nothing may be launched on a TV whose identity is not proven.
    EXPECT_TRUE(sent(FakeCastReceiver::kReceiver, "LAUNCH").empty());
    channel.reset();
  }
}

TEST_F(ChannelTest, OlderDeviceSigningWithoutNonceIsLoggedAndLaunched) {
  auto options = receiverOptions();
  // The challenge is ignored and the nonce and hash fields stay unset, as the signature does not
  // depend on them. The reply is accepted all the same, with a line in the log.
  options.authReply = [this](const Bytes&) -> std::optional<Bytes> {
    AuthReplyFields fields;
    fields.deviceCertificate = tv.device.der();
    fields.intermediates = {tv.intermediate.der()};
    fields.signature = signAuthPayload(tv.device.key(), false, {}, tv.tls.der());
    return authReply(fields);
  };
  startReceiver(options);
  authenticate();
  EXPECT_TRUE(log.contains(
      "Orvanta: appareil ancien authentifié en mode compatibilité (SHA-1 ou sans nonce, certificat "
      "d’avant 2018)"));
}

TEST_F(ChannelTest, AuthenticationMessagesOutOfPlace) {
  auto options = receiverOptions();
  options.authReply = nullptr;
  startReceiver(options);
  makeChannel();
  connect();
  ASSERT_TRUE(runUntil([&] { return !fake->received(FakeCastReceiver::kDeviceAuth).empty(); }));
  Bytes challenge = *fake->received(FakeCastReceiver::kDeviceAuth)[0].binary;
  // A genuine answer to this very challenge. The same bytes are sent from the wrong source, to the
  // wrong destination and then correctly, so the address alone decides.
  Bytes reply = *tv.answer(challenge);
  // From another source or to another destination: ignored.
  fake->send({"t-1", "sender-0", FakeCastReceiver::kDeviceAuth, std::nullopt, reply});
  fake->send({"receiver-0", "sender-9", FakeCastReceiver::kDeviceAuth, std::nullopt, reply});
  // Receiver messages before authentication: ignored.
  fake->sendReceiver(FakeCastReceiver::runningStatus(kFirstApp, "t-1", "s-1"));
  // PINGs are answered even before authentication, so sync works as a barrier here too.
  sync();
  EXPECT_TRUE(failures.empty());
  EXPECT_TRUE(connected.empty());
  fake->send({"receiver-0", "sender-0", FakeCastReceiver::kDeviceAuth, std::nullopt, reply});
  ASSERT_TRUE(waitForSent(FakeCastReceiver::kReceiver, "LAUNCH"));
  // A second reply after authentication: ignored.
  fake->send({"receiver-0", "sender-0", FakeCastReceiver::kDeviceAuth, std::nullopt, Bytes{}});
  // An empty reply would fail verification if it were looked at, so a session still alive shows
  // that it was skipped.
  sync();
  EXPECT_TRUE(failures.empty());

  // A text reply on the authentication namespace cannot be verified.
  channel.reset();
  startReceiver(options);
  makeChannel();
  connect();
  ASSERT_TRUE(runUntil([&] { return !fake->received(FakeCastReceiver::kDeviceAuth).empty(); }));
  // This namespace carries binary payloads, so a text body counts as a failed proof and ends the
  // session instead of being ignored.
  fake->sendJson(FakeCastReceiver::kDeviceAuth, Json::Value(Json::objectValue));
  expectOneFailure({"Impossible de vérifier l’identité de cette Chromecast", Disposition::end});
  EXPECT_TRUE(log.contains("Orvanta: authentification Cast : Authentification Cast invalide"));
}

}  // namespace
}  // namespace pelorin::testing
