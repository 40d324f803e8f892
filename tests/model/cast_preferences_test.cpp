/*
 * Exercises the per-TV cast settings from both ends: through the setters and getters, and through
 * raw JSON planted in or read back from the underlying defaults store. Most tests use a memory
 * store; those about identities, names and the round trip use a real file and reopen it to see
 * what was written. A second CastPreferences over the same data stands in for a later run of the
 * program. Profiles need distinct serials, so tests that let the class create them inject a fixed
 * serial queue that fails on a draw too many. Stored profiles are planted before the preferences
 * object is built, other values mostly after it.
 */
#include "model/cast_preferences.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <fstream>
#include <limits>

#include "support/cast_values.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pelorin {
namespace {

using testing::quality;

// Serials in the order given, then the test fails.
CastPreferences::SerialSource serialsFrom(std::deque<std::uint32_t> serials) {
  // The queue sits behind a shared_ptr so that copies of the returned callable draw from one
  // sequence; a queue captured by value would start again in each copy.
  auto queue = std::make_shared<std::deque<std::uint32_t>>(std::move(serials));
  return [queue] {
    if (queue->empty()) {
      // ADD_FAILURE records the failure without leaving the function, so a value must still be
      // returned. It is 1 rather than 0 because 0 is rejected as a serial and would make the
      // caller draw again.
      ADD_FAILURE() << "more serials drawn than expected";
      return std::uint32_t{1};
    }
    std::uint32_t next = queue->front();
    queue->pop_front();
    return next;
  };
}

// Only mode and serial vary between tests; the other members keep their defaults. The serial is
// set by hand, so these profiles draw nothing from a serial source.
DeviceProfile profileWith(std::uint32_t serial, CastMode mode = CastMode::screen) {
  DeviceProfile profile;
  profile.mode = mode;
  profile.quality = quality("hd720");
  profile.serial = serial;
  return profile;
}

TEST(CastPreferences, RemembersOnlyKnownApplicationsPerDevice) {
  base::MemoryDefaults defaults;
  CastPreferences preferences(defaults);
  EXPECT_EQ(preferences.receiverApp("tv-1"), std::nullopt);

  preferences.setReceiverApp("0F5096E8", "tv-1");
  preferences.setReceiverApp("674A0243", "tv-2");
  preferences.setReceiverApp("DEADBEEF", "tv-3");  // not a receiver the channel knows
  // An empty device id is no key: the write is dropped, as the member names checked below confirm.
  preferences.setReceiverApp("0F5096E8", "");
  EXPECT_EQ(preferences.receiverApp("tv-1"), "0F5096E8");
  EXPECT_EQ(preferences.receiverApp("tv-2"), "674A0243");
  EXPECT_EQ(preferences.receiverApp("tv-3"), std::nullopt);

  // The raw dictionary is read as well, because the getter alone cannot tell a refused write from
  // a value that was stored and then filtered out on reading.
  Json::Value stored = *defaults.dictionary("receiverApps");
  EXPECT_EQ(stored.getMemberNames(), (std::vector<std::string>{"tv-1", "tv-2"}));

  preferences.setReceiverApp("674A0243", "tv-1");
  EXPECT_EQ(preferences.receiverApp("tv-1"), "674A0243");
}

TEST(CastPreferences, ForeignStoredValuesGiveNothing) {
  base::MemoryDefaults defaults;
  CastPreferences preferences(defaults);
  Json::Value stored(Json::objectValue);
  stored["tv-1"] = "12345678";
  stored["tv-2"] = 42;
  stored["tv-3"] = "0F5096E8";
  // Planted after the preferences object exists, so the getter has to consult the store at the
  // time of the call. The same filter applies as on writing: "12345678" has the right shape but is
  // not a known application, and 42 is not a string.
  defaults.set("receiverApps", stored);
  EXPECT_EQ(preferences.receiverApp("tv-1"), std::nullopt);
  EXPECT_EQ(preferences.receiverApp("tv-2"), std::nullopt);
  EXPECT_EQ(preferences.receiverApp("tv-3"), "0F5096E8");

  // Here the whole value is of the wrong kind, not one entry. Reading gives nothing, and the next
  // write has to start a new dictionary instead of adding to a string.
  defaults.set("receiverApps", Json::Value("not a dictionary"));
  EXPECT_EQ(preferences.receiverApp("tv-3"), std::nullopt);
  preferences.setReceiverApp("674A0243", "tv-4");  // replaces what could not be read
  EXPECT_EQ(preferences.receiverApp("tv-4"), "674A0243");
}

// A memory written before identities were kept reads as it did, with no
// identity; one TV's identity is kept and forgotten apart from the others.
TEST(CastPreferences, DeviceIdentitiesAreKeptPerTVAndForgottenAlone) {
  testing::TempDir folder;
  const auto file = folder / "settings.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before FileDefaults opens it.
  std::ofstream(file) << R"({"receiverApps": {"tv-1": "0F5096E8"}, "audioCodecs": {"tv-1": "aac"}})";
  base::FileDefaults defaults(file);
  CastPreferences preferences(defaults);
  EXPECT_EQ(preferences.receiverApp("tv-1"), "0F5096E8");
  EXPECT_EQ(preferences.deviceIdentity("tv-1"), std::nullopt);

  preferences.setDeviceIdentity("ab01", "tv-1");
  preferences.setDeviceIdentity("cd02", "tv-2");
  // Neither an empty identity nor an empty device id is stored.
  preferences.setDeviceIdentity("", "tv-3");
  preferences.setDeviceIdentity("ef03", "");
  // The first store is still alive here, so the identities can be read back only if the setters
  // had already put them in the file, without waiting for a destructor.
  base::FileDefaults reread(file);
  CastPreferences again(reread);
  EXPECT_EQ(again.deviceIdentity("tv-1"), "ab01");
  EXPECT_EQ(again.deviceIdentity("tv-2"), "cd02");
  EXPECT_EQ(again.deviceIdentity("tv-3"), std::nullopt);
  // Forgetting an identity touches one entry of one dictionary: tv-2 keeps its identity and tv-1
  // keeps its receiver application.
  again.forgetDeviceIdentity("tv-1");
  EXPECT_EQ(again.deviceIdentity("tv-1"), std::nullopt);
  EXPECT_EQ(again.deviceIdentity("tv-2"), "cd02");
  EXPECT_EQ(again.receiverApp("tv-1"), "0F5096E8");
  defaults.set("deviceIdentities", Json::Value(42));  // not a dictionary
  EXPECT_EQ(preferences.deviceIdentity("tv-2"), std::nullopt);
}

// A TV's name is kept beside its identity, and only there: a device shown
// under it is measured against the TVs the user did cast to.
TEST(CastPreferences, KnownNamesGoWithTheIdentities) {
  testing::TempDir folder;
  const auto file = folder / "settings.json";
  base::FileDefaults defaults(file);
  CastPreferences preferences(defaults);
  preferences.setKnownDeviceName("Salon", "tv-1");  // no identity yet: not kept
  preferences.setDeviceIdentity("ab01", "tv-1");
  preferences.setDeviceIdentity("cd02", "tv-2");
  preferences.setKnownDeviceName("Salon", "tv-1");
  preferences.setKnownDeviceName("Chambre", "tv-2");
  // An empty name leaves the known one in place: "Chambre" is still expected below.
  preferences.setKnownDeviceName("", "tv-2");
  preferences.setKnownDeviceName("Bureau", "");
  using Names = std::map<std::string, std::string>;
  base::FileDefaults reread(file);
  CastPreferences again(reread);
  EXPECT_EQ(again.knownDeviceNames(), (Names{{"tv-1", "Salon"}, {"tv-2", "Chambre"}}));
  again.setKnownDeviceName("Salon TV", "tv-1");  // renamed
  // The name goes with the identity. When tv-2 later gets a new identity, "Chambre" must not come
  // back with it; a name has to be set again.
  again.forgetDeviceIdentity("tv-2");
  EXPECT_EQ(again.knownDeviceNames(), (Names{{"tv-1", "Salon TV"}}));
  // A name left without its identity stands for nothing.
  again.setDeviceIdentity("ef03", "tv-2");
  EXPECT_EQ(again.knownDeviceNames(), (Names{{"tv-1", "Salon TV"}}));
}

TEST(CastPreferences, SwitchesAreOnUnlessStoredOff) {
  base::MemoryDefaults defaults;
  CastPreferences preferences(defaults);
  // With nothing stored, both switches read as on, so a missing key must not be taken for false.
  EXPECT_TRUE(preferences.autoReconnect());
  EXPECT_TRUE(preferences.audioOnTV());
  defaults.set("autoReconnect", false);
  defaults.set("audioOnTV", false);
  EXPECT_FALSE(preferences.autoReconnect());
  EXPECT_FALSE(preferences.audioOnTV());
  defaults.set("autoReconnect", true);
  EXPECT_TRUE(preferences.autoReconnect());
}

TEST(CastPreferences, FirstProfileOfATVIsTheDefaultStoredAtOnce) {
  base::MemoryDefaults defaults;
  // How the queue is used up: tv-1 draws 0, rejects it and takes 7; tv-2 draws 7, finds it taken
  // and takes 9. The queue is then empty, so the second request for tv-1 would fail the test if it
  // drew a serial.
  CastPreferences preferences(defaults, serialsFrom({0, 7, 7, 9}));
  DeviceProfile first = preferences.profile("tv-1", quality("fullHD1080"));
  EXPECT_EQ(first, (DeviceProfile{CastMode::screen, quality("fullHD1080"), DisplayReadability(100),
                                  DisplayPosition::right, false, 7, 1, TileArrangement{}}));
  // 0 is never a serial and 7 is taken: the second TV draws until it finds 9.
  EXPECT_EQ(preferences.profile("tv-2", quality("hd720")).serial, 9u);
  // A stored profile comes back unchanged, whatever the fallback.
  EXPECT_EQ(preferences.profile("tv-1", quality("hd720")), first);

  // No save() was called: profile() itself wrote both entries. The reader built over the same
  // store a few lines below sees equal profiles, so the serials survive a restart.
  Json::Value stored = *defaults.dictionary("deviceProfiles");
  EXPECT_EQ(stored.getMemberNames(), (std::vector<std::string>{"tv-1", "tv-2"}));
  EXPECT_EQ(stored["tv-1"], first.json());
  EXPECT_EQ(CastPreferences(defaults).profiles(), preferences.profiles());
}

TEST(CastPreferences, EmptyDeviceIdStoresNothing) {
  base::MemoryDefaults defaults;
  CastPreferences preferences(defaults, serialsFrom({3, 4}));
  // Without a device id the caller still gets a usable profile, but nothing is remembered, so the
  // second call draws a new serial: 3, then 4.
  EXPECT_EQ(preferences.profile("", quality("hd720")).serial, 3u);
  EXPECT_EQ(preferences.profile("", quality("hd720")).serial, 4u);
  // The values passed here are ones the setters accept for a real TV (a floor of 50 and a delay of
  // 130, for instance), so the empty id is the sole reason for them to be dropped.
  preferences.save(profileWith(5), "");
  preferences.setReceiverLimits(ReceiverLimits{1920, 1080}, "");
  preferences.setAudioCodec(AudioCodec::aac, "");
  preferences.setPlayoutFloor(50, "");
  preferences.setPlayoutDelay(130, "");
  preferences.setVolumeToRestore(CastChannel::ReceiverVolume{0.5, false, "attenuation"}, "");
  EXPECT_TRUE(preferences.profiles().empty());
  for (const char* key : {"deviceProfiles", "receiverLimits", "audioCodecs", "playoutFloors", "playoutDelays",
                          "receiverVolumesToRestore"}) {
    // The key itself must be absent; an empty dictionary left behind by a dropped write would fail
    // here.
    EXPECT_EQ(defaults.object(key), std::nullopt) << key;
  }
}

TEST(CastPreferences, UnreadableProfileCostsOnlyItsOwnTV) {
  base::MemoryDefaults defaults;
  Json::Value stored(Json::objectValue);
  stored["salon"] = profileWith(11).json();
  Json::Value broken = profileWith(12).json();
  // An unknown mode makes the profile unreadable, yet its serial 12 can still be read. The
  // "cuisine" entry is a plain string and has no serial to reserve.
  broken["mode"] = "Plein écran";
  stored["chambre"] = broken;
  stored["cuisine"] = "pas un profil";
  defaults.set("deviceProfiles", stored);

  testing::LogCapture log;
  // 12 belongs to the broken entry and 11 to "salon", so the new TV has to go on to 13. The log
  // capture is set up first so that messages from the constructor are counted too.
  CastPreferences preferences(defaults, serialsFrom({12, 11, 13}));
  EXPECT_EQ(preferences.profiles().size(), 1u);
  EXPECT_EQ(preferences.profiles().at("salon").serial, 11u);
  // A single line in total, although two entries are unreadable and profiles() has been called
  // twice.
  EXPECT_EQ(log.lines().size(), 1u);

  // The broken entry's serial stays reserved, and its JSON is written back as it was.
  EXPECT_EQ(preferences.profile("bureau", quality("hd720")).serial, 13u);
  Json::Value rewritten = *defaults.dictionary("deviceProfiles");
  EXPECT_EQ(rewritten["chambre"], broken);
  EXPECT_EQ(rewritten["cuisine"], "pas un profil");
  // The two unreadable entries, "salon" and the new "bureau": writing one profile must not drop
  // what could not be parsed.
  EXPECT_EQ(rewritten.getMemberNames().size(), 4u);

  // A new profile for that TV replaces its broken entry.
  preferences.save(profileWith(12, CastMode::extended), "chambre");
  EXPECT_EQ(CastPreferences(defaults).profiles().at("chambre").mode, CastMode::extended);
}

TEST(CastPreferences, ProfilesThatAreNoDictionaryReadAsNone) {
  for (Json::Value stored : {Json::Value("texte"), Json::Value(Json::arrayValue), Json::Value(12)}) {
    base::MemoryDefaults defaults;
    defaults.set("deviceProfiles", stored);
    CastPreferences preferences(defaults, serialsFrom({1}));
    EXPECT_TRUE(preferences.profiles().empty());
    // Creating a profile writes the dictionary back, which replaces the unusable value; "tv" is
    // then its only member.
    preferences.profile("tv", quality("hd720"));
    EXPECT_EQ(defaults.dictionary("deviceProfiles")->getMemberNames(), std::vector<std::string>{"tv"});
  }
}

// Each per-TV value: what reads back after a write, and which stored values
// read as nothing.
TEST(CastPreferences, KeyedValuesKeepTheirRanges) {
  base::MemoryDefaults defaults;
  CastPreferences preferences(defaults);
  struct Floor {
    std::int64_t written;
    std::optional<std::int64_t> read;
  };
  // Both bounds are inclusive: 20 and 200 read back, 19 and 201 give nothing. The figures are
  // planted as raw JSON because the setter would refuse the bad ones before the getter could be
  // tested.
  for (const Floor& c : std::vector<Floor>{{19, std::nullopt}, {20, 20}, {200, 200}, {201, std::nullopt}}) {
    Json::Value stored(Json::objectValue);
    stored["tv"] = Json::Int64(c.written);
    defaults.set("playoutFloors", stored);
    EXPECT_EQ(preferences.playoutFloor("tv"), c.read) << c.written;
  }
  preferences.setPlayoutFloor(50, "tv");
  // Out-of-range writes are ignored, not clamped: 250 does not become 200, 10 does not become 20,
  // and the earlier 50 stays.
  preferences.setPlayoutFloor(250, "tv");
  preferences.setPlayoutFloor(10, "tv");
  EXPECT_EQ(preferences.playoutFloor("tv"), 50);

  // Delays are a fixed set of steps, not a range. 150 lies between two of them and is refused on
  // writing, which leaves 100 from the last turn of the loop, and on reading.
  for (std::int64_t step : {200, 160, 130, 100}) {
    preferences.setPlayoutDelay(step, "tv");
    EXPECT_EQ(preferences.rememberedPlayoutDelay("tv"), step);
  }
  preferences.setPlayoutDelay(150, "tv");
  EXPECT_EQ(preferences.rememberedPlayoutDelay("tv"), 100);
  Json::Value delays(Json::objectValue);
  delays["tv"] = 150;
  defaults.set("playoutDelays", delays);
  EXPECT_EQ(preferences.rememberedPlayoutDelay("tv"), std::nullopt);

  EXPECT_EQ(preferences.audioCodec("tv"), AudioCodec::opus);
  preferences.setAudioCodec(AudioCodec::aac, "tv");
  EXPECT_EQ(preferences.audioCodec("tv"), AudioCodec::aac);
  Json::Value codecs(Json::objectValue);
  // The codec name is matched with its case, so "AAC" is unknown and reads as the default, opus.
  codecs["tv"] = "AAC";
  defaults.set("audioCodecs", codecs);
  EXPECT_EQ(preferences.audioCodec("tv"), AudioCodec::opus);
}

TEST(CastPreferences, WrongKindOfValueCostsOnlyItsOwnTV) {
  base::MemoryDefaults defaults;
  CastPreferences preferences(defaults);
  Json::Value floors(Json::objectValue);
  floors["salon"] = 40;
  floors["chambre"] = "40";
  // The stored type counts, not just the value: jsoncpp's integer tests accept a real such as
  // 40.0, yet this entry must read as nothing, like the string "40".
  floors["bureau"] = 40.0;
  defaults.set("playoutFloors", floors);
  EXPECT_EQ(preferences.playoutFloor("salon"), 40);
  EXPECT_EQ(preferences.playoutFloor("chambre"), std::nullopt);
  EXPECT_EQ(preferences.playoutFloor("bureau"), std::nullopt);

  preferences.setPlayoutFloor(60, "cuisine");
  Json::Value rewritten = *defaults.dictionary("playoutFloors");
  EXPECT_EQ(rewritten["salon"], 40);
  // Still the string, neither converted nor removed by the write for "cuisine".
  EXPECT_EQ(rewritten["chambre"], "40");
  EXPECT_EQ(rewritten["cuisine"], 60);
}

TEST(CastPreferences, UltraHDRefusalStaysWhileTheLimitsStayTheSame) {
  base::MemoryDefaults defaults;
  CastPreferences preferences(defaults);
  const ReceiverLimits ultraHD{3840, 2160, 60, 497664000, 20000000, 3840, 2160, false};
  ReceiverLimits refused = ultraHD;
  refused.refusedUltraHD = true;

  preferences.setReceiverLimits(refused, "tv");
  // The same figures arrive without the refusal flag. The setter compares them with the stored
  // ones and keeps the flag, so a new answer from an unchanged TV does not undo the refusal.
  preferences.setReceiverLimits(ultraHD, "tv");
  EXPECT_EQ(preferences.receiverLimits("tv"), refused);

  ReceiverLimits other = ultraHD;
  // One differing figure, 18000000 instead of 20000000, is enough to count as new limits, and the
  // refusal is dropped.
  other.maxBitRate = 18000000;
  preferences.setReceiverLimits(other, "tv");
  EXPECT_EQ(preferences.receiverLimits("tv"), other);
  EXPECT_EQ(preferences.receiverLimits("autre"), std::nullopt);
}

TEST(CastPreferences, LimitFiguresAreCleanedWhereTheyEnterAndLeave) {
  base::MemoryDefaults defaults;
  CastPreferences preferences(defaults);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  ReceiverLimits refused{3840, 2160, 0, 0, 0, 0, 0, true};
  preferences.setReceiverLimits(refused, "tv");

  // Not-a-number and infinite figures count as unknown: the limits stay the
  // same, so the refusal stays.
  preferences.setReceiverLimits(ReceiverLimits{3840, 2160, nan, infinity, -5, 0, 0, false}, "tv");
  EXPECT_EQ(preferences.receiverLimits("tv"), refused);

  // Integers are held to 0 and the 32-bit maximum, so 2^40 becomes 2147483647 and -1 becomes 0.
  // The rate 1e12 is a floating figure and passes unchanged. These limits differ from the stored
  // ones, so the refusal is gone too.
  preferences.setReceiverLimits(ReceiverLimits{std::int64_t{1} << 40, -1, -30, 1e12, 0, 0, 0, false}, "tv");
  EXPECT_EQ(preferences.receiverLimits("tv"),
            (ReceiverLimits{std::numeric_limits<std::int32_t>::max(), 0, 0, 1e12, 0, 0, 0, false}));

  Json::Value stored(Json::objectValue);
  stored["tv"]["maxWidth"] = -3840;
  stored["tv"]["maxFrameRate"] = -1.5;
  stored["tv"]["refusedUltraHD"] = true;
  stored["autre"] = "pas des limites";
  // Planting the figures skips the setter's cleaning, so the getter has to do its own: negatives
  // and missing members become 0 while the flag is kept. An entry that is not an object gives no
  // limits at all, not limits full of zeros.
  defaults.set("receiverLimits", stored);
  EXPECT_EQ(preferences.receiverLimits("tv"), (ReceiverLimits{0, 0, 0, 0, 0, 0, 0, true}));
  EXPECT_EQ(preferences.receiverLimits("autre"), std::nullopt);
}

TEST(CastPreferences, VolumeToRestoreIsKeptUntilCleared) {
  base::MemoryDefaults defaults;
  CastPreferences preferences(defaults);
  const CastChannel::ReceiverVolume volume{0.35, true, "attenuation"};
  preferences.setVolumeToRestore(volume, "salon");
  preferences.setVolumeToRestore(volume, "chambre");
  EXPECT_EQ(preferences.volumeToRestore("salon"), volume);
  // An empty optional is the way to clear an entry; the other TV's volume is untouched.
  preferences.setVolumeToRestore(std::nullopt, "salon");
  EXPECT_EQ(preferences.volumeToRestore("salon"), std::nullopt);
  EXPECT_EQ(preferences.volumeToRestore("chambre"), volume);

  // A level the settings file could not hold removes the entry.
  preferences.setVolumeToRestore(CastChannel::ReceiverVolume{std::nan(""), false, "attenuation"}, "chambre");
  EXPECT_EQ(preferences.volumeToRestore("chambre"), std::nullopt);
  EXPECT_EQ(defaults.dictionary("receiverVolumesToRestore")->getMemberNames().size(), 0u);
}

TEST(CastPreferences, SettingsFileRoundTrip) {
  testing::TempDir dir;
  // A device id with bytes that are not valid UTF-8 and with path separators. It has to remain a
  // mere key inside the settings file.
  const std::string oddId = std::string("tv-\xff\xfe-") + "/../../etc";
  DeviceProfile saved = profileWith(77, CastMode::extended);
  saved.quality = quality("uhd2160");
  {
    // The inner scope destroys the first store before the file is opened again, so what follows
    // comes from disk alone.
    base::FileDefaults defaults(dir / "settings.json");
    CastPreferences preferences(defaults);
    preferences.save(saved, "salon");
    preferences.save(saved, oddId);
    preferences.setReceiverLimits(ReceiverLimits{3840, 2160, 60, 0, 0, 0, 0, true}, "salon");
    preferences.setPlayoutDelay(130, oddId);
  }
  base::FileDefaults defaults(dir / "settings.json");
  CastPreferences preferences(defaults);
  EXPECT_EQ(preferences.profiles().at("salon"), saved);
  EXPECT_EQ(preferences.receiverLimits("salon")->refusedUltraHD, true);
  // The folder holds exactly one entry: no file named after a device id and no temporary file left
  // from saving.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace pelorin
