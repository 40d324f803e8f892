/*
 * Builds TXT records in memory, passes them to AirPlayReceiver::parse and checks the four optional
 * fields that come out. A value that cannot be used leaves its field as it was, so absence is the
 * sign of refusal and differs from a present zero. Fixed tables cover number syntax, key spelling,
 * trimming and UTF-8, and a seeded random run checks what must hold for arbitrary bytes. The model
 * test and the equality and hash test fill the fields directly, without parsing.
 */
#include "airplay/airplay_receiver.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

namespace pelorin {
namespace {

// Copies the text byte for byte without checking the encoding. Values that are not valid UTF-8 are
// written as Bytes directly in the tests.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Assigns through operator[], so a repeated key would keep the last value. Keys that differ in
// letter case stay separate entries.
TxtDictionary txt(std::initializer_list<std::pair<const char*, std::string_view>> entries) {
  TxtDictionary dictionary;
  for (auto& [key, value] : entries) dictionary[key] = bytes(value);
  return dictionary;
}

TEST(AirPlayReceiverTest, EmptyRecordHasNoFields) {
  EXPECT_EQ(AirPlayReceiver::parse({}), AirPlayReceiver{});
}

TEST(AirPlayReceiverTest, ReadsAllFourFieldsTrimmed) {
  auto receiver = AirPlayReceiver::parse(txt({{"features", " 0x5A7FFFF7,0x1E\n"},
                                              {"flags", "0x244"},
                                              {"model", "\u00a0AppleTV11,1\u2028"},
                                              {"deviceid", "\tAA:BB:CC:DD:EE:FF\r\n"},
                                              {"srcvers", "670.6.2"}}));
  // The piece after the comma supplies the upper 32 bits: 0x1E shifted left by 32, plus
  // 0x5A7FFFF7.
  EXPECT_EQ(receiver.features, 0x1E'5A7FFFF7ull);
  EXPECT_EQ(receiver.flags, 0x244u);
  EXPECT_EQ(receiver.model, "AppleTV11,1");
  EXPECT_EQ(receiver.deviceID, "AA:BB:CC:DD:EE:FF");
}

// Each piece is hexadecimal with or without the prefix, so "10" is 16, and "0x10,0x2" is 2 * 2^32
// + 16. One bad piece refuses the whole value instead of keeping the good half.
TEST(AirPlayReceiverTest, FeaturesValues) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"0x10,0x2", (2ull << 32) + 16},
      {"10", 16},
      {"0X80", 0x80},
      {"ffffffff", 0xFFFFFFFF},
      {"0x1, 0x2", (2ull << 32) + 1},
      {"0x1,\t0x2 ", (2ull << 32) + 1},
      {"100000000", std::nullopt},  // one piece beyond 32 bits
      {"0x1,0x100000000", std::nullopt},
      {"1,2,3", std::nullopt},
      {"1,", std::nullopt},
      {",1", std::nullopt},
      {"1,,2", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"0x1g", std::nullopt},
      {"1,\n2", std::nullopt},  // line breaks are not trimmed inside a piece
      {"0x\u0661", std::nullopt},  // a non-ASCII digit
  };
  // Both entry points must agree: what parseFeatures refuses has to leave the field absent after
  // parse.
  for (const auto& c : cases) {
    EXPECT_EQ(AirPlayReceiver::parseFeatures(c.text), c.expected) << c.text;
    EXPECT_EQ(AirPlayReceiver::parse(txt({{"features", c.text}})).features, c.expected) << c.text;
  }
}

// Flags are one hexadecimal number of up to 64 bits, so "44" is 4 * 16 + 4 = 68. Unlike features,
// a comma is refused.
TEST(AirPlayReceiverTest, FlagsValues) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"0x44", 68},
      {"44", 68},
      {"FFFFFFFFFFFFFFFF", UINT64_MAX},
      {"0x0000000000000000001", 1},  // leading zeros do not count against 64 bits
      {"1FFFFFFFFFFFFFFFF", std::nullopt},
      {"+44", std::nullopt},
      {"0x", std::nullopt},
      {"0xZ", std::nullopt},
      {"4,4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AirPlayReceiver::parse(txt({{"flags", c.text}})).flags, c.expected) << c.text;
}

// The all-lower-case spelling takes precedence when both are present, but another spelling is
// enough on its own, as MODEL shows.
TEST(AirPlayReceiverTest, KeysIgnoreLetterCaseAndLowerCaseWins) {
  auto receiver = AirPlayReceiver::parse(txt({{"DeviceID", "upper"}, {"deviceid", "lower"}, {"MODEL", "AppleTV5,3"}}));
  EXPECT_EQ(receiver.deviceID, "lower");
  EXPECT_EQ(receiver.model, "AppleTV5,3");
}

TEST(AirPlayReceiverTest, UnusableValuesLeaveEarlierOnesStanding) {
  TxtDictionary record = txt({{"DEVICEID", "kept"}, {"Model", "AppleTV6,2"}});
  // Trimming leaves nothing of this value, and an empty result must not replace the one found
  // under the other spelling.
  record["deviceid"] = bytes(" \t\u3000 ");
  record["model"] = Bytes{0xC3, 0x28};  // not UTF-8
  record["features"] = Bytes{0xFF, 0x80};
  auto receiver = AirPlayReceiver::parse(record);
  EXPECT_EQ(receiver.deviceID, "kept");
  EXPECT_EQ(receiver.model, "AppleTV6,2");
  EXPECT_EQ(receiver.features, std::nullopt);
}

// One bad sequence refuses the whole value, even after a valid "A"; no replacement character is
// put in.
TEST(AirPlayReceiverTest, UndecodableUtf8IsRefused) {
  // Overlong "/", a surrogate, beyond U+10FFFF, a cut sequence.
  const Bytes bad[] = {{0xC0, 0xAF}, {0xED, 0xA0, 0x80}, {0xF4, 0x90, 0x80, 0x80}, {'A', 0xE2, 0x82}};
  for (const auto& value : bad) {
    TxtDictionary record;
    record["model"] = value;
    EXPECT_EQ(AirPlayReceiver::parse(record).model, std::nullopt);
  }
  // Well-formed two-byte and four-byte sequences must come through unchanged.
  TxtDictionary good;
  good["model"] = bytes("T\u00e9l\u00e9 \U0001F4FA");
  EXPECT_EQ(AirPlayReceiver::parse(good).model, "T\u00e9l\u00e9 \U0001F4FA");
}

TEST(AirPlayReceiverTest, IsMac) {
  struct Case {
    std::optional<std::string> model;
    bool mac;
  };
  const Case cases[] = {{"Mac14,7", true},      {"iMac21,1", true},   {"MacBookPro18,3", true},
                        {"Macmini9,1", true},   {"macbook", false},   {"AppleTV11,1", false},
                        {" Mac14,7", false},    {std::nullopt, false}};
  for (const auto& c : cases) {
    AirPlayReceiver receiver;
    // Set directly because parse would trim the leading space, and the case with the space shows
    // that the match starts at the first character.
    receiver.model = c.model;
    EXPECT_EQ(receiver.isMac(), c.mac) << c.model.value_or("(none)");
  }
}

TEST(AirPlayReceiverTest, EqualityAndHashCoverEveryField) {
  AirPlayReceiver base;
  base.features = 0x80;
  base.flags = 4;
  base.model = "AppleTV11,1";
  base.deviceID = "AA";
  // Index 0 stays equal to base and each other entry changes one field, so a field left out of the
  // comparison or the hash makes two entries coincide.
  std::vector<AirPlayReceiver> variants(5, base);
  variants[1].features.reset();
  variants[2].flags = 0;  // present zero differs from absent
  variants[3].model.reset();
  variants[4].deviceID = "aa";
  std::unordered_set<std::size_t> hashes;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    for (std::size_t k = 0; k < variants.size(); ++k) EXPECT_EQ(variants[i] == variants[k], i == k);
    hashes.insert(std::hash<AirPlayReceiver>{}(variants[i]));
  }
  EXPECT_EQ(hashes.size(), variants.size());
  // The variants compare flags 4 with 0; this pair adds absent against zero, which a hash built on
  // value_or(0) would merge.
  AirPlayReceiver noFlags = base, zeroFlags = base;
  noFlags.flags.reset();
  zeroFlags.flags = 0;
  EXPECT_NE(std::hash<AirPlayReceiver>{}(noFlags), std::hash<AirPlayReceiver>{}(zeroFlags));
  EXPECT_EQ(std::hash<AirPlayReceiver>{}(base), std::hash<AirPlayReceiver>{}(AirPlayReceiver(base)));
}

// Hostile records: whatever the bytes, parsing ends with sane fields.
TEST(AirPlayReceiverTest, SurvivesRandomRecords) {
  // The fixed seed gives the same records on each run, so a failure can be repeated.
  std::mt19937 random(20261216);
  auto randomBytes = [&](std::size_t maxLength) {
    Bytes value(random() % (maxLength + 1));
    // About a quarter of the bytes come from characters that matter to number parsing and
    // trimming, which purely random bytes would seldom produce.
    for (auto& b : value) b = std::uint8_t(random() % 4 == 0 ? "0x,fF \t\n"[random() % 8] : random());
    return value;
  };
  const char* keys[] = {"features", "FEATURES", "flags", "model", "deviceid", "DeviceId"};
  for (int round = 0; round < 1000; ++round) {
    TxtDictionary record;
    for (int i = 0; i < 8; ++i) {
      Bytes rawKey = randomBytes(10);
      // Three of the eight keys per record are random bytes; the others are known names, so the
      // field parsers are reached too.
      std::string key = i % 3 == 0 ? std::string(rawKey.begin(), rawKey.end()) : keys[random() % 6];
      // Ten of the thousand rounds allow values of up to 70000 bytes.
      record[key] = randomBytes(round % 100 == 0 ? 70000 : 300);
    }
    auto receiver = AirPlayReceiver::parse(record);
    if (receiver.model) {
      EXPECT_FALSE(receiver.model->empty());
    }
    if (receiver.deviceID) {
      EXPECT_FALSE(receiver.deviceID->empty());
    }
  }
  // A known key must still be found among thousands of unknown ones.
  TxtDictionary many;
  for (int i = 0; i < 5000; ++i) many["key" + std::to_string(i)] = bytes("0x80");
  many["features"] = bytes("0x80");
  EXPECT_EQ(AirPlayReceiver::parse(many).features, 0x80u);
}

}  // namespace
}  // namespace pelorin
