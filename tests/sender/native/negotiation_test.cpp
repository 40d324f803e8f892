/*
 * Checks the sender's half of a Cast negotiation with plain values, so no socket or TV is
 * involved. A StreamFormat goes through BuildOffer to become an OFFER, and an Answer goes through
 * DecideAnswer, which either refuses or returns the receiver SSRCs, frame rate, bit rate and event
 * mask to stream with. Hand-built answers from Selecting and WithConstraints pin each rule at its
 * boundary values, and the last test feeds damaged JSON through the parser into the same decision.
 * The send budgets and the French failure texts shown for a refusal are pinned as tables too.
 */
#include "sender/native/negotiation.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <random>
#include <set>

#include "sender/native/streaming/stream_ids.h"

namespace pelo {
namespace {

using streaming::cast::Answer;
using streaming::cast::AudioCodec;
using streaming::cast::Constraints;
using streaming::cast::DisplayDescription;
using streaming::cast::Dimensions;
using streaming::cast::VideoCodec;

// Bit rate is in bits per second. Audio is on and the playout delay is 200 ms unless a test
// changes the returned copy, so an answer that selects index 1 gets an audio stream by default.
StreamFormat Format(int width, int height, int frame_rate, int bit_rate, bool hevc = false) {
  StreamFormat format;
  format.width = width;
  format.height = height;
  format.frame_rate = frame_rate;
  format.max_bit_rate = bit_rate;
  format.playout_delay_ms = 200;
  format.audio = true;
  format.video_codec = hevc ? VideoCodec::kHevc : VideoCodec::kH264;
  format.audio_codec = AudioCodec::kOpus;
  return format;
}

// The optional string overrides the computed burst rate when it is a whole number from 24 to 200,
// counted in units of 1,048,576 bit/s: "24" gives 24 × 1,048,576 = 25,165,824. Values outside that
// range, trailing letters, a leading plus sign and an empty string all count as unset rather than
// as errors.
TEST(NegotiationTest, BurstBitRate) {
  struct Case {
    std::optional<std::string> variable;
    int width, height, bit_rate;
    std::int64_t burst;
  };
  // Without a usable override, 1080p gets the fixed 25,165,824, although twice its 20,000,000
  // would be more. Larger pictures get twice their bit rate within limits: 2 × 8,000,000 is raised
  // to 25,165,824, 2 × 12,582,912 meets that floor exactly, and 2 × 2,000,000,000 is cut to
  // 1,073,741,824. That last product does not fit in 32 bits, which is why the expected value is
  // 64-bit.
  const Case cases[] = {
      {"24", 1920, 1080, 20'000'000, 25'165'824},
      {"200", 1920, 1080, 20'000'000, 209'715'200},
      {"23", 2560, 1440, 20'000'000, 40'000'000},
      {"201", 2560, 1440, 20'000'000, 40'000'000},
      {"50x", 2560, 1440, 20'000'000, 40'000'000},
      {"+50", 2560, 1440, 20'000'000, 40'000'000},
      {"", 2560, 1440, 20'000'000, 40'000'000},
      {std::nullopt, 1920, 1080, 20'000'000, 25'165'824},
      {std::nullopt, 2560, 1440, 20'000'000, 40'000'000},
      {std::nullopt, 3840, 2160, 8'000'000, 25'165'824},
      {std::nullopt, 3840, 2160, 12'582'912, 25'165'824},
      {std::nullopt, 7680, 4320, 2'000'000'000, 1'073'741'824},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BurstBitRate(c.variable, Format(c.width, c.height, 30, c.bit_rate)), c.burst)
        << c.variable.value_or("(unset)") << " " << c.width << "x" << c.height;
  }
}

// All values are milliseconds. Extra delay adds to the target, so 100 + 100 gives the same window
// as 200 alone. The window stops growing at 100, as the targets 200 and 300 show, while a lead
// shrinks it: target 200 with lead 150 leaves 70.
TEST(NegotiationTest, InFlightWindowsAndAudioBudget) {
  struct Case {
    int target, extra, lead, window;
  };
  for (const Case& c : {Case{200, 0, 0, 100}, Case{100, 0, 0, 70}, Case{80, 0, 0, 60},
                        Case{40, 0, 0, 20}, Case{200, 0, 150, 70}, Case{100, 100, 0, 100},
                        Case{300, 0, 0, 100}, Case{0, 0, 0, 0}}) {
    EXPECT_EQ(VideoInFlightWindow(c.target, c.extra, c.lead), c.window)
        << c.target << "+" << c.extra << " lead " << c.lead;
  }
  // Lead 50: a playout window of 120 ms becomes 90, one of 80 ms stays.
  EXPECT_EQ(LeadAdjusted(120, 50), 90);
  // Subtracting the lead stops at 90: in the line above, 120 - 50 alone would be 70. A window
  // already below 90 is kept, not raised to it.
  EXPECT_EQ(LeadAdjusted(80, 50), 80);
  EXPECT_EQ(LeadAdjusted(300, 0), 300);

  // The text replaces the default of 200 only when it is entirely a number from 100 to 2000, both
  // ends included. A unit suffix or a leading space makes the whole text unusable, so "500ms"
  // falls back to 200 instead of being read as 500.
  EXPECT_EQ(AudioInFlightBudget(200, ""), 200);
  EXPECT_EQ(AudioInFlightBudget(200, "2000"), 2000);
  EXPECT_EQ(AudioInFlightBudget(200, "100"), 100);
  EXPECT_EQ(AudioInFlightBudget(200, "2001"), 200);
  EXPECT_EQ(AudioInFlightBudget(200, "99"), 200);
  EXPECT_EQ(AudioInFlightBudget(200, "500ms"), 200);
  EXPECT_EQ(AudioInFlightBudget(200, " 500"), 200);
}

// Pins the values a receiver depends on to tell the two streams apart and time them: index 0 with
// a 90 kHz clock for video, index 1 with a 48 kHz clock for audio. DecideAnswer matches the
// receiver's sendIndexes against these same indexes, so changing them here means changing both
// sides.
TEST(NegotiationTest, OfferDescribesBothStreamsWithFreshSecrets) {
  StreamFormat format = Format(1920, 1080, 60, 20'000'000, true);
  format.adaptive_playout = true;
  const auto first = BuildOffer(format);
  const auto second = BuildOffer(format);
  // BuildOffer returns an optional, and the lines below dereference both results. The fatal ASSERT
  // ends the test before an empty one is read, and the size checks do the same for the [0]
  // accesses.
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->videoStreams.size(), 1u);
  ASSERT_EQ(first->audioStreams.size(), 1u);
  const auto& video = first->videoStreams[0];
  const auto& audio = first->audioStreams[0];
  EXPECT_EQ(video.stream.index, 0);
  EXPECT_EQ(audio.stream.index, 1);
  EXPECT_EQ(video.stream.rtpPayloadType, 96);
  EXPECT_EQ(audio.stream.rtpPayloadType, 127);
  EXPECT_EQ(video.stream.rtpTimebase, 90000);
  EXPECT_EQ(audio.stream.rtpTimebase, 48000);
  EXPECT_EQ(video.stream.channels, 1);
  EXPECT_EQ(audio.stream.channels, 2);
  EXPECT_GE(video.stream.ssrc, 50001u);
  EXPECT_LE(video.stream.ssrc, 100000u);
  EXPECT_GE(audio.stream.ssrc, 1u);
  EXPECT_LE(audio.stream.ssrc, 50000u);
  EXPECT_EQ(video.stream.targetDelay.count(), 200);
  EXPECT_EQ(audio.stream.targetDelay.count(), 200);
  EXPECT_TRUE(video.stream.receiverRtcpEventLog);
  EXPECT_TRUE(audio.stream.receiverRtcpEventLog);
  EXPECT_EQ(video.stream.rtpExtensions, std::vector<std::string>{"adaptive_playout_delay"});
  EXPECT_EQ(audio.stream.rtpExtensions, std::vector<std::string>{"adaptive_playout_delay"});
  EXPECT_EQ(video.codec, VideoCodec::kHevc);
  EXPECT_EQ(audio.codec, AudioCodec::kOpus);
  EXPECT_EQ(video.maxFrameRate, (streaming::cast::SimpleFraction{60, 1}));
  EXPECT_EQ(video.maxBitRate, 20'000'000);
  ASSERT_EQ(video.resolutions.size(), 1u);
  EXPECT_EQ(video.resolutions[0], (streaming::cast::Resolution{1920, 1080}));
  EXPECT_EQ(audio.bitRate, 128000);
  // Four separate draws per session, and new ones for the next session.
  std::set<streaming::cast::AesBlock> secrets{video.stream.aesKey, video.stream.aesIvMask,
                                              audio.stream.aesKey, audio.stream.aesIvMask,
                                              second->videoStreams[0].stream.aesKey};
  EXPECT_EQ(secrets.size(), 5u);

  // The format is reused with both options off, which shows that audio and the adaptive delay
  // extension are offered on request only. The extension list is then empty instead of holding a
  // disabled entry.
  format.audio = false;
  format.adaptive_playout = false;
  const auto video_only = BuildOffer(format);
  ASSERT_TRUE(video_only);
  EXPECT_TRUE(video_only->audioStreams.empty());
  EXPECT_TRUE(video_only->videoStreams[0].stream.rtpExtensions.empty());
  // A failing random source gives no OFFER rather than predictable keys.
  EXPECT_FALSE(BuildOffer(format, [](std::uint8_t*, std::size_t) { return false; }));
}

// The two ranges do not overlap, so a video SSRC cannot equal an audio SSRC from the same session.
// Generated values are random, hence 2000 draws; the ASSERT stops at the first one out of range
// instead of printing thousands of failures.
TEST(NegotiationTest, SsrcRangesHold) {
  for (int i = 0; i < 2000; ++i) {
    const auto video = streaming::cast::GenerateSsrc(streaming::cast::SsrcKind::kVideo);
    const auto audio = streaming::cast::GenerateSsrc(streaming::cast::SsrcKind::kAudio);
    ASSERT_TRUE(video >= 50001 && video <= 100000) << video;
    ASSERT_TRUE(audio >= 1 && audio <= 50000) << audio;
  }
}

// Two separate rules meet in this table. The report number is 6 when the refusal says a smaller
// format may work or when the stream is HEVC, and 3 otherwise; the first two rows differ in that
// flag alone. The 720p hint depends on the picture size, not on the flag: 1280 × 720 gets none,
// while 1280 × 721 does.
TEST(NegotiationTest, FormatFailureTextsAndKinds) {
  struct Case {
    int width, height, frame_rate;
    bool hevc;
    VideoFormatRefusal refusal;
    FailureReport report;
  };
  const Case cases[] = {
      {1920, 1080, 60, false, {"Le format vidéo dépasse les capacités annoncées par cette TV", true},
       {6, "Le format vidéo dépasse les capacités annoncées par cette TV (1920 × 1080 à 60 i/s). "
           "Essayez le réglage 720p."}},
      {1920, 1080, 60, false, {"Le format vidéo dépasse les capacités annoncées par cette TV", false},
       {3, "Le format vidéo dépasse les capacités annoncées par cette TV (1920 × 1080 à 60 i/s). "
           "Essayez le réglage 720p."}},
      {1280, 720, 30, false, {"Le débit accepté par cette TV est trop bas pour une image", false},
       {3, "Le débit accepté par cette TV est trop bas pour une image (1280 × 720 à 30 i/s)."}},
      {1280, 721, 30, false, {"x", false}, {3, "x (1280 × 721 à 30 i/s). Essayez le réglage 720p."}},
      {2560, 1440, 30, true, {"L'écran de cette TV est plus petit que le format vidéo", false},
       {6, "L'écran de cette TV est plus petit que le format vidéo (2560 × 1440 à 30 i/s). "
           "Essayez le réglage 720p."}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VideoFormatFailure(c.refusal, Format(c.width, c.height, c.frame_rate, 8'000'000, c.hevc)),
              c.report);
  }
  EXPECT_EQ(NotAnAnswerRefusal(Format(1280, 720, 30, 1, true)).text, "La TV a refusé la diffusion HEVC");
  EXPECT_EQ(NotAnAnswerRefusal(Format(1280, 720, 30, 1)).text, "La TV a refusé la diffusion H.264");
}

// SSRCs the sender is taken to have offered, each inside its generated range. An answer must name
// different ones for the receiver, because DecideAnswer treats an echo of these values as a stream
// that was not selected.
constexpr std::uint32_t kVideoSsrc = 60000;
constexpr std::uint32_t kAudioSsrc = 2000;

// The two lists are parallel: ssrcs[i] is the receiver's SSRC for the offered stream indexes[i].
// They may be given different lengths on purpose, to test how a mismatch is handled. Constraints
// and display stay unset.
Answer Selecting(std::vector<int> indexes, std::vector<std::uint32_t> ssrcs) {
  Answer answer;
  answer.udpPort = 5000;
  answer.sendIndexes = std::move(indexes);
  answer.ssrcs = std::move(ssrcs);
  return answer;
}

// Selects both streams with valid receiver SSRCs, one above the sender's own, so that a refusal
// can come from the limits only. No pixel value means no pixel-rate limit, and a bit rate of 0
// means the receiver states no maximum.
Answer WithConstraints(int max_width, int max_height, streaming::cast::SimpleFraction rate,
                       std::optional<double> pixels, int max_bit_rate) {
  Answer answer = Selecting({0, 1}, {kVideoSsrc + 1, kAudioSsrc + 1});
  Constraints constraints;
  constraints.video.maxDimensions = {max_width, max_height, rate};
  constraints.video.maxPixelsPerSecond = pixels;
  constraints.video.maxBitRate = max_bit_rate;
  answer.constraints = constraints;
  return answer;
}

// Video is mandatory and audio is optional. A missing or unusable video entry refuses the whole
// answer, whereas a bad audio entry just leaves the session without sound.
TEST(NegotiationTest, StreamSelection) {
  const StreamFormat format = Format(1280, 720, 30, 5'000'000);
  const std::string not_selected = "La TV n'a pas sélectionné le flux H.264";
  struct Case {
    Answer answer;
    bool audio_flag;
    std::optional<std::string> refusal;
    std::uint32_t video;
    std::optional<std::uint32_t> audio;
  };
  // Pairs are matched by index, so their order does not matter, and an index that was not offered,
  // such as 7, is skipped. Lists of unequal length are refused as a whole, even though the first
  // pair would have selected video. The 0 in the refused rows is a filler that is not compared.
  const Case cases[] = {
      {Selecting({0, 1}, {61, 62}), true, std::nullopt, 61, 62},
      {Selecting({1, 0}, {62, 61}), true, std::nullopt, 61, 62},
      {Selecting({0, 1}, {61, 62}), false, std::nullopt, 61, std::nullopt},
      {Selecting({0, 7, 0}, {61, 99, 63}), true, std::nullopt, 63, std::nullopt},  // later pair wins
      {Selecting({0, 1}, {61, kAudioSsrc}), true, std::nullopt, 61, std::nullopt},  // echoes our SSRC
      {Selecting({0, 1}, {61, 61}), true, std::nullopt, 61, std::nullopt},          // shares video's
      {Selecting({0, 1}, {61}), true, not_selected, 0, std::nullopt},
      {Selecting({}, {}), true, not_selected, 0, std::nullopt},
      {Selecting({1}, {62}), true, not_selected, 0, std::nullopt},
      {Selecting({0}, {kVideoSsrc}), true, not_selected, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    StreamFormat f = format;
    f.audio = c.audio_flag;
    const AnswerDecision decision = DecideAnswer(c.answer, f, kVideoSsrc, kAudioSsrc);
    if (c.refusal) {
      ASSERT_TRUE(decision.refusal);
      EXPECT_EQ(decision.refusal->text, *c.refusal);
      EXPECT_FALSE(decision.refusal->smaller_format_may_work);
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, which is exactly when a
    // refusal exists, so reading through the optional is valid here.
    ASSERT_FALSE(decision.refusal) << decision.refusal->text;
    EXPECT_EQ(decision.video_receiver_ssrc, c.video);
    EXPECT_EQ(decision.audio_receiver_ssrc, c.audio);
  }
  EXPECT_EQ(DecideAnswer(Selecting({0}, {kVideoSsrc}), Format(1280, 720, 30, 1, true), kVideoSsrc,
                         kAudioSsrc).refusal->text,
            "La TV n'a pas sélectionné le flux HEVC");
}

// Each listed stream index sets the bit of that number: 0 and 1 give 1 + 2 = 3, and 1 alone gives
// 2. The repeated 1 changes nothing, so bits are combined rather than added, and index 5 leaves no
// bit because no such stream was offered.
TEST(NegotiationTest, EventLogMask) {
  Answer answer = Selecting({0}, {61});
  answer.receiverRtcpEventLog = {1, 5, 0, 1};
  EXPECT_EQ(DecideAnswer(answer, Format(1280, 720, 30, 1), kVideoSsrc, kAudioSsrc).event_log_mask, 3u);
  answer.receiverRtcpEventLog = {1};
  EXPECT_EQ(DecideAnswer(answer, Format(1280, 720, 30, 1), kVideoSsrc, kAudioSsrc).event_log_mask, 2u);
}

// The limits are applied to a format step by step: size, then frame rate, then bit rate. Only 60
// frames per second can be lowered, and only to 30; other mismatches refuse. The flag in a refusal
// is true when the size or pixel rate is the obstacle, since a smaller picture would help there,
// and false for a frame rate or bit rate limit.
TEST(NegotiationTest, FormatChecks) {
  const std::string too_much = "Le format vidéo dépasse les capacités annoncées par cette TV";
  const std::string low_format = "Le débit accepté par cette TV est trop bas pour ce format";
  const std::string low_picture = "Le débit accepté par cette TV est trop bas pour une image";
  struct Case {
    const char* name;
    StreamFormat format;
    Answer answer;
    std::optional<VideoFormatRefusal> refusal;
    int frame_rate, bit_rate;
  };
  // For 1920 × 1080, 60 frames need 124,416,000 pixels per second and 30 need 62,208,000. A limit
  // of 100,000,000 therefore halves the rate, and 50,000,000 refuses even that. For bit rates,
  // 300,000 is the lowest accepted at 720p, while 4K also needs half of the wanted rate:
  // 10,000,000 of 20,000,000 passes and 9,999,999 does not.
  const Case cases[] = {
      {"60 against 30/1 becomes 30", Format(1920, 1080, 60, 20'000'000),
       WithConstraints(1920, 1080, {30, 1}, std::nullopt, 0), std::nullopt, 30, 20'000'000},
      {"60 against 25/1", Format(1920, 1080, 60, 20'000'000),
       WithConstraints(1920, 1080, {25, 1}, std::nullopt, 0), VideoFormatRefusal{too_much, false}, 0, 0},
      {"0/1 is not usable, pixel rate halves", Format(1920, 1080, 60, 20'000'000),
       WithConstraints(1920, 1080, {0, 1}, 100'000'000.0, 0), std::nullopt, 30, 20'000'000},
      {"x/0 is not usable", Format(1920, 1080, 60, 20'000'000),
       WithConstraints(1920, 1080, {60, 0}, std::nullopt, 0), std::nullopt, 60, 20'000'000},
      {"pixel rate too low even at 30", Format(1920, 1080, 60, 20'000'000),
       WithConstraints(1920, 1080, {60, 1}, 50'000'000.0, 0), VideoFormatRefusal{too_much, true}, 0, 0},
      {"pixel rate and a usable cap under 30", Format(1920, 1080, 60, 20'000'000),
       WithConstraints(1920, 1080, {24, 1}, 100'000'000.0, 0), VideoFormatRefusal{too_much, false}, 0, 0},
      {"size above maximum", Format(1920, 1080, 30, 8'000'000),
       WithConstraints(1280, 720, {60, 1}, std::nullopt, 0), VideoFormatRefusal{too_much, true}, 0, 0},
      {"height above maximum", Format(1920, 1080, 30, 8'000'000),
       WithConstraints(1920, 1079, {60, 1}, std::nullopt, 0), VideoFormatRefusal{too_much, true}, 0, 0},
      {"30 is not capped", Format(1920, 1080, 30, 8'000'000),
       WithConstraints(1920, 1080, {30, 1}, std::nullopt, 0), std::nullopt, 30, 8'000'000},
      {"max bit rate 0 keeps R", Format(1280, 720, 30, 5'000'000),
       WithConstraints(1920, 1080, {30, 1}, std::nullopt, 0), std::nullopt, 30, 5'000'000},
      {"299999", Format(1280, 720, 30, 5'000'000),
       WithConstraints(1920, 1080, {30, 1}, std::nullopt, 299'999), VideoFormatRefusal{low_picture, false}, 0, 0},
      {"300000", Format(1280, 720, 30, 5'000'000),
       WithConstraints(1920, 1080, {30, 1}, std::nullopt, 300'000), std::nullopt, 30, 300'000},
      {"above R is ignored", Format(1280, 720, 30, 5'000'000),
       WithConstraints(1920, 1080, {30, 1}, std::nullopt, 9'000'000), std::nullopt, 30, 5'000'000},
      {"4K under half", Format(3840, 2160, 30, 20'000'000),
       WithConstraints(3840, 2160, {30, 1}, std::nullopt, 9'999'999), VideoFormatRefusal{low_format, false}, 0, 0},
      {"4K at half", Format(3840, 2160, 30, 20'000'000),
       WithConstraints(3840, 2160, {30, 1}, std::nullopt, 10'000'000), std::nullopt, 30, 10'000'000},
  };
  for (const Case& c : cases) {
    const AnswerDecision decision = DecideAnswer(c.answer, c.format, kVideoSsrc, kAudioSsrc);
    EXPECT_EQ(decision.refusal, c.refusal) << c.name;
    if (!c.refusal) {
      EXPECT_EQ(decision.frame_rate, c.frame_rate) << c.name;
      EXPECT_EQ(decision.bit_rate, c.bit_rate) << c.name;
    }
  }
}

// The answer carries no constraints, so the refusal can come from the display size alone.
TEST(NegotiationTest, DisplayCheckAppliesAbove1080pWithOrWithoutConstraints) {
  const std::string smaller = "L'écran de cette TV est plus petit que le format vidéo";
  Answer answer = Selecting({0}, {61});
  answer.display = DisplayDescription{Dimensions{1920, 1080, {60, 1}}};
  EXPECT_EQ(DecideAnswer(answer, Format(3840, 2160, 30, 20'000'000), kVideoSsrc, kAudioSsrc).refusal,
            (VideoFormatRefusal{smaller, false}));
  // At 1080p the display is not checked; without dimensions neither.
  EXPECT_FALSE(DecideAnswer(answer, Format(1920, 1080, 30, 8'000'000), kVideoSsrc, kAudioSsrc).refusal);
  // A display object without dimensions says nothing about the screen, so it must not count as a
  // size of zero and refuse the format.
  answer.display = DisplayDescription{};
  EXPECT_FALSE(DecideAnswer(answer, Format(3840, 2160, 30, 20'000'000), kVideoSsrc, kAudioSsrc).refusal);
  answer.display = DisplayDescription{Dimensions{3840, 2160, {60, 1}}};
  const AnswerDecision fits = DecideAnswer(answer, Format(3840, 2160, 30, 20'000'000), kVideoSsrc, kAudioSsrc);
  EXPECT_FALSE(fits.refusal);
  EXPECT_EQ(fits.frame_rate, 30);
  EXPECT_EQ(fits.bit_rate, 20'000'000);
}

// Mutated ANSWER texts through the whole reply path: parse, then decide.
// Whatever the text, the outcome is a decision or an invalid reply, never a
// crash (run under AddressSanitizer in CI).
TEST(NegotiationTest, MutatedAnswersNeverCrash) {
  // A valid answer that uses the optional parts as well, so that edits can land in constraints,
  // display and extensions and not just in the required members.
  const std::string seed =
      R"({"type":"ANSWER","seqNum":1,"result":"ok","answer":{"udpPort":52013,"sendIndexes":[0,1],)"
      R"("ssrcs":[60001,2001],"constraints":{"audio":{"maxSampleRate":48000,"maxChannels":2},)"
      R"("video":{"maxPixelsPerSecond":124416000,"maxDimensions":{"width":1920,"height":1080,)"
      R"("frameRate":"60"},"maxBitRate":16000000}},"display":{"dimensions":{"width":1920,)"
      R"("height":1080,"frameRate":"60000/1001"}},"receiverRtcpEventLog":[0,1],)"
      R"("rtpExtensions":[["adaptive_playout_delay"],[]]}})";
  // Values chosen for the limits of number types: 1e400 exceeds a double, 18446744073709551616 is
  // one past the unsigned 64-bit maximum, and 2147483648 one past the signed 32-bit maximum. The
  // others swap in a wrong JSON type, a negative number or a fraction with a zero denominator.
  const char* replacements[] = {"-1", "1e400", "18446744073709551616", "null", "[]", "{}", "\"x\"",
                                "0", "4294967295", "2147483648", "[0,0,0]", "\"1/0\""};
  // The fixed seed makes a failing round come back on the next run of the same build.
  std::mt19937 random(7);
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  int decided = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seed;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % text.size();
      switch (random() % 4) {
        case 0: text[at] = static_cast<char>(random()); break;
        case 1: text.erase(at, 1 + random() % 8); break;
        case 2: {
          // Replace the number or token at `at` by an awkward value.
          std::size_t end = at;
          while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '"')) ++end;
          // The replaced run starts at the random position, so digits before it survive: an edit
          // at the second digit of 52013 with "0" gives 50. On any other character the run is
          // empty and the value is inserted instead.
          text.replace(at, end - at, replacements[random() % std::size(replacements)]);
          break;
        }
        default: text.insert(at, text.substr(random() % text.size(), random() % 16)); break;
      }
      // An edit can delete everything, and the next one takes a random number modulo the text
      // size, which is undefined for a size of zero.
      if (text.empty()) text.push_back('{');
    }
    Json::Value json;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &json, &errors)) continue;
    const auto message = streaming::cast::ReceiverMessage::Parse(json);
    if (!message.valid) continue;
    // A valid message may also carry an error reply, which has nothing to decide on. The SSRCs
    // passed below are one less than those in the seed, so the seed's own pair is not mistaken for
    // an echo. Its 1920 × 1080 limit refuses this 4K format, so an accepted answer needs an edit
    // that raises or removes that limit.
    if (const auto* answer = std::get_if<Answer>(&message.body)) {
      const AnswerDecision decision =
          DecideAnswer(*answer, Format(3840, 2160, 60, 40'000'000), 60001 - 1, 2001 - 1);
      if (!decision.refusal) {
        EXPECT_GT(decision.frame_rate, 0);
        EXPECT_GE(decision.bit_rate, 300'000);
      }
      ++decided;
    }
  }
  // Guards the test itself: if the edits broke nearly every text before the decision, the loop
  // would pass without having checked anything.
  EXPECT_GT(decided, 100);
}

}  // namespace
}  // namespace pelo
