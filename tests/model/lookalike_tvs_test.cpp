/*
 * Checks how TVs with confusable names are told apart, and how a device borrowing a known TV's
 * name is spotted. Both tests feed tables of devices built by one helper to the functions under
 * test, together with a map from known ids to names. distinctNames gives back labels for the
 * devices that need one, adding part of the id, then the whole id, then the address as needed.
 * posesAsKnownTV answers yes only when the name reads like a known one and the id is not that
 * TV's.
 */
#include "model/lookalike_tvs.h"

#include <gtest/gtest.h>

namespace pelorin::lookalike_tvs {
namespace {

// Only id, name and host vary between cases. Devices share one host by default, so the address
// tells nothing apart unless a case sets it.
CastDevice tv(const std::string& id, const std::string& name, const std::string& host = "192.0.2.1") {
  return CastDevice{id, name, host, 8009, "Chromecast", CastDevice::Kind::cast};
}

// Whoever names the ids, the names shown for TVs that look alike differ.
TEST(LookalikeTVsTest, LookAlikeTVsGetNamesThatTellThemApart) {
  using Names = std::map<std::string, std::string>;
  // shown lists only the devices that get a new label; a device missing from it keeps its plain
  // name, so an empty map means nothing changed.
  struct Case {
    const char* name;
    std::vector<CastDevice> listed;
    Names known;
    Names shown;
  };
  // The suffix starts at four characters and grows until the ends read differently: for
  // "Chromecast-1-ffff" and "Chromecast-2-ffff" the last five are still equal, so six are shown,
  // "1-ffff". When one id is the end of the other, or ids are short, they appear whole and without
  // the ellipsis. Ids that read the same also get the address, and an id with nothing visible gets
  // the address alone.
  const std::vector<Case> cases = {
      {"different names", {tv("a-1111", "Salon"), tv("b-1111", "Chambre")}, {}, {}},
      {"one name, the last four characters",
       {tv("Chromecast-a1b2c3", "Salon"), tv("Chromecast-d4e5f6", "Salon")},
       {},
       {{"Chromecast-a1b2c3", "Salon · …b2c3"}, {"Chromecast-d4e5f6", "Salon · …e5f6"}}},
      {"names that look alike: spaces", {tv("x-9999", "Salon TV"), tv("y-8888", " Salon\u00a0 TV")},
       {},
       {{"x-9999", "Salon TV · …9999"}, {"y-8888", " Salon\u00a0 TV · …8888"}}},
      {"names that look alike: letters", {tv("x-9999", "Salon"), tv("y-8888", "SaIon"), tv("z-7777", "Salon 2")},
       {},
       {{"x-9999", "Salon · …9999"}, {"y-8888", "SaIon · …8888"}}},
      {"ids whose ends look alike: as much as it takes",
       {tv("Chromecast-1-a1b2", "Salon"), tv("Chromecast-2-\u0430\u0031b2", "Salon")},
       {},
       {{"Chromecast-1-a1b2", "Salon · …1-a1b2"}, {"Chromecast-2-\u0430\u0031b2", "Salon · …2-\u0430\u0031b2"}}},
      {"ids that look the same: the address",
       {tv("Salon-a1b2", "Salon", "192.0.2.7"), tv("Salon-\u0430\u0031b2", "Salon", "192.0.2.8")},
       {},
       {{"Salon-a1b2", "Salon · Salon-a1b2 · 192.0.2.7"}, {"Salon-\u0430\u0031b2", "Salon · Salon-\u0430\u0031b2 · 192.0.2.8"}}},
      {"ids made to end alike: as much as it takes",
       {tv("Chromecast-1-ffff", "Salon"), tv("Chromecast-2-ffff", "Salon")},
       {},
       {{"Chromecast-1-ffff", "Salon · …1-ffff"}, {"Chromecast-2-ffff", "Salon · …2-ffff"}}},
      {"an id ending another one is shown whole", {tv("abc-12", "Salon"), tv("xabc-12", "Salon")},
       {},
       {{"abc-12", "Salon · abc-12"}, {"xabc-12", "Salon · xabc-12"}}},
      {"short ids whole", {tv("ab", "Salon"), tv("cd", "Salon")}, {}, {{"ab", "Salon · ab"}, {"cd", "Salon · cd"}}},
      {"ids alike but for what cannot be seen: the address",
       {tv("Salon-1234", "Salon", "192.0.2.7"), tv("Salon-1234\u200B", "Salon", "192.0.2.8"), tv("\u200B", "Salon")},
       {},
       {{"Salon-1234", "Salon · Salon-1234 · 192.0.2.7"},
        {"Salon-1234\u200B", "Salon · Salon-1234 · 192.0.2.8"},
        {"\u200B", "Salon · 192.0.2.1"}}},
      {"alone, yet looking like a known TV that is away",
       {tv("Chromecast-d4e5f6", "Salon"), tv("Chromecast-0000", "Chambre")},
       {{"Chromecast-a1b2c3", "Salon"}},
       {{"Chromecast-d4e5f6", "Salon · …e5f6"}}},
      {"a known TV listed alone keeps its name", {tv("Chromecast-a1b2c3", "Salon")},
       {{"Chromecast-a1b2c3", "Salon"}, {"Chromecast-0000", "Chambre"}},
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(distinctNames(c.listed, c.known), c.shown) << c.name;
}

// A name poses as the user's TV when a reader cannot tell it from that TV's
// name: letters that look alike, accents composed or not, wide or
// mathematical letters.
TEST(LookalikeTVsTest, ADeviceShowingAKnownNameUnderAnotherId) {
  // The second name holds a composed accent, which the decomposed form must match and plain
  // "Sejour" must not.
  const std::map<std::string, std::string> known = {{"Chromecast-a1b2c3", "Salon"},
                                                    {"Chromecast-sejour", "S\u00e9jour"}};
  struct Case {
    const char* what;
    CastDevice device;
    bool poses;
  };
  // The ids matter as much as the names: "Salon" is accepted under the id it is known by and
  // reported under another.
  const Case cases[] = {
      {"the same name", tv("Chromecast-evil", "Salon"), true},
      {"other spaces", tv("Chromecast-evil", " Salon\u3000"), true},
      {"capital I for small l", tv("Salon-2", "SaIon"), true},
      {"digit one for small l", tv("Salon-2", "Sa1on"), true},
      {"Cyrillic letters", tv("Chromecast-evil", "S\u0430l\u043en"), true},
      {"Greek omicron", tv("Chromecast-evil", "Sal\u03bfn"), true},
      {"a decomposed accent", tv("Chromecast-evil", "Se\u0301jour"), true},
      {"mathematical letters", tv("Chromecast-evil", "\U0001D412\U0001D41A\U0001D425\U0001D428\U0001D427"), true},
      {"full-width letters", tv("Chromecast-evil", "\uFF33\uFF41\uFF4C\uFF4F\uFF4E"), true},
      {"the TV itself", tv("Chromecast-a1b2c3", "Salon"), false},
      {"another name", tv("Chromecast-evil", "Salon 2"), false},
      {"a real other room", tv("Chromecast-evil", "Chambre"), false},
      {"no accent is another name", tv("Chromecast-evil", "Sejour"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(posesAsKnownTV(c.device, known), c.poses) << c.what;
  // With no known TVs there is no name to borrow, so even "Salon" is not reported.
  EXPECT_FALSE(posesAsKnownTV(tv("Chromecast-evil", "Salon"), {}));
}

}  // namespace
}  // namespace pelorin::lookalike_tvs
