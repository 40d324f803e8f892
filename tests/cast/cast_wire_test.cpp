/*
 * Checks the Cast message codec with hand-written bytes, a table of faulty records, streams cut
 * into chunks, mutated records, and a separate protobuf implementation run as a Python process.
 * Small builders at the top assemble records field by field, including ones that CastWire::encode
 * refuses to produce, so that decode can be given faulty input. Refusals are compared by their
 * French text, which errorOf extracts from CastError. The decodeFailures table serves two tests,
 * once with the plain texts and once with a marked strings table installed, which is shared state
 * that the second test clears at its end.
 */
#include "cast/cast_wire.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <random>
#include <sstream>

#include "base/localized.h"
#include "support/process.h"
#include "support/tree_paths.h"

namespace pelorin {
namespace {

// Collects the hex digits first and pairs them afterwards, so spaces may stand anywhere: "AC 02"
// and "AC02" both give the bytes AC and 02. A last digit without a partner is ignored.
Bytes hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    // The cast is needed because std::isxdigit has undefined behaviour for a negative char.
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Writes lowercase digits, which matters because the peer test compares this text directly with
// the hex that the Python process prints.
std::string toHex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Takes the left operand by value, so a chain of additions appends to a temporary and leaves the
// named operands unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Only CastError is turned into text; another exception type escapes and fails the test. The "(no
// error)" result makes a missing refusal show up as a mismatch, and also lets a test expect
// success.
std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const CastError& error) {
    return error.message;
  }
  return "(no error)";
}

CastWire::Message textMessage(std::string text) {
  return {"sender-0", "receiver-0", "urn:x-cast:com.google.cast.tp.heartbeat", std::move(text), std::nullopt};
}

// A record with the routing fields and a chosen tail.
Bytes routed(const Bytes& tail) {
  // The tail comes after valid routing, so a case can repeat a field there, as "source twice" does
  // with field 2, or leave out the payload.
  return CastWire::integer(1, 0) + CastWire::bytes(2, "s") + CastWire::bytes(3, "d") + CastWire::bytes(4, "n") + tail;
}

TEST(CastWireTest, WorkedFramesMatchByteForByte) {
  Bytes nonce;
  for (int i = 0; i < 16; ++i) nonce.push_back(i);
  CastWire::Message challenge{"sender-0", "receiver-0", "urn:x-cast:com.google.cast.tp.deviceauth", std::nullopt,
                              hex("0A 16 08 01 12 10") + nonce + hex("18 01")};
  // The prefix 5E is 94, the record length without the prefix itself: 2 bytes of version, 10 of
  // source, 12 of destination, 42 of namespace, 2 of payload type and 26 of binary payload. With
  // the four prefix bytes the frame is 98 long.
  const Bytes expectedChallenge =
      hex("00 00 00 5E 08 00 12 08") + ascii("sender-0") + hex("1A 0A") + ascii("receiver-0") + hex("22 28") +
      ascii("urn:x-cast:com.google.cast.tp.deviceauth") + hex("28 01 3A 18 0A 16 08 01 12 10") + nonce + hex("18 01");
  ASSERT_EQ(expectedChallenge.size(), 98u);
  EXPECT_EQ(CastWire::framed(challenge), expectedChallenge);

  const std::string ping = R"({"type":"PING"})";
  ASSERT_EQ(ping.size(), 15u);
  // Text travels as payload type 0 in field 6 (key 32), where the binary challenge has type 1 and
  // field 7 (key 3A). The record is 84 bytes, hex 54, and 88 with its prefix.
  const Bytes expectedPing = hex("00 00 00 54 08 00 12 08") + ascii("sender-0") + hex("1A 0A") + ascii("receiver-0") +
                             hex("22 27") + ascii("urn:x-cast:com.google.cast.tp.heartbeat") + hex("28 00 32 0F") +
                             ascii(ping);
  ASSERT_EQ(expectedPing.size(), 88u);
  EXPECT_EQ(CastWire::framed(textMessage(ping)), expectedPing);

  CastWire::Decoder decoder;
  // Both frames arrive in one call, so the decoder must go on after the first message and leave
  // nothing in its buffer.
  auto decoded = decoder.append(expectedChallenge + expectedPing);
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0], challenge);
  EXPECT_EQ(decoded[1], textMessage(ping));
  EXPECT_TRUE(decoder.buffer().empty());
}

TEST(CastWireTest, Varints) {
  EXPECT_EQ(CastWire::varint(0), hex("00"));
  // 300 is 2 * 128 + 44. The low seven bits go first with the continuation bit set, 44 + 128 = AC,
  // and then 02.
  EXPECT_EQ(CastWire::varint(300), hex("AC 02"));
  EXPECT_EQ(CastWire::varint(UINT64_MAX), hex("FF FF FF FF FF FF FF FF FF 01"));

  // Tenth byte 01 sets bit 63; overlong encodings are accepted.
  auto big = CastWire::fields(hex("08 FF FF FF FF FF FF FF FF FF 01 10 80 00"));
  ASSERT_EQ(big.size(), 2u);
  EXPECT_EQ(big[0].integer, UINT64_MAX);
  EXPECT_EQ(big[1].integer, 0u);
  // Nine bytes carry 63 bits, which leaves the tenth room for bit 63 alone. A tenth byte of 02
  // would set bit 64, so it is refused rather than cut off.
  EXPECT_EQ(errorOf([] { CastWire::fields(hex("08 80 80 80 80 80 80 80 80 80 02")); }),
            "Entier protobuf trop grand");
}

// An empty payload is still written, as its key and a zero length. Without those two bytes the
// decoder could not tell an empty body from an absent one.
TEST(CastWireTest, EmptyPayloadsRoundTrip) {
  auto text = textMessage("");
  auto record = CastWire::encode(text);
  EXPECT_EQ(Bytes(record.end() - 2, record.end()), hex("32 00"));
  EXPECT_EQ(CastWire::decode(record), text);

  CastWire::Message binary{"a", "b", "c", std::nullopt, Bytes{}};
  record = CastWire::encode(binary);
  EXPECT_EQ(Bytes(record.end() - 2, record.end()), hex("3A 00"));
  EXPECT_EQ(CastWire::decode(record), binary);
}

TEST(CastWireTest, EncodeRefusals) {
  auto both = textMessage("x");
  both.binary = Bytes{1};
  auto neither = textMessage("x");
  neither.text.reset();
  auto noSource = textMessage("x");
  noSource.source.clear();
  auto noNamespace = textMessage("x");
  noNamespace.nameSpace.clear();
  EXPECT_EQ(errorOf([&] { CastWire::encode(both); }), "Corps Cast invalide");
  EXPECT_EQ(errorOf([&] { CastWire::encode(neither); }), "Corps Cast invalide");
  // Goes through framed instead of encode, to show that framing applies the same routing check.
  EXPECT_EQ(errorOf([&] { CastWire::framed(noSource); }), "Routage Cast absent");
  EXPECT_EQ(errorOf([&] { CastWire::encode(noNamespace); }), "Routage Cast absent");

  // The record around a text payload of n bytes: header bytes + key + 3-byte length.
  const std::size_t overhead = CastWire::encode(textMessage(std::string(20000, 'x'))).size() - 20000;
  // The overhead measured with 20000 characters fits this payload only while both lengths take
  // three varint bytes, that is from 16384 to 2097151. One more character must then tip the record
  // over the limit.
  const auto exact = textMessage(std::string(CastWire::kMaxRecord - overhead, 'x'));
  EXPECT_EQ(CastWire::encode(exact).size(), CastWire::kMaxRecord);
  const auto over = textMessage(std::string(CastWire::kMaxRecord - overhead + 1, 'x'));
  EXPECT_EQ(errorOf([&] { CastWire::encode(over); }), "Message Cast trop grand");
}

TEST(CastWireTest, FieldReader) {
  Bytes many;
  for (int i = 0; i < 4096; ++i) many = many + CastWire::integer(9, i);
  EXPECT_EQ(CastWire::fields(many).size(), 4096u);
  // The 4096 fields take about 12 KB, less than the 20000-byte text encoded above, so it is the
  // field count that is refused here and not the size.
  EXPECT_EQ(errorOf([&] { CastWire::fields(many + CastWire::integer(9, 1)); }), "Trop de champs protobuf");

  // A key is the field number times 8 plus the wire type: 09 is field 1 with eight fixed bytes, 15
  // is field 2 with four, 1A is field 3 with a length, and 20 is field 4 with a varint. Fixed
  // values are kept as raw bytes in wire order, not converted to integers.
  auto typed = CastWire::fields(hex("09 0102030405060708 15 0A0B0C0D 1A 02 AABB 20 05"));
  ASSERT_EQ(typed.size(), 4u);
  EXPECT_EQ(typed[0], (CastWire::Field{1, std::nullopt, hex("0102030405060708")}));
  EXPECT_EQ(typed[1], (CastWire::Field{2, std::nullopt, hex("0A0B0C0D")}));
  EXPECT_EQ(typed[2], (CastWire::Field{3, std::nullopt, hex("AABB")}));
  EXPECT_EQ(typed[3], (CastWire::Field{4, 5u, std::nullopt}));
  EXPECT_TRUE(CastWire::fields({}).empty());

  // The largest key accepted is 4294967295 (field 536870911, wire type 7 refused as a type).
  EXPECT_EQ(errorOf([] { CastWire::fields(CastWire::varint(0xFFFFFFF8ull) + hex("00")); }), "(no error)");
  EXPECT_EQ(errorOf([] { CastWire::fields(CastWire::varint(0x100000000ull) + hex("00")); }),
            "Champ protobuf invalide");
  // A zero key byte would give "Champ protobuf invalide", so this text shows that the size is
  // checked before any field is read.
  EXPECT_EQ(errorOf([] { CastWire::fields(Bytes(CastWire::kMaxRecord + 1, 0)); }), "Message Cast trop grand");

  const std::vector<CastWire::Field> twice{{2, 1u, {}}, {2, 2u, {}}};
  // A repeated field is an error, but an absent one is just an empty result, which leaves the
  // caller to decide whether the field is required.
  EXPECT_EQ(errorOf([&] { CastWire::single(twice, 2); }), "Champ Cast dupliqué");
  EXPECT_FALSE(CastWire::single(twice, 3).has_value());
}

// One faulty record with the exact text that decode must throw; name identifies the case in
// failure output.
struct DecodeCase {
  const char* name;
  Bytes record;
  const char* message;
  // True when the message is looked up in the strings table, false when it is thrown as written.
  bool throughL;
};

// Valid fields surround a fault where an earlier check would otherwise refuse the record first.
// "text without body", for example, has full routing and payload type 0, so the missing field 6 is
// all that is left to refuse.
std::vector<DecodeCase> decodeFailures() {
  const Bytes text0 = CastWire::integer(5, 0) + CastWire::bytes(6, "{}");
  // Some of the raw bytes: 4B is field 9 with wire type 3, 32 05 41 announces five bytes for field
  // 6 and supplies one, and a lone 08 is the key of field 1 without a value. C3 28 is a lead byte
  // with no continuation byte after it, and ED A0 80 encodes the surrogate U+D800, which UTF-8
  // forbids.
  return {
      {"key byte 00", hex("00"), "Champ protobuf invalide", false},
      {"group start in an ignored field", routed(text0) + hex("4B"), "Type protobuf non pris en charge", true},
      {"length beyond the end", routed(CastWire::integer(5, 0)) + hex("32 05 41"), "Protobuf tronqué", true},
      {"key cut", hex("08"), "Protobuf tronqué", true},
      {"version absent", CastWire::bytes(2, "s") + CastWire::bytes(3, "d") + CastWire::bytes(4, "n") + text0,
       "Version Cast non prise en charge", true},
      {"version 1", CastWire::integer(1, 1) + CastWire::bytes(2, "s") + CastWire::bytes(3, "d") +
                        CastWire::bytes(4, "n") + text0,
       "Version Cast non prise en charge", true},
      {"version as bytes", CastWire::bytes(1, "") + CastWire::bytes(2, "s") + CastWire::bytes(3, "d") +
                               CastWire::bytes(4, "n") + text0,
       "Version Cast non prise en charge", true},
      {"continuation", routed(text0) + CastWire::integer(8, 1), "Fragment Cast non pris en charge", true},
      {"payload type absent", routed(CastWire::bytes(6, "x")), "Encodage Cast invalide", false},
      {"payload type 2", routed(CastWire::integer(5, 2) + CastWire::bytes(6, "x")), "Encodage Cast invalide", false},
      {"source twice", routed(text0) + CastWire::bytes(2, "t"), "Champ Cast dupliqué", true},
      {"source not UTF-8", CastWire::integer(1, 0) + CastWire::bytes(2, Bytes{0xC3, 0x28}) + CastWire::bytes(3, "d") +
                               CastWire::bytes(4, "n") + text0,
       "Texte Cast invalide", true},
      {"destination absent", CastWire::integer(1, 0) + CastWire::bytes(2, "s") + CastWire::bytes(4, "n") + text0,
       "Texte Cast invalide", true},
      {"namespace as varint", CastWire::integer(1, 0) + CastWire::bytes(2, "s") + CastWire::bytes(3, "d") +
                                  CastWire::integer(4, 7) + text0,
       "Texte Cast invalide", true},
      {"empty destination", CastWire::integer(1, 0) + CastWire::bytes(2, "s") + CastWire::bytes(3, "") +
                                CastWire::bytes(4, "n") + text0,
       "Routage Cast absent", false},
      {"text with binary field", routed(text0 + CastWire::bytes(7, "x")), "Corps Cast ambigu", false},
      {"binary with only a text field", routed(CastWire::integer(5, 1) + CastWire::bytes(6, "x")), "Corps Cast ambigu",
       false},
      {"binary without body", routed(CastWire::integer(5, 1)), "Corps Cast absent", false},
      {"binary body as varint", routed(CastWire::integer(5, 1) + CastWire::integer(7, 1)), "Corps Cast absent", false},
      {"text without body", routed(CastWire::integer(5, 0)), "Texte Cast invalide", true},
      {"text not UTF-8", routed(CastWire::integer(5, 0) + CastWire::bytes(6, Bytes{0xED, 0xA0, 0x80})),
       "Texte Cast invalide", true},
  };
}

TEST(CastWireTest, DecodeRefusesEachFaultWithItsText) {
  for (const auto& c : decodeFailures()) {
    EXPECT_EQ(errorOf([&] { CastWire::decode(c.record); }), c.message) << c.name;
  }
}

// Gives every message in the table a marked translation, such as «Champ Cast dupliqué». Marks in
// the thrown text then show that it was looked up, and their absence that it was not, so a change
// in either direction fails.
TEST(CastWireTest, OnlySomeTextsGoThroughLocalisation) {
  std::vector<std::pair<std::string, std::string>> table;
  for (const auto& c : decodeFailures()) table.emplace_back(c.message, std::string("«") + c.message + "»");
  setStringsTableForTesting(table);
  for (const auto& c : decodeFailures()) {
    const std::string expected = c.throughL ? std::string("«") + c.message + "»" : c.message;
    EXPECT_EQ(errorOf([&] { CastWire::decode(c.record); }), expected) << c.name;
  }
  // The table outlives the test, so it is emptied here to keep the marked texts away from later
  // tests. EXPECT rather than ASSERT in the loop lets a mismatch still reach this line.
  setStringsTableForTesting({});
}

TEST(CastWireTest, DecodeAcceptsIgnorableFields) {
  const Bytes body = CastWire::integer(5, 0) + CastWire::bytes(6, "{}");
  // Field 9 appears four times, once in each accepted wire type (49 has eight fixed bytes, 4D has
  // four), so neither repetition nor type matters for an ignored field. Field 8 is accepted with
  // value 0, while the "continuation" case is refused for value 1.
  const Bytes extras = CastWire::integer(9, 1) + CastWire::bytes(9, "x") + hex("49 0000000000000000 4D 00000000") +
                       CastWire::integer(8, 0);
  // Routing comes last here, so decode must not depend on the order of the fields.
  auto message = CastWire::decode(extras + body + routed({}));
  EXPECT_EQ(message, (CastWire::Message{"s", "d", "n", "{}", std::nullopt}));
}

// Adds the big-endian length prefix without any checks, so a test can frame records that
// CastWire::framed would not build. A record of 94 bytes gets 00 00 00 5E.
Bytes frame(const Bytes& record) {
  const auto n = static_cast<std::uint32_t>(record.size());
  return Bytes{std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)} + record;
}

TEST(CastWireTest, DecoderChunking) {
  const Bytes a = CastWire::framed(textMessage("a"));
  const Bytes b = CastWire::framed(textMessage("b"));

  CastWire::Decoder split;
  // Three bytes do not even complete the length prefix. The next piece completes it but not the
  // record, and the last finishes the first frame and leaves five bytes of the second waiting.
  EXPECT_TRUE(split.append(Bytes(a.begin(), a.begin() + 3)).empty());
  EXPECT_TRUE(split.append(Bytes(a.begin() + 3, a.begin() + 20)).empty());
  auto got = split.append(Bytes(a.begin() + 20, a.end()) + Bytes(b.begin(), b.begin() + 5));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], textMessage("a"));
  EXPECT_EQ(split.buffer().size(), 5u);

  // A failing frame in the middle: only the error, and the buffer starts with it.
  const Bytes bad = frame(routed(CastWire::integer(5, 3)));
  CastWire::Decoder middle;
  // The first message was already decoded and removed from the buffer when the error is thrown, so
  // the caller never receives it from this call.
  EXPECT_EQ(errorOf([&] { middle.append(a + bad + b); }), "Encodage Cast invalide");
  EXPECT_EQ(middle.buffer(), bad + b);
}

TEST(CastWireTest, DecoderLengthLimits) {
  // Lengths 0, 65537 and 4294967295 are refused from the prefix alone, before any of the body has
  // arrived.
  for (const Bytes& prefix : {hex("00 00 00 00"), hex("00 01 00 01"), hex("FF FF FF FF")}) {
    CastWire::Decoder decoder;
    EXPECT_EQ(errorOf([&] { decoder.append(prefix); }), "Taille Cast invalide");
  }
  CastWire::Decoder waiting;
  // 65536 is the largest length accepted. With 65535 bytes of body the frame is one byte short, so
  // the decoder waits and holds 4 + 65535 = 65539 bytes.
  EXPECT_TRUE(waiting.append(hex("00 01 00 00") + Bytes(65535, 0)).empty());
  EXPECT_EQ(waiting.buffer().size(), 65539u);
}

// Builds a message that encode accepts. The routing texts have at least one piece because empty
// ones are refused, while the payload may be empty. The pieces mix UTF-8 characters of one to four
// bytes with a quote and a percent sign.
CastWire::Message randomMessage(std::mt19937& rng) {
  auto text = [&](std::size_t minimum) {
    static const std::vector<std::string> pieces{"a", "Z", "0", ":", ".", "é", "€", "😀", "%", "\"", " "};
    std::string out;
    const std::size_t n = minimum + rng() % 30;
    for (std::size_t i = 0; i < n; ++i) out += pieces[rng() % pieces.size()];
    return out;
  };
  // A braced list is evaluated from left to right, so a given seed yields the same texts in the
  // same fields.
  CastWire::Message m{text(1), text(1), text(1), std::nullopt, std::nullopt};
  if (rng() % 2) {
    m.text = text(0);
  } else {
    Bytes data(rng() % 400);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(rng());
    m.binary = data;
  }
  return m;
}

TEST(CastWireTest, RandomRoundTripsAndGarbageOnlyEverThrowCastError) {
  std::mt19937 rng(20261216);
  std::vector<CastWire::Message> sent;
  Bytes stream;
  for (int i = 0; i < 300; ++i) {
    sent.push_back(randomMessage(rng));
    stream = stream + CastWire::framed(sent.back());
  }
  // Any chunking of the stream gives the same messages.
  CastWire::Decoder decoder;
  std::vector<CastWire::Message> received;
  for (std::size_t at = 0; at < stream.size();) {
    // Takes 1 to 700 bytes, limited to what remains; the minimum of 1 guarantees that the loop
    // advances.
    const std::size_t n = std::min<std::size_t>(1 + rng() % 700, stream.size() - at);
    for (auto& m : decoder.append(Bytes(stream.begin() + at, stream.begin() + at + n))) received.push_back(m);
    at += n;
  }
  EXPECT_EQ(received, sent);

  // Mutated and random records: a message or a CastError, nothing else.
  for (int i = 0; i < 20000; ++i) {
    Bytes record = CastWire::encode(sent[i % sent.size()]);
    const int flips = 1 + rng() % 4;
    for (int f = 0; f < flips; ++f) record[rng() % record.size()] = static_cast<std::uint8_t>(rng());
    // About a quarter of the records are cut to a random length, possibly zero, and about one in
    // eight is then replaced by up to 63 random bytes.
    if (rng() % 4 == 0) record.resize(rng() % (record.size() + 1));
    if (rng() % 8 == 0) {
      record.resize(rng() % 64);
      for (auto& byte : record) byte = static_cast<std::uint8_t>(rng());
    }
    try {
      auto m = CastWire::decode(record);
      // Whatever decode accepts must hold exactly one of text and binary.
      EXPECT_NE(m.text.has_value(), m.binary.has_value());
    } catch (const CastError&) {
    }
    CastWire::Decoder fuzzed;
    try {
      // A zero length would be refused at the prefix, so an empty record is replaced by one zero
      // byte to get as far as decoding.
      fuzzed.append(frame(record.empty() ? Bytes{0} : record));
    } catch (const CastError&) {
    }
  }
}

// Our records as an independent protobuf implementation reads them, and its
// records as we read them.
TEST(CastWireTest, AgreesWithAnIndependentProtobufImplementation) {
  std::mt19937 rng(7);
  std::vector<CastWire::Message> ours;
  std::string requests;
  for (int i = 0; i < 100; ++i) {
    ours.push_back(randomMessage(rng));
    requests += "{\"check\": \"" + toHex(CastWire::encode(ours.back())) + "\"}\n";
  }
  // The requests are one JSON object per line: first our 100 records to check, then a single
  // request for 100 generated ones. The loop below relies on the answers coming back in that
  // order.
  requests += "{\"generate\": 100, \"seed\": 11}\n";
  auto peer = testing::runProcess({"/usr/bin/python3", testing::sourcePath("tests/cast/cast_message_peer.py")}, requests);
  ASSERT_EQ(peer.exitCode, 0) << peer.errors;

  std::istringstream lines(peer.output);
  std::string line;
  Json::Reader reader;
  std::size_t index = 0;
  while (std::getline(lines, line)) {
    Json::Value v;
    ASSERT_TRUE(reader.parse(line, v)) << line;
    CastWire::Message theirs{v["source"].asString(), v["destination"].asString(), v["namespace"].asString(),
                             std::nullopt, std::nullopt};
    // isMember separates an empty payload from an absent one, which asString alone would not.
    if (v.isMember("text")) theirs.text = v["text"].asString();
    if (v.isMember("binary")) theirs.binary = hex(v["binary"].asString());
    if (index < ours.size()) {
      EXPECT_EQ(theirs, ours[index]) << "record " << index;
      EXPECT_EQ(v["version"].asInt(), 0);
      EXPECT_EQ(v["payload_type"].asInt(), ours[index].binary ? 1 : 0);
      // Equal bytes after the peer writes the record again show that both sides agree on field
      // order and on writing zero values, not just on the meaning.
      EXPECT_EQ(v["reserialized"].asString(), toHex(CastWire::encode(ours[index])));
    } else {
      EXPECT_EQ(CastWire::decode(hex(v["hex"].asString())), theirs) << line;
    }
    ++index;
  }
  // 100 checked and 100 generated records; without this count, a peer that stopped early would
  // pass unnoticed.
  EXPECT_EQ(index, 200u);
}

}  // namespace
}  // namespace pelorin
