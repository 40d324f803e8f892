#include "model/lookalike_tvs.h"

#include <gtest/gtest.h>

namespace pelorin::lookalike_tvs {
namespace {

CastDevice tv(const std::string& id, const std::string& name, const std::string& host = "192.0.2.1") {
  return CastDevice{id, name, host, 8009, "Chromecast", CastDevice::Kind::cast};
}

// Whoever names the ids, the names shown for TVs that look alike differ.
TEST(LookalikeTVsTest, LookAlikeTVsGetNamesThatTellThemApart) {
  using Names = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::vector<CastDevice> listed;
    Names known;
    Names shown;
  };
  const std::vector<Case> cases = {
      {"different names", {tv("a-1111", "Salon"), tv("b-1111", "Chambre")}, {}, {}},
      {"one name, the last four characters",
       {tv("Chromecast-a1b2c3", "Salon"), tv("Chromecast-d4e5f6", "Salon")},
       {},
       {{"Chromecast-a1b2c3", "Salon · …b2c3"}, {"Chromecast-d4e5f6", "Salon · …e5f6"}}},
      {"names that look alike: spaces", {tv("x-9999", "Salon TV"), tv("y-8888", " Salon\u00a0 TV")},
       {},
       {{"x-9999", "Salon TV · …9999"}, {"y-8888", " Salon\u00a0 TV · …8888"}}},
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

TEST(LookalikeTVsTest, ADeviceShowingAKnownNameUnderAnotherId) {
  const std::map<std::string, std::string> known = {{"Chromecast-a1b2c3", "Salon"}};
  EXPECT_TRUE(posesAsKnownTV(tv("Chromecast-evil", "Salon"), known));
  EXPECT_TRUE(posesAsKnownTV(tv("Chromecast-evil", " Salon\u3000"), known));
  EXPECT_FALSE(posesAsKnownTV(tv("Chromecast-a1b2c3", "Salon"), known));
  EXPECT_FALSE(posesAsKnownTV(tv("Chromecast-evil", "Salon 2"), known));
  EXPECT_FALSE(posesAsKnownTV(tv("Chromecast-evil", "Salon"), {}));
}

}  // namespace
}  // namespace pelorin::lookalike_tvs
