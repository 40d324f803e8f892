/*
 * Checks the rules that decide whether the computer's volume keys drive the TV. `keys` takes the
 * computer's level, the TV's last report, the stored level, the setting and a time in seconds, and
 * answers with a decision: what to send, what to set locally, what to store. `receiverReported`
 * handles the other direction and answers with a local level only when the TV really changed by
 * itself. The state between calls lives in the object, and the time is passed in, so the tests run
 * without a clock or a TV.
 */
#include "capture/tv_volume_keys.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

using ReceiverVolume = TVVolumeKeys::ReceiverVolume;
using Decision = TVVolumeKeys::Decision;

// "attenuation" is the control type with which the keys take charge; the cases below show "master"
// and an empty type being turned down.
const ReceiverVolume kTV{0.5, false, "attenuation"};
constexpr std::uint32_t kSpeakers = 7;

MacVolume mac(float volume, bool muted = false, std::uint32_t device = kSpeakers, bool settable = true) {
  return MacVolume{volume, muted, device, settable};
}

// Keys in charge and aligned on the TV at 0.5, unmuted, at uptime 100 s.
TVVolumeKeys alignedKeys() {
  TVVolumeKeys keys{.deviceID = "tv-1"};
  // The first eligible call moves the computer to the TV's level, 0.3 to 0.5, and sends the TV
  // nothing. The other way round, taking charge would make the TV jump.
  Decision taking = keys.keys(mac(0.3f), kTV, std::nullopt, true, std::nullopt, 100);
  EXPECT_FALSE(taking.volumeInStream);
  EXPECT_EQ(taking.macLevel, mac(0.5f));
  EXPECT_FALSE(taking.level);
  EXPECT_FALSE(taking.muted);
  // Two optionals, one inside the other: an empty outer one leaves the store alone, an outer one
  // holding an empty inner one removes the stored level, and a value in both is written.
  EXPECT_EQ(taking.toStore, std::optional<std::optional<ReceiverVolume>>(kTV));
  return keys;
}

TEST(TVVolumeKeysTest, LocalVolumeStepsSentToTheTV) {
  struct Case {
    const char* what;
    float volume;
    std::optional<double> sent;
  };
  // The level is compared as a double against the last one, with a threshold of 0.01. 0.51f widens
  // to about 0.50999999 and 0.49f to about 0.49000001, so both fall just short and nothing is
  // sent, while 0.515625 is sent as it stands.
  const Case cases[] = {
      {"less than a hundredth above", 0.5078125f, std::nullopt},
      {"a hundredth or more above, sent unrounded", 0.515625f, 0.515625},
      {"0.51 widens to just under 0.51", 0.51f, std::nullopt},
      {"a hundredth below", 0.49f, std::nullopt},
      {"above 1 is clamped", 1.5f, 1.0},
      {"below 0 is clamped", -0.25f, 0.0},
      {"exactly 0", 0.0f, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TVVolumeKeys keys = alignedKeys();
    Decision d = keys.keys(mac(c.volume), kTV, kTV, true, std::nullopt, 101);
    EXPECT_FALSE(d.volumeInStream);
    EXPECT_EQ(d.level, c.sent);
    EXPECT_FALSE(d.muted);
    EXPECT_FALSE(d.macLevel);
    EXPECT_FALSE(d.toStore) << "the restore level is stored once, when taking charge";
    // A step too small to send leaves `current` where it was. Further small steps are thus
    // measured from the last level sent and add up until they cross the threshold.
    EXPECT_EQ(keys.current->level, c.sent.value_or(0.5));
    EXPECT_EQ(keys.recentLevels.size(), c.sent ? 1u : 0u);
  }
}

TEST(TVVolumeKeysTest, IneligibleLevelChangesKeepTheVolumeInTheStream) {
  struct Case {
    const char* what;
    MacVolume level;
    std::optional<ReceiverVolume> receiver;
    bool soundOnTV;
    std::optional<std::string> setting;
  };
  const Case cases[] = {
      {"sound off the TV", mac(0.4f), kTV, false, std::nullopt},
      {"output not settable", mac(0.4f, false, kSpeakers, false), kTV, true, std::nullopt},
      {"\"stream\" selected", mac(0.4f), kTV, true, "stream"},
      {"no TV volume known yet", mac(0.4f), std::nullopt, true, std::nullopt},
      {"another control type", mac(0.4f), ReceiverVolume{0.5, false, "master"}, true, std::nullopt},
      {"control type not reported", mac(0.4f), ReceiverVolume{0.5, false, ""}, true, std::nullopt},
  };
  const ReceiverVolume stored{0.8, true, "attenuation"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Idle keys without a stored level: nothing to do.
    TVVolumeKeys idle{.deviceID = "tv-1"};
    // Without a stored level the decision is empty in every field, so the TV and the store are
    // left alone.
    EXPECT_EQ(idle.keys(c.level, c.receiver, std::nullopt, c.soundOnTV, c.setting, 1), Decision{});
    EXPECT_FALSE(idle.toRestore);

    // A level stored by an earlier session goes back to the TV once, then is removed.
    TVVolumeKeys fresh{.deviceID = "tv-1"};
    Decision handBack = fresh.keys(c.level, c.receiver, stored, c.soundOnTV, c.setting, 1);
    EXPECT_TRUE(handBack.volumeInStream);
    EXPECT_EQ(handBack.level, 0.8);
    EXPECT_EQ(handBack.muted, true);
    EXPECT_FALSE(handBack.macLevel);
    // Outer optional set, inner empty: the stored level is to be removed. That is why the next
    // call, made with nothing stored, has nothing more to do.
    EXPECT_EQ(handBack.toStore, std::optional<std::optional<ReceiverVolume>>(std::optional<ReceiverVolume>{}));
    EXPECT_EQ(fresh.keys(c.level, c.receiver, std::nullopt, c.soundOnTV, c.setting, 2), Decision{});

    // Keys in charge hand the TV's first volume back and forget their state.
    TVVolumeKeys inCharge = alignedKeys();
    // Moves the TV to 0.7 first, so that the 0.5 handed back below can only be the volume from
    // before the keys took charge.
    inCharge.keys(mac(0.7f), kTV, kTV, true, std::nullopt, 101);
    Decision leaving = inCharge.keys(c.level, c.receiver, kTV, c.soundOnTV, c.setting, 102);
    EXPECT_TRUE(leaving.volumeInStream);
    EXPECT_EQ(leaving.level, 0.5);
    EXPECT_EQ(leaving.muted, false);
    EXPECT_FALSE(inCharge.toRestore || inCharge.current || inCharge.macDevice);
    EXPECT_TRUE(inCharge.recentLevels.empty());
    // With the state forgotten, a TV report no longer moves the computer's volume.
    EXPECT_FALSE(inCharge.receiverReported(ReceiverVolume{0.2, false, "attenuation"}, 103));
  }
}

TEST(TVVolumeKeysTest, TakingChargeRestoresTheStoredLevelNotTheCurrentOne) {
  const ReceiverVolume stored{0.8, false, "attenuation"};
  TVVolumeKeys keys{.deviceID = "tv-1"};
  // A stored level means an earlier session did not give the TV its volume back. That 0.8 stays
  // the level to restore; adopting the current 0.5 would lose it. The setting "keys" takes charge
  // just as an absent setting does.
  Decision d = keys.keys(mac(0.3f), kTV, stored, true, "keys", 1);
  EXPECT_EQ(keys.toRestore, stored);
  EXPECT_EQ(d.toStore, std::optional<std::optional<ReceiverVolume>>(stored));
  // Aligned on what the TV plays now.
  EXPECT_EQ(d.macLevel, mac(0.5f));
}

TEST(TVVolumeKeysTest, LateReportsAreEchoesOnlyWithinTwoSeconds) {
  // Level sequence: 0.60 at 100 s, 0.70 at 100.5 s. Mute sequence: muted at
  // 100 s, unmuted at 100.4 s.
  enum Sent { levels, mutes };
  struct Case {
    const char* what;
    Sent sent;
    ReceiverVolume report;
    double at;
    std::optional<MacVolume> expected;
  };
  // A report that equals an older value sent less than two seconds before is an echo and is
  // dropped: 0.60 sent at 100 s is one at 101 s, but at 102.5 s it counts as a change made on the
  // TV. A report that matches the last value sent asks for nothing, whatever its age.
  const Case cases[] = {
      {"echo of 0.60, 1 s after it was sent", levels, {0.60, false, "attenuation"}, 101, std::nullopt},
      {"0.60 after 2.5 s is the TV's own", levels, {0.60, false, "attenuation"}, 102.5, mac(0.60f)},
      {"the last level sent", levels, {0.70, false, "attenuation"}, 102.5, std::nullopt},
      {"a level from the TV's remote", levels, {0.30, false, "attenuation"}, 101, mac(0.30f)},
      {"late muted echo", mutes, {0.5, true, "attenuation"}, 101.5, std::nullopt},
      {"muted after the window", mutes, {0.5, true, "attenuation"}, 102.5, mac(0.5f, true)},
      {"unmuted, as sent last", mutes, {0.5, false, "attenuation"}, 101.5, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TVVolumeKeys keys = alignedKeys();
    if (c.sent == levels) {
      // The level sent is the float widened to a double, about 0.60000002, while the TV reports
      // 0.60. Matching an echo therefore has to allow for a small difference.
      EXPECT_EQ(keys.keys(mac(0.60f), kTV, kTV, true, std::nullopt, 100).level, static_cast<double>(0.60f));
      EXPECT_EQ(keys.keys(mac(0.70f), kTV, kTV, true, std::nullopt, 100.5).level, static_cast<double>(0.70f));
    } else {
      EXPECT_EQ(keys.keys(mac(0.5f, true), kTV, kTV, true, std::nullopt, 100).muted, true);
      EXPECT_EQ(keys.keys(mac(0.5f, false), kTV, kTV, true, std::nullopt, 100.4).muted, false);
    }
    EXPECT_EQ(keys.receiverReported(c.report, c.at), c.expected);
  }
}

TEST(TVVolumeKeysTest, MuteFromTheTVRemoteMovesTheLocalMute) {
  // The TV's remote mutes with no command of ours in flight.
  TVVolumeKeys keys = alignedKeys();
  // No mute was sent before, so there is no echo to mistake this for, and the answer keeps the
  // level and changes only the mute.
  EXPECT_EQ(keys.receiverReported(ReceiverVolume{0.5, true, "attenuation"}, 100), mac(0.5f, true));
  EXPECT_TRUE(keys.current->muted);
}

TEST(TVVolumeKeysTest, OutputSwitchRealignsWithoutSending) {
  TVVolumeKeys keys = alignedKeys();
  keys.keys(mac(0.7f), kTV, kTV, true, std::nullopt, 101);
  const ReceiverVolume now{0.7, false, "attenuation"};
  // The new output sits at 0.2 on device 9. Taking that for a key press would drop the TV to 0.2,
  // so a change of device sets the new output to the TV's present 0.7 instead.
  Decision d = keys.keys(mac(0.2f, false, 9), now, kTV, true, std::nullopt, 102);
  EXPECT_FALSE(d.volumeInStream);
  EXPECT_FALSE(d.level);
  EXPECT_FALSE(d.muted);
  EXPECT_FALSE(d.toStore);
  EXPECT_EQ(d.macLevel, mac(0.7f, false, 9));
  EXPECT_EQ(keys.macDevice, 9u);
  EXPECT_EQ(keys.toRestore, kTV) << "the first restore level stays";
}

TEST(TVVolumeKeysTest, ReportBeforeAlignmentAnswersNothing) {
  TVVolumeKeys keys{.deviceID = "tv-1"};
  // Two separate conditions are tested: here the keys are not in charge at all, and below they
  // have a level to restore but no `current` to compare a report with.
  EXPECT_FALSE(keys.receiverReported(kTV, 1));
  keys.toRestore = kTV;  // in charge but not aligned
  EXPECT_FALSE(keys.receiverReported(ReceiverVolume{0.9, true, "attenuation"}, 1));
}

}  // namespace
}  // namespace pelorin
