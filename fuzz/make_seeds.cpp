// Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/:
// valid messages and records like those of the unit tests, some with one
// fault each. The device-auth seeds carry a test PKI valid at the targets'
// fixed instant. Run once when a target's input format changes:
//   build/fuzz/fuzz/fuzz_make_seeds fuzz/corpus
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "cast/cast_auth.h"
#include "cast/cast_wire.h"
#include "fuzz_time.h"
#include "platform/dnssd/service_browser.h"
#include "support/test_pki.h"

namespace {

using pelorin::Bytes;
using pelorin::CastWire;
namespace fs = std::filesystem;

// main sets this before it calls any builder, and write puts each target's folder beneath it.
// settings has a local of the same name that hides it there, but write still uses this one.
fs::path root;

// The file is truncated, so a second run replaces a seed of the same name. Two seeds of one target
// must therefore have different names, or the later one overwrites the earlier. A seed dropped
// from this program stays in the folder until someone deletes it.
void write(const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(root / target);
  std::ofstream out(root / target / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Copies the characters as they are, with no terminator and no length, so it suits the last part
// of a seed, which a target reads as the rest of its input.
Bytes text(const std::string& value) { return Bytes(value.begin(), value.end()); }

// The left operand is taken by value, so a chain of + extends one temporary and leaves named
// operands such as a shared prefix unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The targets' two-byte length prefix.
Bytes piece(const Bytes& bytes) {
  // High byte first, as FuzzInput::piece reads it: 300 bytes get the prefix 0x01 0x2C. The casts
  // keep only 16 bits of the size, so the content must not exceed 65535 bytes. Empty content still
  // gives two zero bytes, which keeps the later fields in their places.
  return Bytes{static_cast<std::uint8_t>(bytes.size() >> 8), static_cast<std::uint8_t>(bytes.size())} + bytes;
}
Bytes piece(const std::string& value) { return piece(text(value)); }

// Takes two digits at a time, so "82c9" gives 0x82 and 0xC9. An odd last digit is dropped by the
// loop's bound, and a pair that does not start with a hexadecimal digit makes std::stoi throw.
Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// With an empty indentation the writer puts everything on one line, without the spaces and line
// breaks of its default style.
std::string json(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Builds a text message only: the last field, the binary payload, stays unset. The device-auth
// message in castWire is spelled out by hand because it needs the opposite, no text and some
// bytes.
CastWire::Message message(const std::string& source, const std::string& nameSpace, const std::string& body) {
  return {source, "sender-0", nameSpace, body, std::nullopt};
}

const std::string kReceiverNs = "urn:x-cast:com.google.cast.receiver";
const std::string kHeartbeatNs = "urn:x-cast:com.google.cast.tp.heartbeat";
const std::string kConnectionNs = "urn:x-cast:com.google.cast.tp.connection";
const std::string kWebrtcNs = "urn:x-cast:com.google.cast.webrtc";

// The same three messages feed two targets: encoded one to a file for the record target, and
// framed back to back for the stream target.
void castWire() {
  const std::vector<CastWire::Message> messages = {
      message("receiver-0", kHeartbeatNs, R"({"type":"PING"})"),
      message("receiver-0", kReceiverNs,
              R"({"type":"RECEIVER_STATUS","requestId":1,"status":{"applications":[{"appId":"674A0243","transportId":"web-5","sessionId":"s-5"}],"volume":{"level":0.5,"muted":false}}})"),
      {"receiver-0", "sender-0", "urn:x-cast:com.google.cast.tp.deviceauth", std::nullopt, Bytes{0x1a, 0x02, 0x08, 0x00}},
  };
  // The file name comes from the position in the list, so inserting a message before the end
  // changes what the later names hold.
  for (std::size_t i = 0; i < messages.size(); ++i) write("cast_record", "message" + std::to_string(i), CastWire::encode(messages[i]));
  Bytes wrongVersion = CastWire::encode(messages[0]);
  // Only the second byte changes, so everything else stays as in message0. This relies on encode
  // placing the version's value right after its one-byte field tag.
  wrongVersion[1] = 1;
  write("cast_record", "wrong-version", wrongVersion);

  Bytes stream;
  for (const auto& m : messages) stream = stream + CastWire::framed(m);
  write("cast_stream", "three-in-chunks-of-1-4-9", Bytes{1, 2, 3, 0} + stream);
  // Read as the four-byte big-endian length of a Cast frame, 0, 1, 0, 1 announces 65537 bytes, yet
  // a single byte follows. The valid frame in front means the parser has already delivered a
  // message when it meets the bad length.
  write("cast_stream", "bad-length-after-one", Bytes{0} + CastWire::framed(messages[0]) + Bytes{0, 1, 0, 1, 0});
}

void deviceAuth() {
  using namespace pelorin::testing;
  // The certificates are issued around the instant in fuzz_time.h and not the current time, so
  // seeds made on another day are still valid when the targets check them.
  const std::int64_t now = pelorin::fuzzing::kFuzzNow;
  TestDeviceIdentity tv(now);
  const Bytes nonce(16, 0x5A);
  const Bytes packedIntermediates = pelorin::CastAuth::packed({tv.intermediate.der()});
  const Bytes packedRoots = pelorin::CastAuth::packed({tv.root.der()});
  // The flag byte before the TLS certificate must name the hash the signature was made with, so
  // both come from the same loop variable. The TLS certificate goes last without a length, as the
  // rest of the input.
  for (bool sha256 : {true, false}) {
    Bytes signature = signAuthPayload(tv.device.key(), sha256, nonce, tv.tls.der());
    write("auth_check", sha256 ? "valid-sha256" : "legacy-sha1",
          piece(tv.device.der()) + piece(packedIntermediates) + piece(packedRoots) + piece(signature) +
              piece(nonce) + Bytes{static_cast<std::uint8_t>(sha256 ? 1 : 0)} + tv.tls.der());
  }
  // In spite of its name this is a real signature, made over an empty nonce and the TLS
  // certificate. The seed below still writes an empty piece for the nonce, since leaving it out
  // would shift every later field.
  Bytes unsigned_ = signAuthPayload(tv.device.key(), true, {}, tv.tls.der());
  write("auth_check", "legacy-without-nonce",
        piece(tv.device.der()) + piece(packedIntermediates) + piece(packedRoots) + piece(unsigned_) + piece(Bytes{}) +
            Bytes{1} + tv.tls.der());

  AuthReplyFields legacy;
  legacy.signature = unsigned_;
  legacy.deviceCertificate = tv.device.der();
  legacy.intermediates = {tv.intermediate.der()};
  legacy.hashAlgorithm = 1;
  // Both certificates carry a length here, unlike in auth_check, because the reply itself is the
  // part that runs to the end.
  const Bytes prefix = piece(tv.root.der()) + piece(tv.tls.der());
  write("auth_reply", "legacy-without-nonce", prefix + authReply(legacy));
  AuthReplyFields withNonce = legacy;
  withNonce.nonce = nonce;
  // The signature covers the nonce, so adding one to the copied reply means signing again; the old
  // signature would match only the empty nonce.
  withNonce.signature = signAuthPayload(tv.device.key(), true, nonce, tv.tls.der());
  write("auth_reply", "with-a-nonce", prefix + authReply(withNonce));
  AuthReplyFields refused;
  refused.errorField = true;
  write("auth_reply", "auth-error", prefix + authReply(refused));
}

// One message step of the channel target: source, destination and namespace
// chosen from its lists by index, then a text payload.
Bytes channelMessage(std::uint8_t source, std::uint8_t nameSpace, const std::string& body) {
  // The destination is fixed at index 1 and the 0 after the namespace marks a text payload. A PING
  // from source 0 on namespace 1 becomes 0, 0, 1, 1, 0, then the length 0x00 0x0F and the 15
  // characters of the JSON.
  return Bytes{0, source, 1, nameSpace, 0} + piece(body);
}

// Each seed opens with two bytes before its steps. Seeds that share the first byte share a state
// in their names: 0 awaiting authentication, 1 launching, 2 pending, 3 fallback, 4 connected.
void channel() {
  // Indexes into the target's lists: sources receiver-0 0, web-5 2;
  // namespaces connection 0, heartbeat 1, receiver 3, webrtc 4.
  Json::Value volume;
  volume["type"] = "RECEIVER_STATUS";
  volume["status"]["volume"]["level"] = 0.25;
  volume["status"]["volume"]["muted"] = true;
  volume["status"]["volume"]["controlType"] = "attenuation";
  Json::Value gone;
  gone["type"] = "RECEIVER_STATUS";
  // The array is assigned explicitly so that the JSON says [], a receiver that lists no
  // application. Merely naming the key would write null.
  gone["status"]["applications"] = Json::Value(Json::arrayValue);
  Json::Value refused;
  refused["type"] = "LAUNCH_ERROR";
  refused["requestId"] = 1;
  refused["reason"] = "NOT_FOUND";
  Json::Value allowed;
  allowed["type"] = "LAUNCH_STATUS";
  // A launch status names its request under launchRequestId, whereas the launch error above uses
  // requestId. Both give 1.
  allowed["launchRequestId"] = 1;
  allowed["status"] = "USER_ALLOWED";
  Json::Value running;
  running["type"] = "RECEIVER_STATUS";
  Json::Value application;
  application["appId"] = "674A0243";
  application["transportId"] = "web-5";
  application["sessionId"] = "s-5";
  running["status"]["applications"].append(application);

  write("cast_channel", "awaiting-auth-ping", Bytes{0, 0} + channelMessage(0, 1, R"({"type":"PING"})"));
  write("cast_channel", "launching-refused", Bytes{1, 1} + channelMessage(0, 3, json(refused)));
  write("cast_channel", "launching-allowed-running",
        Bytes{1, 0} + channelMessage(0, 3, json(allowed)) + channelMessage(0, 3, json(running)));
  // Two steps of kind 2 with 200 and 255 as their argument, and no message from the TV between
  // them.
  write("cast_channel", "pending-then-time", Bytes{2, 0} + Bytes{2, 200} + Bytes{2, 255});
  write("cast_channel", "fallback-running", Bytes{3, 4} + channelMessage(0, 3, json(running)));
  write("cast_channel", "connected-volume-answer-close",
        Bytes{4, 2} + channelMessage(0, 3, json(volume)) +
            channelMessage(2, 4, R"({"type":"ANSWER","seqNum":1,"result":"ok"})") + Bytes{3, 8} +
            channelMessage(0, 3, json(gone)));
  write("cast_channel", "connected-close", Bytes{4, 1} + channelMessage(2, 0, R"({"type":"CLOSE"})"));
  // Connected: the TV still lists our session, then a session of its own.
  Json::Value still = running;
  // Assigning a Json::Value copies it deeply, so running keeps "s-5" for the seeds that use it.
  // Element 0 exists because the copy already holds the one application.
  still["status"]["applications"][0]["sessionId"] = "session-5";
  Json::Value replaced = still;
  replaced["status"]["applications"][0]["sessionId"] = "s-6";
  write("cast_channel", "connected-still-running-then-replaced",
        Bytes{4, 0} + channelMessage(0, 3, json(still)) + channelMessage(0, 3, json(replaced)));
}

void receiverMessages() {
  // The first byte holds options and the JSON runs to the end without a length. The raw strings
  // join into one document. Its limits disagree on purpose of coverage: 62208000 pixels a second
  // is 1920 × 1080 × 30, so at full size the pixel rate allows 30 frames a second although the
  // dimensions state 60.
  write("receiver_message", "answer",
        Bytes{4} + text(R"({"type":"ANSWER","seqNum":1,"result":"ok","answer":{"udpPort":5000,"sendIndexes":[0,1],"ssrcs":[7,8],)"
                        R"("constraints":{"video":{"maxPixelsPerSecond":62208000,"maxDimensions":{"width":1920,"height":1080,"frameRate":"60/1"},"maxBitRate":10000000},)"
                        R"("audio":{"maxSampleRate":48000,"maxChannels":2,"maxBitRate":256000}},)"
                        R"("display":{"dimensions":{"width":1920,"height":1080,"frameRate":"60"}},"receiverRtcpEventLog":[0,1],"rtpExtensions":["adaptive_playout_delay"]}})"));
  // The smallest useful answer: one stream, with index 0 paired by position with ssrc 9, and no
  // constraints or display.
  write("receiver_message", "answer-4k-hevc",
        Bytes{1 | 8} + text(R"({"type":"ANSWER","seqNum":1,"result":"ok","answer":{"udpPort":5000,"sendIndexes":[0],"ssrcs":[9]}})"));
  write("receiver_message", "error",
        Bytes{0} + text(R"({"type":"ANSWER","seqNum":1,"result":"error","error":{"code":123,"description":"refusé"}})"));
}

// Each seed starts with the five bytes the target reads as a number, less one, for the newest
// frame id. In "everything" 0x2f is 47, so the newest frame is 46.
void rtcp() {
  // Built by the independent peer of the unit tests (cast_peer.py feedback).
  write("compound_rtcp", "everything",
        Bytes{0, 0, 0, 0, 0x2f} +
            fromHex("82c9000d00011ec5000003e7000000000000000000000000000000010000000100011ec400fffffd00000000000000001234"
                    "56780000200081ca000300011ec5010474762e31000080cf000800011ec5050000030000000000000000000000000400000283"
                    "aa7e820000000082cc000900011ec54341535400015f90040003e80028b005fffbc0070007e009000310000000900181ce0002"
                    "00011ec500011ec48fce000a00011ec500011ec4434153542304012c240003012400030022ffff00220005004353543200020500"));
  // The prefix is 256 + 3 = 259, so the newest frame is 258, just past what one byte can hold.
  // Frame ids sent as a single byte must then be widened across that boundary.
  write("compound_rtcp", "cast-feedback-wrapping", Bytes{0, 0, 0, 1, 3} + fromHex("8fce000500011ec500011ec443415354fa01007802fffdff"));
  // A prefix of zero gives −1, the state in which no frame has been enqueued yet.
  write("compound_rtcp", "before-any-frame", Bytes{0, 0, 0, 0, 0} + fromHex("8fce000400011ec500011ec443415354ff000190"));
}

void discovery() {
  using pelorin::dnssd::txtRecordFromEntries;
  // An IPv4 socket address (sockaddr_in: family 2, port 8009, 192.168.1.30).
  const Bytes ipv4 = {2, 0, 0x1f, 0x49, 192, 168, 1, 30, 0, 0, 0, 0, 0, 0, 0, 0};
  // A link-local IPv6 one with its scope (sockaddr_in6).
  Bytes ipv6 = {10, 0, 0x1b, 0x58, 0, 0, 0, 0, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x1c, 0x2b, 0x3a, 0xff, 0xfe, 0x4d, 0x5e, 0x70,
                2, 0, 0, 0};
  // Writes one announcing step in the order the target reads it. Bit 0 of op picks the browser, 0
  // for Cast and 1 for AirPlay, and the next two bits must be 0 for a new service. The target
  // takes the address count modulo 4, so at most three addresses fit.
  auto resolved = [](std::uint8_t op, const std::string& name, std::vector<Bytes> addresses, std::int64_t port,
                     const Bytes& txt) {
    Bytes step = Bytes{op} + piece(name) + Bytes{static_cast<std::uint8_t>(addresses.size())};
    for (const auto& address : addresses) step = step + piece(address);
    // The target subtracts 0x8000 again, which lets a seed carry negative ports too. Port 8009
    // becomes 40777, written as 0x00, 0x9F, 0x49.
    const std::int64_t shifted = port + 0x8000;
    step = step + Bytes{static_cast<std::uint8_t>(shifted >> 16), static_cast<std::uint8_t>(shifted >> 8),
                        static_cast<std::uint8_t>(shifted)};
    // The 0 says that a TXT record follows; with an odd byte here the target would skip it and
    // read the piece as further steps.
    return step + Bytes{0} + piece(txt);
  };
  const Bytes cast = resolved(0, "Chromecast-Salon-0123456789abcdef", {ipv4}, 8009,
                              txtRecordFromEntries({"id=0123456789abcdef", "fn=Salon", "md=Chromecast Ultra", "ca=4101"}));
  const Bytes airplay = resolved(1, "Chambre", {ipv4, ipv6}, 7000,
                                 txtRecordFromEntries({"features=0x5A7FFFF7,0x1E", "flags=0x244", "model=AppleTV11,1",
                                                       "deviceid=AA:BB:CC:DD:EE:FF", "manufacturer=Apple"}));
  // After the announcement, op 2 withdraws service 0 and op 4 announces the same service again, so
  // it is resolved, lost and found once more.
  write("discovery", "cast-tv", Bytes{0} + cast + Bytes{2, 0} + Bytes{4, 0});
  // The option byte 2 switches AirPlay on before the first step, since the target drops an
  // announcement when its browser does not exist. Op 3 then withdraws service 0 through the
  // AirPlay browser.
  write("discovery", "airplay-tv", Bytes{2} + airplay + Bytes{3, 0});
  write("discovery", "both-and-search-failure", Bytes{3} + cast + airplay + Bytes{6});
}

void settings() {
  Json::Value root(Json::objectValue);
  root["receiverApps"]["Salon-1234"] = "674A0243";
  root["diagnosticsEnabled"] = true;
  root["arrangement"]["style"] = "focus";
  root["arrangement"]["main"] = 1;
  root["arrangement"]["hidden"].append(3);
  root["position"] = "left";
  root["readability"] = 150;
  // Here the limits sit directly under receiverLimits, while the "tv-memory" seed below keys them
  // by TV. The two seeds thus give the decoder both shapes of the same key.
  root["receiverLimits"]["maxWidth"] = 1920;
  root["receiverLimits"]["maxHeight"] = 1080;
  root["receiverLimits"]["maxFrameRate"] = 30.0;
  root["receiverLimits"]["maxPixelsPerSecond"] = 62208000.0;
  root["receiverLimits"]["refusedUltraHD"] = true;
  root["quality"] = "hd720";
  write("stored_settings", "every-key", text(json(root)));
  // Cut off right after a key, so the text is not valid JSON even though its first setting is
  // complete.
  write("stored_settings", "damaged", text(R"({"position":"left","quality":)"));
  // One TV's memory, as sessions leave it.
  Json::Value memory(Json::objectValue);
  memory["receiverApps"]["Salon-1234"] = "0F5096E8";
  memory["receiverLimits"]["Salon-1234"]["maxWidth"] = 3840;
  memory["receiverLimits"]["Salon-1234"]["maxHeight"] = 2160;
  memory["receiverLimits"]["Salon-1234"]["maxFrameRate"] = 60.0;
  memory["receiverLimits"]["Salon-1234"]["refusedUltraHD"] = true;
  memory["audioCodecs"]["Salon-1234"] = "aac";
  memory["playoutFloors"]["Salon-1234"] = 80;
  memory["playoutDelays"]["Salon-1234"] = 130;
  memory["receiverVolumesToRestore"]["Salon-1234"]["level"] = 0.35;
  memory["receiverVolumesToRestore"]["Salon-1234"]["muted"] = false;
  memory["receiverVolumesToRestore"]["Salon-1234"]["controlType"] = "attenuation";
  memory["autoReconnect"] = false;
  write("stored_settings", "tv-memory", text(json(memory)));
}

void machineInfo() {
  // The two pieces are the announced name and device id; what follows becomes the content of the
  // machine-info file. The announced name differs from the pretty name, so a name match cannot
  // come from the input alone.
  write("machine_info", "quoted",
        piece("Salon") + piece("aa:bb:cc:dd:ee:ff") +
            text("PRETTY_HOSTNAME=\"Poste de Léa\"\nICON_NAME=computer-laptop\nCHASSIS=laptop\n"));
  // Once C++ has handled its escapes, the value holds two backslashes, then the shell idiom that
  // closes the quotes, adds an escaped apostrophe and reopens them. Name and id are empty pieces.
  write("machine_info", "single-quotes-and-escapes",
        piece("") + piece("") + text("LOCATION=bureau\nPRETTY_HOSTNAME='Atelier \\\\ d'\\''Ana'\n"));
}

// A pointer layer over a picture: picture width and height − 1, light,
// layer size and offset, position (kind, then 4 bytes each), the layer's
// kept and colour bytes, then the picture's bytes.
Bytes pointerLayer(std::uint8_t width, std::uint8_t height, std::uint8_t size, std::int8_t offset, std::int32_t x,
                   std::int32_t y, std::uint8_t kept, std::uint8_t light) {
  auto position = [](std::uint8_t kind, std::int32_t value) {
    // Going through unsigned keeps the bit pattern of a negative value and makes each shift bring
    // in zeros.
    const auto v = static_cast<std::uint32_t>(value);
    return Bytes{kind, static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  };
  Bytes bytes{width, height, light, size, size, static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(offset)};
  // Values from −39 to 119 are sent as kind 0 with 40 added, so they lie between 1 and 159: x = 20
  // is stored as 60. Anything else, such as −2,000,000,000, goes unshifted under kind 255.
  bytes = bytes + position(x < 120 && x > -40 ? 0 : 255, x < 120 && x > -40 ? x + 40 : x) +
          position(y < 120 && y > -40 ? 0 : 255, y < 120 && y > -40 ? y + 40 : y);
  // The layer is square, four bytes to a pixel. The last byte counts the pixels, so a misplaced
  // row or column shows in the result; it wraps after 256 pixels.
  for (int i = 0; i < size * size; ++i) bytes = bytes + Bytes{kept, 250, 20, static_cast<std::uint8_t>(i)};
  return bytes + text("picture bytes 0123456789 abcdefghijklmnopqrstuvwxyz");
}

void pointerBlend() {
  write("pointer_blend", "opaque-mid-picture", pointerLayer(63, 35, 12, -3, 20, 10, 0, 0));
  write("pointer_blend", "half-covered-odd-edge", pointerLayer(40, 20, 9, -6, 37, 17, 128, 1));
  write("pointer_blend", "far-away", pointerLayer(15, 15, 5, 0, -2'000'000'000, 2'000'000'000, 0, 2));
}

// The piece is the version to compare with and the rest is the feed. Apart from "newer", each seed
// varies one thing: an equal version with an extra zero, a plain http page, a letter in the
// version, or a truncated document.
void updateFeed() {
  write("update_feed", "newer", piece("1.3.0") + text(R"({"version":"1.4.0","page":"https://example.org/orvanta"})"));
  write("update_feed", "same-longer", piece("1.4") + text(R"({"version":"1.4.0.0","page":"https://example.org/"})"));
  write("update_feed", "plain-http", piece("1.3.0") + text(R"({"version":"2","page":"http://example.org/"})"));
  write("update_feed", "not-a-version", piece("1.3.0") + text(R"({"version":"1.x","page":"https://example.org/"})"));
  write("update_feed", "damaged", piece("1.3.0") + text(R"({"version":"1.4.0","page":)"));
}

// Mode 0: signature text, key and feed from the input; mode 1 (3: upper
// case): blanks before and after the target's own signature, a bit to flip
// (none from 512 on), the feed.
void updateSignature() {
  const std::string feed = R"({"version":"1.4.0","page":"https://example.org/orvanta"})";
  // The lengths are those of a 64-byte signature and a 32-byte key in hexadecimal, so the text has
  // the right shape and the check gets past its length.
  write("update_signature", "foreign-key",
        Bytes{0} + piece(std::string(128, 'a')) + piece(std::string(64, '0')) + text(feed));
  write("update_signature", "padded", Bytes{1} + piece(" ") + piece("\n") + Bytes{0xff, 0xff} + text(feed));
  // 0x01 0x07 is 263, below 512, so a bit is flipped, whereas 0xff 0xff in the seed above is 65535
  // and leaves the signature intact.
  write("update_signature", "flipped-upper", Bytes{3} + piece("") + piece("") + Bytes{0x01, 0x07} + text(feed));
}

// Flags (bit 0 Opus, 1 interleaved, 2-3 sample type, 4 raw frame size,
// 5 encode, 6 muted, 7 rate as float bits), channels, rate, frame size, then
// rounds: claimed frames, block count, blocks, time.
Bytes pcmSeed(std::uint8_t flags, std::uint8_t channels, std::uint32_t rate, std::uint16_t frameSize,
              std::uint16_t frames, const std::vector<std::size_t>& blocks, int rounds) {
  Bytes bytes{flags, channels, static_cast<std::uint8_t>(rate >> 24), static_cast<std::uint8_t>(rate >> 16),
              static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate),
              static_cast<std::uint8_t>(frameSize >> 8), static_cast<std::uint8_t>(frameSize)};
  // The claimed frame count is written apart from the block sizes and need not agree with them;
  // "short-blocks-muted" depends on that.
  for (int round = 0; round < rounds; ++round) {
    bytes = bytes + Bytes{static_cast<std::uint8_t>(frames >> 8), static_cast<std::uint8_t>(frames),
                          static_cast<std::uint8_t>(blocks.size())};
    for (std::size_t size : blocks) {
      // The parentheses matter: braces would build a one-element block holding the size.
      Bytes block(size);
      // A fixed pattern that repeats only every 251 bytes, so it does not line up with sample or
      // frame sizes. Each round shifts the values by one.
      for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<std::uint8_t>((i * 37 + round) % 251);
      bytes = bytes + piece(block);
    }
    const std::uint64_t time = 1'000'000 + static_cast<std::uint64_t>(round) * 10'000;
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(time >> shift));
  }
  return bytes;
}

void pcm() {
  // The sound server's own: 48 kHz stereo float, one block per channel.
  write("pcm", "float-stereo-opus", pcmSeed(0x21, 2, 48000, 0, 480, {1920, 1920}, 3));
  // One block holds both channels: 441 frames × 2 channels × 2 bytes = 1764.
  write("pcm", "int16-interleaved-aac", pcmSeed(0x20 | 0x02 | (1 << 2), 2, 44100, 0, 441, {1764}, 2));
  // Three channels are declared but two blocks given, and the first has 100 bytes for 1000 claimed
  // frames, too few at any sample size.
  write("pcm", "short-blocks-muted", pcmSeed(0x20 | 0x40 | (2 << 2), 3, 8000, 0, 1000, {100, 4000}, 1));
  write("pcm", "no-channels", pcmSeed(0x20, 0, 48000, 0, 10, {40}, 1));
  write("pcm", "other-type-raw-frame-size", pcmSeed(0x10 | (3 << 2), 1, 22050, 3, 12, {36}, 1));
}

// Mode 0: an nl80211 interface dump; 1: the controller's family answer;
// 2: outputs of `iw` (as recorded on a laptop).
void wifi() {
  // The mode byte is followed by the raw content, without a length. Netlink integers use the
  // host's byte order, and these are little-endian.
  write("wifi", "interface-dump",
        Bytes{0} + fromHex("4c0000002200020002000000921000000701000008000300030000000b000400776c7032733000000800010000000000"
                           "0800050002000000080026003c1400000a0034004d6169736f6e00003800000022000200020000009210000007010000"
                           "08000300040000000a000400776c616e3100000008000100000000000800050002000000140000000300020002000000"
                           "9210000000000000"));
  write("wifi", "family-answer",
        Bytes{1} + fromHex("30000000100000000100000092100000010200000c0002006e6c38303231310006000100220000000800030001000000"));
  // The tabs are part of the format: an interface's details are indented one level below its name.
  // The first radio has an entry without an interface name, which must not be taken for one.
  write("wifi", "iw-dev",
        Bytes{2} + text("phy#1\n\tUnnamed/non-netdev interface\n\t\twdev 0x100000002\nphy#0\n\tInterface wlp2s0\n"
                        "\t\tifindex 3\n\t\tchannel 36 (5180 MHz), width: 80 MHz\n"));
  // The frequency has a decimal part here, while the channel line of the seed above gives whole
  // megahertz.
  write("wifi", "iw-link",
        Bytes{2} + text("Connected to 3c:a9:f4:00:00:02 (on wlp2s0)\n\tSSID: Maison\n\tfreq: 2462.0\n"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_make_seeds <corpus folder>\n";
    return 2;
  }
  // Must come before the builders, which all write below this folder. They use separate target
  // folders, so their own order does not matter.
  root = argv[1];
  castWire();
  deviceAuth();
  channel();
  receiverMessages();
  rtcp();
  discovery();
  settings();
  machineInfo();
  pointerBlend();
  updateFeed();
  updateSignature();
  pcm();
  wifi();
  return 0;
}
