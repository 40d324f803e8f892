// A Cast session that the TV or the capture refuses while it starts, and the
// user's stop at every moment: against the fake receiver and the receiver
// simulator on loopback, the model's timers on the virtual clock.
#include <algorithm>
#include <cstring>

#include "base/localized.h"
#include "model/session/session_fixture.h"
#include "platform/encoder/audio/sim/sim_audio_converter.h"

namespace pelorin::testing {
namespace {

using platform::CaptureError;
using Call = platform::SimCaptureService::Call;

// Holds what the table tests share: a reset between cases, a history of the phases shown, and two
// checks for the end of a session. The tests set answers, flags and codecs first and call create()
// afterwards, since the model is built from some of these values.
class SessionStartFailureTest : public CastSessionTest {
 protected:
  // Records each phase as it is announced, so a text that is replaced a moment later can still be
  // checked. The observer belongs to the current model, so it has to be set again after each
  // fresh() and create().
  void watchPhases() {
    model->observe([this](CastModel::Property property) {
      if (property == CastModel::Property::phase) phases.push_back(model->phase());
    });
  }
  // Searches the whole history since the last fresh() for the exact text, not just the phase on
  // show now.
  bool sawPhase(const std::string& phase) const {
    return std::find(phases.begin(), phases.end(), phase) != phases.end();
  }

  // A new TV and model state for each case of a table; the TV launches the
  // mirroring application unless `launch` says otherwise.
  void fresh(std::vector<Json::Value> launch = {FakeCastReceiver::runningStatus(kMirroringApp, "t-1", "s-1")}) {
    // The stop runs while the old model and the old TV both still exist. The model goes next, and
    // one virtual second passes before the TV is replaced, so timers due in that second run
    // against the old one. On a first call without a model the stop is skipped.
    if (model && model->holdsSession()) stop();
    model.reset();
    queue.advance(1s);
    fake = std::make_unique<FakeCastReceiver>(receiverOptions());
    fake->onLaunch(kMirroringApp, std::move(launch));
    telemetry->sent.clear();
    // A script or option left by one case would shape the answers of the next. The simulator, the
    // log, the stored preferences and forceUltraHD are not reset here, so a case that depends on
    // them sets them itself. The caller also has to call create(), as no model exists after this
    // method.
    answerOptions = {};
    answerScript.clear();
    offers = 0;
    phases.clear();
  }

  // What a session leaves behind once it is over: nothing.
  void expectReleased() {
    // Checks only what a session holds, not whether the model is busy. It therefore also fits a
    // model that has let its session go and is waiting to reconnect.
    EXPECT_FALSE(model->holdsSession());
    EXPECT_EQ(model->liveCapture(), nullptr);
    EXPECT_EQ(model->liveSender(), nullptr) << "the sender outlived its session";
    EXPECT_TRUE(captureService->running().empty());
    EXPECT_TRUE(power->heldActivities().empty());
    EXPECT_FALSE(model->streaming());
    EXPECT_EQ(model->stats(), "");
    EXPECT_EQ(model->transportStats(), "");
  }

  // The session ended for good: resting texts, and nothing tries again.
  void expectEndedForGood() {
    // The resting state is checked first, then 60 s of virtual time pass, far beyond the 2 s retry
    // delay that a failed capture announces. The connection count is compared with its own earlier
    // value because the sessions before the end have already raised it. The error is left to the
    // caller, since a failed start keeps its message.
    EXPECT_FALSE(model->busy());
    EXPECT_FALSE(model->reconnecting());
    EXPECT_FALSE(model->reconnection().request);
    EXPECT_EQ(model->phase(), "Prêt à diffuser");
    EXPECT_EQ(model->detail(), "Choisis ce que tu veux partager et ta Chromecast.");
    expectReleased();
    const int connections = fake->connections();
    queue.advance(60s);
    EXPECT_EQ(fake->connections(), connections) << "a session came back after its end";
    EXPECT_TRUE(captureService->running().empty());
  }

  // Receiver-namespace and connection-namespace types in the order the TV got them.
  std::vector<std::string> receivedTypes() const {
    std::vector<std::string> types;
    for (const auto& message : fake->received()) {
      // Messages without text and those of other namespaces, such as the WebRTC ones, are left
      // out, so a test can compare the rest as one exact list.
      if (!message.text || (message.nameSpace != FakeCastReceiver::kReceiver &&
                            message.nameSpace != FakeCastReceiver::kConnection)) {
        continue;
      }
      Json::Value body;
      Json::Reader().parse(*message.text, body);
      // Only connection messages carry their destination. It tells the two closes of a session
      // apart: "CLOSE to t-1" is for the application and "CLOSE to receiver-0" for the TV itself.
      types.push_back(body["type"].asString() + (message.nameSpace == FakeCastReceiver::kConnection
                                                     ? " to " + message.destination
                                                     : ""));
    }
    return types;
  }
  // The sound codecs of every OFFER the TV got, in order.
  std::vector<std::string> offeredSound() const {
    // Adds one entry for each audio stream of each OFFER. A session that offered Opus and its
    // successor that offered AAC give {"opus", "aac"}, so the list shows both how many switches
    // took place and their direction.
    std::vector<std::string> codecs;
    for (const auto& offer : fake->bodies(FakeCastReceiver::kWebrtc)) {
      for (const auto& stream : offer["offer"]["supportedStreams"]) {
        if (stream["type"] == "audio_source") codecs.push_back(stream["codecName"].asString());
      }
    }
    return codecs;
  }

  // A few milliseconds of sound for the capture, stamped with the queue's clock.
  void deliverSound() {
    // 480 samples at 48000 Hz last 10 ms, the same step by which soundRound() moves the clock, so
    // each block lasts as long as the step to the next.
    std::vector<float> tone(480, 0.25f);
    std::vector<std::uint8_t> bytes(tone.size() * sizeof(float));
    std::memcpy(bytes.data(), tone.data(), bytes.size());
    platform::CaptureSample sample;
    sample.valid = true;
    // The time comes from the virtual clock in nanoseconds. Real time would drift away from the
    // timers of the model, which run on that same queue.
    sample.presentationTime = base::MediaTime::make(
        std::chrono::duration_cast<std::chrono::nanoseconds>(queue.now().time_since_epoch()).count(),
        base::MediaTime::kNanoseconds);
    sample.audioFormat = audio::AudioFormat::standard(48000, 2);
    // The same 480 floats (1920 bytes) serve as both channels of the stereo format. The count
    // beside them is in samples per channel, not bytes.
    sample.pcm = {{bytes, bytes}, 480};
    captureService->deliverSound(sample);
  }
  // Pictures and sound every 10 ms of virtual time until `done`.
  ::testing::AssertionResult runWithSound(const std::function<bool()>& done,
                                          std::source_location where = std::source_location::current()) {
    // The default argument is evaluated at the call, so `where` is the line of the test that waits
    // and not this one.
    return waitForEvent(eventAwaitedAt(where), done, [&] { soundRound(done); });
  }
  // Picture and sound are handed over and the capture catches up before the clock moves, so they
  // are handled at the time they were stamped with. A condition that is never true makes this a
  // plain round of 10 ms, which a test can repeat to let a fixed time pass.
  void soundRound(const std::function<bool()>& done) {
    captureService->deliverFrames();
    deliverSound();
    letCaptureCatchUp();
    queue.advance(10ms);
    queue.runUntil(done, 10ms);
  }

  // Filled by the observer of watchPhases() and emptied by fresh().
  std::vector<std::string> phases;
  // The stop that an observer spawns while a restart is announced. It is a member so that the
  // handle outlives the callback; it stays empty until then, so a test checks that it is set
  // before asking whether it is done.
  base::Handle<> stoppedOnRestart;
};

// Each refusal has to cost exactly one session: the phase announces the change, a second OFFER
// goes out in the accepted form, and no error or reconnection is shown. Two starts and one end in
// the telemetry prove that the second session is still running when the checks are made.
TEST_F(SessionStartFailureTest, TheTVsRefusalsRestartAtOnceInAFormItTakes) {
  enum class Refusal { ultraHD, soundNotSelected, soundNeverAcknowledged };
  struct Case {
    const char* name;
    Refusal refusal;
    std::string phase;
    std::string logLine;
  };
  const std::vector<Case> cases = {
      {"4K refused", Refusal::ultraHD, "Cette TV refuse la 4K : passage en 1080p…",
       "Orvanta: 4K refusée par la TV (La TV a refusé la diffusion HEVC (3840 × 2160 à 30 i/s). Essayez le "
       "réglage 720p.), passage en 1080p"},
      {"no sound in the ANSWER", Refusal::soundNotSelected, "Cette TV refuse le son Opus : passage en AAC…",
       "Orvanta: la TV ne prend pas ou ne lit pas le son opus, passage en aac"},
      {"sound never acknowledged", Refusal::soundNeverAcknowledged, "Cette TV refuse le son Opus : passage en AAC…",
       "Orvanta: la TV ne prend pas ou ne lit pas le son opus, passage en aac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    log.clear();
    audioConverters = std::make_shared<encoder::SimAudioConverterFactory>();
    // Set before create(), because the flag is handed to the model when it is built.
    forceUltraHD = c.refusal == Refusal::ultraHD;
    if (c.refusal == Refusal::ultraHD) answerOptions.refuseAbove1080p = true;
    if (c.refusal == Refusal::soundNotSelected) {
      CastReceiverSimulator::AnswerOptions withoutSound;
      withoutSound.selectAudio = false;
      // A script of one answer covers the first OFFER only. The AAC session that follows gets the
      // default answer, which takes the sound.
      answerScript = {withoutSound};
    }
    create();
    const std::string tv = model->discovery().devices().front().id;
    // What the earlier cases left in the settings of this TV.
    model->preferences().setAudioCodec(AudioCodec::opus, tv);
    model->setQuality(*VideoQuality::fromRawValue(c.refusal == Refusal::ultraHD ? "uhd2160" : "hd720"));
    // Stream 1 is the sound. Here the ANSWER accepts it, so the refusal only shows once sound has
    // been sent and no acknowledgement comes back.
    if (c.refusal == Refusal::soundNeverAcknowledged) simulator.setAcknowledging(1, false);
    watchPhases();

    startSelected();
    // Waits on the history and not on the current phase, as the restart may already have replaced
    // the text by the time the condition is checked.
    ASSERT_TRUE(runWithSound([&] { return sawPhase(c.phase); })) << model->phase();
    // The sound of the next session is acknowledged again.
    simulator.setAcknowledging(1, true);
    // Streaming alone could still describe the first session. The second OFFER shows that the new
    // session is the one that streams.
    ASSERT_TRUE(runWithSound([&] { return model->streaming() && fake->bodies(FakeCastReceiver::kWebrtc).size() == 2; }))
        << model->phase() << " / " << model->error().value_or("");
    EXPECT_FALSE(model->error());
    EXPECT_FALSE(model->reconnecting());
    EXPECT_TRUE(log.contains(c.logLine)) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(telemetry->of("Cast.started").size(), 2u);

    if (c.refusal == Refusal::ultraHD) {
      // The fallback changes the model's own quality setting, so later starts use 1080p too. The
      // sound stays Opus in both offers, because a refused picture says nothing about the codec of
      // the sound.
      EXPECT_EQ(model->quality().rawValue, "fullHD1080");
      EXPECT_EQ(model->castSummary()->negotiatedFrameRate, 60);
      EXPECT_EQ(telemetry->of("Cast.started").back().payload["quality"], "1080p");
      EXPECT_EQ(captureService->record(captureService->running().front()).configuration.width, 1920);
      EXPECT_EQ(offeredSound(), (std::vector<std::string>{"opus", "opus"}));
    } else {
      EXPECT_EQ(offeredSound(), (std::vector<std::string>{"opus", "aac"}));
      // The codec is remembered under the id of this TV, so the next cast to it begins with AAC.
      EXPECT_EQ(model->preferences().audioCodec(tv), AudioCodec::aac);
      // The AAC sound reaches the TV.
      const std::size_t before = simulator.frames(1).size();
      // Frames are counted from `before`, since the same simulator also received the sound of
      // earlier sessions. More than three new ones means a flow of AAC and not a single late
      // frame.
      ASSERT_TRUE(runWithSound([&] { return simulator.frames(1).size() > before + 3; }));
    }
    // The refusal ended the first session without a message of its own.
    auto ended = telemetry->of("Cast.ended");
    // Read before stop(), which ends the second session and would add its own event.
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended.front().payload["endReason"], "stop");
    stop();
    expectEndedForGood();
  }
}

// Follows the sound codec when both forms are refused. The switch is allowed once; after that the
// session must keep its pictures and give up the sound, instead of going back and forth between
// Opus and AAC.
TEST_F(SessionStartFailureTest, TheSoundCodecSwitchesOnceThenThePictureGoesOnWithoutSound) {
  audioConverters = std::make_shared<encoder::SimAudioConverterFactory>();
  CastReceiverSimulator::AnswerOptions withoutSound;
  withoutSound.selectAudio = false;
  // Set as the standing options and not as a script, so the answer to the AAC offer leaves out the
  // sound as well.
  answerOptions = withoutSound;
  create();
  const std::string tv = model->discovery().devices().front().id;
  watchPhases();
  startSelected();
  ASSERT_TRUE(runWithSound([&] { return sawPhase("Cette TV refuse le son Opus : passage en AAC…"); }));
  ASSERT_TRUE(runWithSound([&] { return model->streaming() && fake->bodies(FakeCastReceiver::kWebrtc).size() == 2; }));
  // The AAC session is refused too: no switch back, the picture goes on.
  ASSERT_TRUE(runWithSound([&] { return log.contains("Orvanta: la TV ne lit pas le son aac : il reste sur l’ordinateur"); }));
  EXPECT_TRUE(model->audioDeclined());
  // 300 rounds of 10 ms give 3 s. The condition never holds, so no round is cut short, and a late
  // restart would have time to show.
  for (int i = 0; i < 300; ++i) soundRound([] { return false; });  // 3 s of pictures and sound
  EXPECT_TRUE(model->streaming());
  EXPECT_FALSE(model->error());
  EXPECT_EQ(offeredSound(), (std::vector<std::string>{"opus", "aac"}));
  // AAC stays stored although it was declined too: giving up the sound does not undo the switch.
  EXPECT_EQ(model->preferences().audioCodec(tv), AudioCodec::aac);
  // Looks through the whole history, so even a brief switch back would be found.
  EXPECT_FALSE(sawPhase("Cette TV refuse le son AAC : passage en Opus…"));
  EXPECT_EQ(telemetry->of("Cast.started").size(), 2u);
}

// Whatever fails, the outcome has the same shape: one message, one ended event with the matching
// reason, nothing left running and no retry. Each fault is put in place at a different point: the
// launch replies before fresh(), the authentication after it, the capture after create().
TEST_F(SessionStartFailureTest, AFailingStartShowsOneFrenchMessageAndReleasesEverything) {
  enum class Fault { launchRefused, launchDeclinedOnTheTV, forgedAuthentication, captureStartFails };
  struct Case {
    const char* name;
    Fault fault;
    std::string error;
    std::string endReason;
  };
  const std::vector<Case> cases = {
      // "not_allowed" holds "allow".
      {"launch refused", Fault::launchRefused, "La Chromecast n’autorise pas la recopie depuis cet ordinateur.",
       "permission"},
      {"declined on the TV", Fault::launchDeclinedOnTheTV, "La diffusion a été refusée sur la TV", "other"},
      {"forged authentication", Fault::forgedAuthentication, "Impossible de vérifier l’identité de cette Chromecast",
       "other"},
      {"capture start fails", Fault::captureStartFails, "L’accès à l’écran a été refusé.", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Json::Value> launch = {FakeCastReceiver::runningStatus(kMirroringApp, "t-1", "s-1")};
    if (c.fault == Fault::launchRefused) launch = {FakeCastReceiver::launchError("NOT_ALLOWED")};
    if (c.fault == Fault::launchDeclinedOnTheTV) {
      // Two replies in turn: the TV first reports that it is waiting for its user, then that the
      // user said no. The start has to survive the first and fail on the second.
      launch = {FakeCastReceiver::launchStatus("USER_PENDING_AUTHORIZATION"),
                FakeCastReceiver::launchError(std::nullopt, "USER_NOT_ALLOWED")};
    }
    fresh(launch);
    if (c.fault == Fault::launchRefused) {
      // The other mirroring application is refused too.
      fake->onLaunch("0F5096E8", {FakeCastReceiver::launchError("NOT_ALLOWED")});
    }
    if (c.fault == Fault::forgedAuthentication) {
      // A reply from the TV's own certificate, signed by a key it does not hold.
      auto options = receiverOptions();
      options.authReply = [this](const Bytes& challenge) -> std::optional<Bytes> {
        auto read = parseChallenge(challenge);
        if (!read) return std::nullopt;
        AuthReplyFields fields;
        fields.deviceCertificate = tv.device.der();
        fields.intermediates = {tv.intermediate.der()};
        fields.nonce = read->nonce;
        fields.hashAlgorithm = 1;
        // The certificates, the nonce and the TLS certificate under the signature are all the
        // expected ones. Only the signing key does not belong to the device certificate, so the
        // signature check alone can refuse this TV.
        fields.signature = signAuthPayload(TestKey::rsa(9), true, read->nonce, tv.tls.der());
        return authReply(fields);
      };
      fake = std::make_unique<FakeCastReceiver>(options);
      fake->onLaunch(kMirroringApp, {FakeCastReceiver::runningStatus(kMirroringApp, "t-1", "s-1")});
    }
    create();
    if (c.fault == Fault::captureStartFails) {
      // Armed between create() and the start, so that the failure meets the capture of this cast.
      captureService->failNext(Call::start, CaptureError::of(platform::kCaptureUserDeclined));
    }
    startSelected();
    // The error may be shown before the teardown is over. Waiting for settled() as well keeps the
    // checks below from looking at a session that is half released.
    ASSERT_TRUE(runWithFrames([&] { return model->error() && settled(); })) << model->phase();
    EXPECT_EQ(model->error(), c.error);
    EXPECT_EQ(model->endReason(), c.endReason);
    auto ended = telemetry->of("Cast.ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended.front().payload["endReason"], c.endReason);
    // A start that failed never showed a picture, and -1 marks that. A 0 would read as a picture
    // shown at once.
    EXPECT_EQ(ended.front().payload["secondsToFirstImage"], -1);
    if (c.fault == Fault::forgedAuthentication) {
      EXPECT_TRUE(fake->bodies(FakeCastReceiver::kReceiver).empty()) << "nothing is launched on an unproven TV";
    }
    if (c.fault == Fault::captureStartFails) {
      // The receiver application was running: it is stopped.
      EXPECT_TRUE(tvReadStop());
    }
    // A declined sharing dialog refuses this cast only: the next start may
    // ask again. No failure touches the permission.
    EXPECT_TRUE(model->permitted());
    EXPECT_EQ(model->startUnavailableReason(), std::nullopt);
    EXPECT_TRUE(fake->waitForDisconnect());
    expectEndedForGood();
    // Checked once more after the 60 s of expectEndedForGood(), so neither the teardown nor the
    // passing of time may clear the message.
    EXPECT_EQ(model->error(), c.error) << "the message stays until the next start";
  }
}

// The TV the user chose is the device that authenticated there first: a
// genuine device with another key under the same TV is refused, by name,
// until the user forgets the TV's identity.
TEST_F(SessionStartFailureTest, AnotherDeviceUnderAKnownTVIsRefusedUntilItsIdentityIsForgotten) {
  // Issued by the same intermediate as the certificate of the TV, with a key of its own. The chain
  // is therefore valid, and only the comparison with the remembered key can tell the two devices
  // apart.
  TestCertificate other = TestCertificate::issue({.commonName = "Another Cast Device",
                                                  .notBefore = utcSeconds(2016, 1, 1),
                                                  .notAfter = utcSeconds(2049, 12, 31),
                                                  .serial = 5,
                                                  .keyUsage = KU_DIGITAL_SIGNATURE},
                                                 TestKey::rsa(4), &tv.intermediate);
  // Puts the other device in the place of the TV. It signs with the key of its own certificate, so
  // its authentication succeeds, unlike the forged reply of the test above.
  auto otherDevice = [&] {
    auto options = receiverOptions();
    options.authReply = [&](const Bytes& challenge) -> std::optional<Bytes> {
      auto read = parseChallenge(challenge);
      if (!read) return std::nullopt;
      AuthReplyFields fields;
      fields.deviceCertificate = other.der();
      fields.intermediates = {tv.intermediate.der()};
      fields.nonce = read->nonce;
      fields.hashAlgorithm = 1;
      fields.signature = signAuthPayload(other.key(), true, read->nonce, tv.tls.der());
      return authReply(fields);
    };
    fake = std::make_unique<FakeCastReceiver>(options);
    // The device is ready to launch the application. An empty list of receiver messages then means
    // that the model held back, not that the device could not answer.
    fake->onLaunch(kMirroringApp, {FakeCastReceiver::runningStatus(kMirroringApp, "t-1", "s-1")});
  };
  const std::string changed =
      "L’identité de «\u00a0Salon\u00a0» a changé : ce n’est peut-être plus ta TV. Si tu l’as remplacée ou "
      "réinitialisée, choisis Diffusion → Oublier l’identité de la TV choisie, puis réessaie.";

  // The first success is remembered.
  fresh();
  create();
  EXPECT_EQ(model->preferences().deviceIdentity("Salon"), std::nullopt);
  startSelected();
  ASSERT_TRUE(runWithFrames([&] { return model->streaming(); }));
  // What is stored is derived from the device certificate and filed under the name of the TV. It
  // is written by the first successful cast; before that there is none.
  EXPECT_EQ(model->preferences().deviceIdentity("Salon"), CastAuth::deviceKeyOf(tv.device.der()));
  EXPECT_EQ(model->preferences().knownDeviceNames(), (std::map<std::string, std::string>{{"Salon", "Salon"}}));
  stop();

  // Another genuine device answers as "Salon": nothing is launched on it.
  fresh();
  // fresh() drops the model but not the stored preferences, so the identity learnt above still
  // applies to the model created next.
  otherDevice();
  create();
  startSelected();
  ASSERT_TRUE(runWithFrames([&] { return model->error() && settled(); })) << model->phase();
  EXPECT_EQ(model->error(), changed);
  EXPECT_TRUE(fake->bodies(FakeCastReceiver::kReceiver).empty()) << "nothing is launched on another device";
  EXPECT_TRUE(fake->waitForDisconnect());
  expectEndedForGood();
  // The refused device must not replace the remembered key, or a second attempt would accept it.
  EXPECT_EQ(model->preferences().deviceIdentity("Salon"), CastAuth::deviceKeyOf(tv.device.der()));

  // Forgotten: the new device is taken as the TV from now on.
  model->preferences().forgetDeviceIdentity("Salon");
  // The same model and the same other device are used again, without fresh() or create().
  // Forgetting the identity is all that changed, so it takes effect without a restart.
  startSelected();
  ASSERT_TRUE(runWithFrames([&] { return model->streaming(); }));
  EXPECT_EQ(model->preferences().deviceIdentity("Salon"), CastAuth::deviceKeyOf(other.der()));
  stop();
}

// Someone announces their own genuine device under another instance name
// with the name of the TV cast to, and says goodbye for that TV: no start
// reaches their device, neither now nor after a restart.
TEST_F(SessionStartFailureTest, ADeviceShowingTheNameOfTheTVCastToGetsNoStart) {
  fresh();
  create();
  startSelected();
  ASSERT_TRUE(runWithFrames([&] { return model->streaming(); }));
  stop();

  // A full receiver with its own port, ready to launch. Its connection count can stay at 0 only if
  // the model never turns to it.
  FakeCastReceiver other(receiverOptions());
  other.onLaunch(kMirroringApp, {FakeCastReceiver::runningStatus(kMirroringApp, "t-1", "s-1")});
  auto pose = [&] {
    // Looked up on each call, because the restart case builds a new model that starts its own
    // discovery.
    auto* browser = network.browser("_googlecast._tcp.");
    browser->announce("Chromecast-autre")
        ->completeResolution({dnssd::socketAddress("127.0.0.1")}, other.port(),
                             dnssd::txtRecordFromEntries({"fn=Salon", "md=Chromecast", "ca=4101"}));
    // The goodbye comes after the announcement, so the device with the same name is already known
    // when the real TV goes. That is the moment at which a choice kept by name alone would pass
    // over to it.
    browser->withdraw(std::make_shared<dnssd::SimService>("Salon"));
    queue.runUntilIdle();
    ASSERT_EQ(model->discovery().devices().size(), 1u);
  };
  const std::string away =
      "La TV «\u00a0Salon\u00a0» n’est plus disponible sur le réseau. Allume-la ou choisis une autre TV.";
  struct Case {
    const char* name;
    std::function<void()> restart;
    std::string reason;
  };
  // The reasons differ because the first model saw the chosen TV and can name it as gone, while
  // the restarted one has never seen it and can only ask for a choice.
  const Case cases[] = {
      {"the same run", [] {}, away},
      {"after a restart",
       [&] {
         // Built by hand because create() leaves the TV already found. This model shares the
         // stored defaults with the old one but starts with nothing discovered, as after a real
         // restart.
         CastModelServices services{queue, defaults, network.factory(), network.factory(), *listing, access, info,
                                    forceUltraHD, {}, options, 4242};
         services.session = sessionServices();
         model = std::make_unique<CastModel>(std::move(services));
         model->discovery().start();
         model->refreshSources();
         ASSERT_TRUE(queue.runUntil([&] { return !model->loading(); }));
       },
       "Choisis une TV disponible sur le réseau."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.restart();
    pose();
    EXPECT_EQ(model->startUnavailableReason(), c.reason);
    // Repeated, so that a refused start cannot open the way for the next one.
    for (int attempt = 0; attempt < 3; ++attempt) startSelected();
    queue.runUntilIdle();
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(other.connections(), 0);
  }
  EXPECT_EQ(model->preferences().deviceIdentity("Chromecast-autre"), std::nullopt);
}

// A capture that ends with this error code counts as an interruption: the session is released, a
// retry is scheduled, and the model stays busy. A stop at that point has no session to end and
// must cancel the retry.
TEST_F(SessionStartFailureTest, ACaptureStoppedWithARetryCodeWaitsToResumeUntilTheStop) {
  create();
  startSelected();
  ASSERT_TRUE(runWithFrames([&] { return model->streaming(); }));
  captureService->stopByItself(captureService->running().front(), CaptureError::of(platform::kCaptureInternal));
  // No pictures are delivered here, as the capture has ended. The wait finishes once the teardown
  // is over and the retry is pending but has not yet run.
  ASSERT_TRUE(queue.runUntil([&] { return model->reconnecting() && settled(); }));
  EXPECT_EQ(model->error(), "Capture interrompue : La capture de l’écran a échoué.");
  EXPECT_EQ(model->endReason(), "capture");
  EXPECT_TRUE(model->busy());
  EXPECT_EQ(model->phase(), "Reconnexion à Salon…");
  EXPECT_EQ(model->detail(), "Nouvelle tentative dans 2 s. Arrêter annule la reprise.");
  // Passes although the model is busy: while it waits, it holds neither capture, sender nor power
  // activity.
  expectReleased();
  EXPECT_TRUE(tvReadStop()) << "the capture failed, not the channel: the receiver application is stopped";

  stop();
  EXPECT_FALSE(model->error());
  expectEndedForGood();
  // The event belongs to the interrupted session. Stopping the wait adds no second one.
  EXPECT_EQ(telemetry->of("Cast.ended").size(), 1u);
}

TEST_F(SessionStartFailureTest, TheTVSeesStopThenBothClosesAndNothingMoreOfTheSession) {
  create();
  startSelected();
  ASSERT_TRUE(runWithFrames([&] { return model->streaming(); }));
  // Makes sure that pictures really reached the TV. Without this, an unchanged datagram count at
  // the end would prove little.
  ASSERT_TRUE(simulator.waitForFrames(0, 1));
  stop();
  // The list of messages is read only after the TV has seen the connection close, so nothing can
  // be added to it later.
  ASSERT_TRUE(fake->waitForDisconnect());
  // The model sets no TV volume yet, so none is put back.
  const std::vector<std::string> types = receivedTypes();
  auto stopAt = std::find(types.begin(), types.end(), "STOP");
  ASSERT_NE(stopAt, types.end()) << ::testing::PrintToString(types);
  // Compares all that follows the first STOP, so an extra, missing or misplaced message fails. The
  // application is closed before the TV's own connection.
  EXPECT_EQ(std::vector<std::string>(stopAt, types.end()),
            (std::vector<std::string>{"STOP", "CLOSE to t-1", "CLOSE to receiver-0"}));
  EXPECT_EQ(std::count(types.begin(), types.end(), "SET_VOLUME"), 0);

  // The sender's thread has ended: more pictures and time send nothing.
  simulator.runDue();
  // runDue() comes before each reading, so datagrams still waiting from before the stop are
  // counted in the first and not mistaken for new ones in the second.
  const std::size_t datagrams = simulator.datagramsReceived();
  // Ten rounds of 100 ms make one second in which a sender still alive would have pictures to
  // send.
  for (int i = 0; i < 10; ++i) {
    captureService->deliverFrames();
    queue.advance(100ms);
  }
  simulator.runDue();
  EXPECT_EQ(simulator.datagramsReceived(), datagrams);
  expectEndedForGood();
}

// Stops the cast at five moments. Where a session had begun there must be exactly one ended event,
// even for two stops, and none when the model was idle.
TEST_F(SessionStartFailureTest, StopIdleWhileStartingTwiceAndRightAfterARestart) {
  enum class Moment { idle, connecting, launched, twice, afterRestart };
  struct Case {
    const char* name;
    Moment moment;
    std::size_t endedEvents;
  };
  const std::vector<Case> cases = {
      {"idle", Moment::idle, 0},
      {"while connecting", Moment::connecting, 1},
      {"once the TV launched", Moment::launched, 1},
      {"twice at once", Moment::twice, 1},
      {"right after a restart in 1080p", Moment::afterRestart, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    forceUltraHD = c.moment == Moment::afterRestart;
    // Only the restart case needs a TV that refuses 4K. The flag is false for the others, which
    // leaves their answers as fresh() set them.
    answerOptions.refuseAbove1080p = forceUltraHD;
    create();
    watchPhases();
    // Read before the stop. The idle case expects it to grow by exactly one, so a stop counts as a
    // new generation even with no session to end.
    const std::int64_t generation = model->generation();
    if (c.moment == Moment::afterRestart) model->setQuality(*VideoQuality::fromRawValue("uhd2160"));

    if (c.moment == Moment::connecting) {
      startSelected();
      ASSERT_TRUE(queue.runUntil([&] { return model->phase() == "Connexion à Salon"; }));
    } else if (c.moment == Moment::launched || c.moment == Moment::twice) {
      startSelected();
      // The OFFER goes out only after the TV has launched the application, so its arrival marks
      // that moment without waiting for a stream.
      ASSERT_TRUE(queue.runUntil([&] { return fake->bodies(FakeCastReceiver::kWebrtc).size() == 1; }));
    } else if (c.moment == Moment::afterRestart) {
      // The user stops as the restart is announced, before it ran a step.
      model->observe([&](CastModel::Property property) {
        if (property == CastModel::Property::phase && model->phase() == "Cette TV refuse la 4K : passage en 1080p…") {
          // The stop is spawned and not awaited, because this runs inside the announcement of the
          // phase. The queue carries it out afterwards, in competition with the restart.
          stoppedOnRestart = base::spawn(queue, model->stop());
        }
      });
      startSelected();
      ASSERT_TRUE(runWithFrames([&] { return stoppedOnRestart && stoppedOnRestart.done(); }));
      // One connection and one start: the restart was called off before it reached the TV.
      EXPECT_EQ(fake->connections(), 1);
      EXPECT_EQ(telemetry->of("Cast.started").size(), 1u);
    }

    if (c.moment == Moment::twice) {
      auto first = base::spawn(queue, model->stop());
      // Both stops are spawned before the queue runs again, so the second arrives while the first
      // is unfinished. Both must complete, yet the TV gets a single STOP.
      auto second = base::spawn(queue, model->stop());
      ASSERT_TRUE(queue.runUntil([&] { return first.done() && second.done(); }));
      EXPECT_TRUE(tvReadStop());
      EXPECT_EQ(received("STOP"), 1u);
    } else if (c.moment != Moment::afterRestart) {
      stop();
    }
    EXPECT_FALSE(model->error());
    EXPECT_EQ(telemetry->of("Cast.ended").size(), c.endedEvents);
    if (c.moment == Moment::idle) {
      EXPECT_EQ(fake->connections(), 0);
      EXPECT_EQ(model->generation(), generation + 1);
    }
    expectEndedForGood();
    if (c.moment == Moment::afterRestart) {
      // The stop cancels the restart but not the lower quality, so the next start does not ask for
      // 4K again.
      EXPECT_EQ(model->quality().rawValue, "fullHD1080");
    }
  }
}

}  // namespace
}  // namespace pelorin::testing
