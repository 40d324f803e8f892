/*
 * Feeds the TXT record decoder a hand-made record with odd entries, then random bytes and a very
 * large record, and passes each random result on to AirPlayReceiver::parse so both layers meet the
 * same malformed input.
 */
#include <gtest/gtest.h>

#include <random>

#include "airplay/airplay_receiver.h"
#include "platform/dnssd/service_browser.h"

namespace pelorin::dnssd {
namespace {

Bytes txt(std::vector<std::string> entries) { return txtRecordFromEntries(entries); }

TEST(TxtRecordTest, DecodesEntries) {
  // The first fn wins over the second, and the entry with an empty key is dropped.
  Bytes data = txt({"fn=TV Salon", "empty=", "flag", "=nokey", "fn=second", "bin=\x01\x02"});
  data.push_back(2);
  data.push_back(0xFF);
  data.push_back('=');  // a key that is not UTF-8
  const auto dictionary = dictionaryFromTxtRecord(data);
  EXPECT_EQ(dictionary, (TxtDictionary{{"fn", Bytes{'T', 'V', ' ', 'S', 'a', 'l', 'o', 'n'}},
                                              {"empty", {}},
                                              {"flag", {}},
                                              {"bin", {1, 2}}}));
  // A length running past the end stops the record.
  EXPECT_EQ(dictionaryFromTxtRecord(Bytes{3, 'a', '=', 'b', 9, 'c'}).size(), 1u);
}

TEST(TxtRecordTest, SurvivesHostileRecords) {
  std::mt19937 random(16122026);
  for (int round = 0; round < 3000; ++round) {
    Bytes data(random() % 2000);
    // One byte in three is '=', 5 or 10, so separators and short lengths turn up often enough to
    // form entries.
    for (auto& b : data) b = std::uint8_t(random() % 3 ? random() : "=\x05\x0a"[random() % 3]);
    const auto dictionary = dictionaryFromTxtRecord(data);
    for (const auto& [key, value] : dictionary) {
      EXPECT_FALSE(key.empty());
      // The length byte allows 255 bytes, and the '=' takes one of them.
      EXPECT_LE(key.size() + value.size(), 254u);
    }
    const auto receiver = AirPlayReceiver::parse(dictionary);
    if (receiver.model) {
      EXPECT_FALSE(receiver.model->empty());
    }
  }
  std::vector<std::string> entries;
  for (int i = 0; i < 10000; ++i) entries.push_back(std::string("k").append(std::to_string(i)).append("=v"));
  EXPECT_EQ(dictionaryFromTxtRecord(txt(entries)).size(), 10000u);
}

}  // namespace
}  // namespace pelorin::dnssd
