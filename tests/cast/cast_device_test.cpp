/*
 * Checks which Cast and AirPlay announcements become a CastDevice and what that device holds. A
 * TXT dictionary goes through announced or airplay, which return nothing when the receiver is not
 * to be listed. The AirPlay path also compares the receiver with ThisMac, filled by hand or built
 * by ThisMac::current from a HostIdentity, either the fake one or the real system's. The last
 * tests cover family matching, raw kind names, equality and hashing.
 */
#include "cast/cast_device.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <unordered_set>

#include "support/temp_dir.h"

namespace pelorin {
namespace {

using host::InterfaceAddress;

// A repeated key keeps its last value. Tests that need an absent key or invalid UTF-8 change the
// returned dictionary afterwards.
TxtDictionary txt(std::initializer_list<std::pair<const char*, std::string_view>> entries) {
  TxtDictionary dictionary;
  for (auto& [key, value] : entries) dictionary[key] = Bytes(value.begin(), value.end());
  return dictionary;
}

class FakeHost final : public host::HostIdentity {
 public:
  std::optional<std::string> name;
  std::optional<std::vector<InterfaceAddress>> addresses;
  std::optional<std::string> computerName() const override { return name; }
  std::optional<std::vector<InterfaceAddress>> interfaceAddresses() const override { return addresses; }
};

TEST(CastDeviceTest, CastCapabilitiesDecideVideo) {
  struct Case {
    std::optional<std::string_view> ca;
    bool listed;
  };
  // ca is a decimal bit field whose lowest bit means video: 4 and 4100 (4096 + 4) are even and
  // refused, 5 and 4101 are odd and listed, and -2 and -1 follow the same bit. Text that is no
  // number in range does not exclude; "4 " shows that nothing is trimmed, since a trimmed 4 would
  // be refused.
  const Case cases[] = {{"4", false},   {"4100", false}, {"-2", false}, {"5", true},  {"-1", true},
                        {"4101", true}, {"+4101", true}, {"abc", true}, {"", true},   {"4 ", true},
                        {"99999999999999999999", true},  {std::nullopt, true}};
  for (const auto& c : cases) {
    TxtDictionary record = txt({{"fn", "Salon"}});
    if (c.ca) record["ca"] = Bytes(c.ca->begin(), c.ca->end());
    EXPECT_EQ(CastDevice::announced("Chromecast-1", "192.0.2.4", 8009, record).has_value(), c.listed)
        << c.ca.value_or("(missing)");
  }
}

TEST(CastDeviceTest, CastRecordFields) {
  auto device = CastDevice::announced("Chromecast-1", "fe80::1%eth0", 8009,
                                      txt({{"fn", " TV du salon"}, {"md", "Chromecast Ultra"}, {"ca", "4101"}}));
  ASSERT_TRUE(device);
  EXPECT_EQ(*device, (CastDevice{"Chromecast-1", " TV du salon", "fe80::1%eth0", 8009, "Chromecast Ultra",
                                 CastDevice::Kind::cast, std::nullopt, std::nullopt}));
  // Without a usable name the id stands in; without a model there is none.
  TxtDictionary broken = txt({{"fn", ""}});
  // The byte 0xFF cannot occur in UTF-8, so this model does not decode and counts as absent.
  broken["md"] = Bytes{0xFF};
  auto unnamed = CastDevice::announced("Chromecast-1", "192.0.2.4", 8009, broken);
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->name, "Chromecast-1");
  EXPECT_EQ(unnamed->model, std::nullopt);

  // Name and model show only what can be seen, cut to fit one line.
  const std::string longName(250, 'n');
  auto hidden = CastDevice::announced(
      "Chromecast-2", "192.0.2.4", 8009,
      txt({{"fn", "Sa\u200Blon\u3164"}, {"md", "Chrome\u00ADcast\U000E0041" + longName}}));
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->name, "Salon");
  // The invisible characters are dropped before the length is measured. The cut leaves 40
  // characters: 10 of Chromecast, 29 of the 250 letters, and the ellipsis.
  EXPECT_EQ(hidden->model, "Chromecast" + std::string(29, 'n') + "…");
  auto blank = CastDevice::announced("Chromecast-3", "192.0.2.4", 8009,
                                     txt({{"fn", "\u2800\uFEFF"}, {"md", "\u200D"}}));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->name, "Chromecast-3");
  EXPECT_EQ(blank->model, std::nullopt);
}

TEST(CastDeviceTest, AirPlayRecord) {
  ThisMac mac{"Bureau", {"192.0.2.99"}};
  auto device = CastDevice::airplay("Chambre", "192.0.2.10", 7000,
                                    txt({{"features", "0x5A7FFFF7,0x1E"}, {"model", "AppleTV11,1"},
                                         {"deviceid", "AA:BB:CC:DD:EE:FF"}, {"manufacturer", "Apple Inc."}}),
                                    {"192.0.2.10"}, {}, mac);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->id, "airplay:AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(device->name, "Chambre");
  EXPECT_EQ(device->kind, CastDevice::Kind::airplay);
  EXPECT_EQ(device->model, std::nullopt);
  EXPECT_EQ(device->airPlayFamily, "AppleTV");
  ASSERT_TRUE(device->airPlay);
  // The entry holds two 32-bit halves, low one first: 0x5A7FFFF7 fills bits 0 to 31 and 0x1E is
  // shifted up by 32.
  EXPECT_EQ(device->airPlay->features, 0x1E'5A7FFFF7ull);

  // An empty device identifier falls back to the instance name; no features
  // entry does not exclude; features without mirroring do.
  auto unnamed = CastDevice::airplay("Chambre", "192.0.2.10", 7000, txt({{"deviceid", " "}}), {}, {}, mac);
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->id, "airplay:Chambre");
  EXPECT_EQ(unnamed->airPlayFamily, "other");
  // 0x7F sets only bits 0 to 6 and the second half sets 32 to 63, so the bit that stands for
  // mirroring lies between 7 and 31, where this record has none.
  EXPECT_FALSE(CastDevice::airplay("Chambre", "192.0.2.10", 7000, txt({{"features", "0x7F,0xFFFFFFFF"}}), {}, {}, mac));
}

TEST(CastDeviceTest, AirPlayKeepsThisComputerOut) {
  FakeHost host;
  host.name = "Bureau-de-Léa";
  // The IPv6 address carries an interface index, 3, in its second pair of bytes, as BSD kernels
  // store link-local ones. It has to be cleared, or the text would read fe80:3::1234:0:0:1 and
  // match no announced address.
  host.addresses = std::vector<InterfaceAddress>{
      {InterfaceAddress::Family::ipv4, {192, 0, 2, 50}},
      {InterfaceAddress::Family::ipv6, {0xfe, 0x80, 0x00, 0x03, 0, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 0x01}},
      {InterfaceAddress::Family::link, {0xa4, 0x83, 0xe7, 0x01, 0x02, 0x0f}},
  };
  const ThisMac mac = ThisMac::current(host);
  EXPECT_EQ(mac.identifiers, (std::set<std::string>{"192.0.2.50", "fe80::1234:0:0:1", "a4:83:e7:01:02:0f"}));

  const TxtDictionary plain = txt({{"model", "AppleTV11,1"}});
  struct Case {
    const char* name;
    std::optional<const char*> deviceID;
    const char* host;
    bool listed;
  };
  // The refused rows match by name, device identifier or host, without regard to letter case (É
  // included) and with the zone cut off the address. The two listed rows come within one of a
  // match in the last place: 10 against 0f, and 2 against 1.
  const Case cases[] = {
      {"BUREAU-DE-LÉA", std::nullopt, "192.0.2.10", false},
      {"Chambre", "A4:83:E7:01:02:0F", "192.0.2.10", false},
      {"Chambre", std::nullopt, "FE80::1234:0:0:1%en0", false},
      {"Chambre", std::nullopt, "192.0.2.50", false},
      {"Chambre", "a4:83:e7:01:02:10", "192.0.2.10", true},
      {"Chambre", std::nullopt, "fe80::1234:0:0:2%en0", true},
  };
  for (const auto& c : cases) {
    TxtDictionary record = plain;
    if (c.deviceID) record["deviceid"] = Bytes(*c.deviceID, *c.deviceID + std::strlen(*c.deviceID));
    EXPECT_EQ(CastDevice::airplay(c.name, c.host, 7000, record, {}, {}, mac).has_value(), c.listed)
        << c.name << " " << c.host;
  }
  // Any of the service's addresses counts, not only the chosen host.
  EXPECT_FALSE(CastDevice::airplay("Chambre", "192.0.2.10", 7000, plain, {"192.0.2.50"}, {}, mac));
}

TEST(CastDeviceTest, ThisComputerIdentifiers) {
  FakeHost host;
  // Entries that identify nothing are dropped without spoiling the others. Loopback IP addresses
  // stay, because a service found there is on this computer too.
  host.addresses = std::vector<InterfaceAddress>{
      {InterfaceAddress::Family::link, {0, 0, 0, 0, 0, 0}},           // loopback's empty address
      {InterfaceAddress::Family::link, {1, 2, 3, 4, 5, 6, 7, 8}},     // not 6 bytes
      {InterfaceAddress::Family::ipv6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {InterfaceAddress::Family::ipv4, {127, 0, 0, 1}},
      {InterfaceAddress::Family::ipv4, {1, 2, 3}},                    // malformed
  };
  EXPECT_EQ(ThisMac::current(host).identifiers, (std::set<std::string>{"::1", "127.0.0.1"}));
  EXPECT_EQ(ThisMac::current(host).computerName, std::nullopt);
  host.addresses.reset();
  host.name = "Bureau";
  const ThisMac unreadable = ThisMac::current(host);
  EXPECT_TRUE(unreadable.identifiers.empty());
  EXPECT_EQ(unreadable.computerName, "Bureau");
}

TEST(CastDeviceTest, SystemHostIdentityPrefersThePrettyName) {
  testing::TempDir dir;
  const auto file = dir / "machine-info";
  // The reader has to skip the other key and undo the backslash before the inner quote. The
  // temporary stream closes at the end of the statement, so the text is written before it is read.
  std::ofstream(file) << "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Portable de L\\\"\u00e9a\"\n";
  EXPECT_EQ(host::systemHostIdentity(file)->computerName(), "Portable de L\"\u00e9a");
  std::ofstream(file) << "PRETTY_HOSTNAME='Salon TV'\n";
  EXPECT_EQ(host::systemHostIdentity(file)->computerName(), "Salon TV");
  // Without a pretty name, the host name.
  char name[256] = {};
  // One byte is held back because gethostname need not terminate a name it cuts; the zeroed buffer
  // then does.
  gethostname(name, sizeof name - 1);
  EXPECT_EQ(host::systemHostIdentity(dir / "missing")->computerName(), std::string(name));
  // The real interface list holds at least the loopback address.
  auto addresses = host::systemHostIdentity()->interfaceAddresses();
  ASSERT_TRUE(addresses);
  EXPECT_TRUE(ThisMac::current(*host::systemHostIdentity()).identifiers.contains("127.0.0.1"));
}

TEST(CastDeviceTest, MacsOnlyWhenAsked) {
  ThisMac mac;
  const TxtDictionary record = txt({{"model", "MacBookPro18,3"}});
  struct Case {
    Environment environment;
    bool listed;
  };
  const Case cases[] = {{{}, false},
                        {{{"ORVANTA_AIRPLAY_MACS", "1"}}, true},
                        {{{"ORVANTA_AIRPLAY_MACS", "true"}}, false},
                        {{{"ORVANTA_AIRPLAY_MACS", " 1"}}, false},
                        {{{"ORVANTA_AIRPLAY_MACS", "01"}}, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(CastDevice::airplay("Mac de Léa", "192.0.2.7", 7000, record, {}, c.environment, mac).has_value(),
              c.listed);
  }
}

TEST(CastDeviceTest, AirPlayFamilies) {
  struct Case {
    std::optional<std::string> manufacturer;
    std::optional<std::string> model;
    const char* family;
  };
  // LG and BRAVIA need a word boundary, so LG-OLED55 matches and LGTV does not, whereas AppleTV
  // may be followed by digits. Either field can supply the match: TCL with Roku TV is Roku.
  const Case cases[] = {
      {std::nullopt, "AppleTV11,1", "AppleTV"},
      {"Apple TV", std::nullopt, "AppleTV"},
      {"LG Electronics", std::nullopt, "LG"},
      {std::nullopt, "LG-OLED55", "LG"},
      {std::nullopt, "LGTV", "other"},
      {std::nullopt, "webOS TV", "LG"},
      {"SAMSUNG", "QE55", "Samsung"},
      {std::nullopt, "XBR-Sony", "Sony"},
      {std::nullopt, "BRAVIA 4K", "Sony"},
      {std::nullopt, "BRAVIAX", "other"},
      {"TCL", "Roku TV", "Roku"},
      {"LG", "Roku", "LG"},  // rules apply in order
      {std::nullopt, std::nullopt, "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CastDevice::airPlayFamilyOf(c.manufacturer, c.model), c.family)
        << c.manufacturer.value_or("-") << " / " << c.model.value_or("-");
  }
  // The manufacturer is read untrimmed, and undecodable bytes count as absent.
  TxtDictionary record = txt({{"model", "OLED55"}});
  // Read leniently this would be LG. As the bytes do not decode, only the model OLED55 is left,
  // and it matches no rule.
  record["manufacturer"] = Bytes{'L', 'G', 0xFF};
  EXPECT_EQ(CastDevice::airplay("TV", "192.0.2.3", 7000, record, {}, {}, ThisMac{})->airPlayFamily, "other");
}

TEST(CastDeviceTest, KindsAndRecordIdentity) {
  EXPECT_EQ(kindFromRawValue("cast"), CastDevice::Kind::cast);
  EXPECT_EQ(kindFromRawValue("airplay"), CastDevice::Kind::airplay);
  EXPECT_EQ(kindFromRawValue("AirPlay"), std::nullopt);
  EXPECT_STREQ(rawValue(CastDevice::Kind::airplay), "airplay");

  const CastDevice base{"id", "TV", "192.0.2.1", 8009, "m", CastDevice::Kind::cast, std::nullopt, std::nullopt};
  // Element 0 stays equal to base and each of the other eight differs in one field. A field added
  // to CastDevice needs its own variant here.
  std::vector<CastDevice> variants(9, base);
  variants[1].id = "id2";
  variants[2].name = "TV2";
  variants[3].host = "192.0.2.2";
  variants[4].port = 8010;
  variants[5].model.reset();
  variants[6].kind = CastDevice::Kind::airplay;
  variants[7].airPlay = AirPlayReceiver{};
  variants[8].airPlayFamily = "other";
  // The set drops duplicates by operator==, so keeping all nine shows that each of these fields
  // takes part in the comparison, even if some hashes collide.
  std::unordered_set<CastDevice> set(variants.begin(), variants.end());
  EXPECT_EQ(set.size(), variants.size());
  for (std::size_t i = 1; i < variants.size(); ++i) EXPECT_NE(variants[i], base) << i;
  EXPECT_EQ(std::hash<CastDevice>{}(base), std::hash<CastDevice>{}(CastDevice(base)));
}

}  // namespace
}  // namespace pelorin
