// The session's AES keys and IV masks leave it only inside the OFFER (which
// travels to the receiver over TLS): never in a log line, a telemetry text
// (the journal's input) or an error text, in any spelling.
#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>

#include "sender/native/streaming/logging.h"
#include "session_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pelo::testing {
namespace {

using pelorin::testing::CastReceiverSimulator;
using namespace std::chrono_literals;

// Standard error, where the streaming layer logs, goes to a file while this
// exists; what it caught is echoed back afterwards so nothing is lost.
class StderrCapture {
 public:
  // The first flush sends text written earlier to the real standard error, not to the file. `dup`
  // keeps that original open for Stop(). The opened file can be closed at once, because after
  // `dup2` descriptor 2 refers to it independently.
  StderrCapture() : path_(dir_.path() / "stderr.txt") {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    std::FILE* file = std::fopen(path_.c_str(), "w");
    dup2(fileno(file), STDERR_FILENO);
    std::fclose(file);
  }
  ~StderrCapture() { Stop(); }

  // Restores standard error and returns what was written meanwhile.
  std::string Stop() {
    // A second call, such as the destructor's after an explicit Stop(), skips the restore and
    // returns the text already read.
    if (saved_ >= 0) {
      // Text still buffered has to reach the file before descriptor 2 changes back, or it would be
      // missing from what the file is read for.
      std::fflush(stderr);
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
      std::ifstream in(path_);
      text_.assign(std::istreambuf_iterator<char>(in), {});
      // The echo comes after the restore; before it, the text would go back into the capture file.
      std::fputs(text_.c_str(), stderr);
    }
    return text_;
  }

 private:
  // Declared before `path_`, which is built from it, and destroyed after it. The directory
  // therefore exists for as long as the capture can read its file.
  pelorin::testing::TempDir dir_;
  std::filesystem::path path_;
  int saved_ = -1;
  std::string text_;
};

// Takes two digits per byte: "0aff" gives {10, 255}. An odd last digit is ignored, and `std::stoi`
// throws if a pair does not start with a hex digit.
std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// `format` must turn one byte into two characters, since `digits` holds those and the terminating
// null. The separator goes between bytes only: {10, 255} with "%02x" and ":" gives "0a:ff".
std::string Hex(const std::vector<std::uint8_t>& bytes, const char* format, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char digits[3];
    std::snprintf(digits, sizeof digits, format, bytes[i]);
    if (i > 0) out += separator;
    out += digits;
  }
  return out;
}

// Base64 makes 4 characters from every 3 bytes begun, and EVP_EncodeBlock adds a null, hence the +
// 1. For 16 bytes the buffer is 4 × 6 + 1 = 25 long, and the resize to the returned 24 removes the
// null.
std::string Base64(const std::vector<std::uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Every spelling a careless line could use, of the whole secret and of
// either half of it.
std::vector<std::string> Spellings(const std::vector<std::uint8_t>& secret) {
  std::vector<std::string> out;
  const std::size_t half = secret.size() / 2;
  // A 16-byte secret is also searched for as two 8-byte halves, so a line that cuts it short or
  // prints it in pieces is still caught. The whole comes first: SecretsOf() compares the front
  // entry with the OFFER's text.
  for (const auto& part : {secret, std::vector<std::uint8_t>(secret.begin(), secret.begin() + half),
                           std::vector<std::uint8_t>(secret.begin() + half, secret.end())}) {
    out.push_back(Hex(part, "%02x", ""));
    out.push_back(Hex(part, "%02X", ""));
    out.push_back(Hex(part, "%02x", ":"));
    out.push_back(Hex(part, "%02x", " "));
    // The padding is removed because the search is for substrings: the bare text matches a padded
    // spelling as well as an unpadded one.
    std::string base64 = Base64(part);
    while (!base64.empty() && base64.back() == '=') base64.pop_back();
    out.push_back(base64);
    // The same text in the URL alphabet, with '-' for '+' and '_' for '/'. It equals the entry
    // before it when neither character occurs.
    for (char& c : base64) c = c == '+' ? '-' : c == '/' ? '_' : c;
    out.push_back(base64);
    // The raw bytes themselves, for text that copied the secret without encoding it.
    out.emplace_back(part.begin(), part.end());
  }
  return out;
}

// The OFFER's four keys and masks (lowercase hex there), each in every
// spelling.
std::vector<std::vector<std::string>> SecretsOf(const std::string& offer_text) {
  Json::Value offer;
  std::istringstream(offer_text) >> offer;
  // A set merges equal values, so the count of 4 below also proves that both keys and both masks
  // differ from one another.
  std::set<std::string> hex;
  for (const Json::Value& stream : offer["offer"]["supportedStreams"]) {
    hex.insert(stream["aesKey"].asString());
    hex.insert(stream["aesIvMask"].asString());
  }
  EXPECT_EQ(hex.size(), 4u) << offer_text;
  std::vector<std::vector<std::string>> secrets;
  for (const std::string& h : hex) {
    EXPECT_EQ(h.size(), 32u);
    secrets.push_back(Spellings(FromHex(h)));
    // Encoding the decoded bytes must give the OFFER's own text again. Otherwise the search would
    // look for the wrong bytes and find nothing whatever the texts held.
    EXPECT_EQ(secrets.back().front(), h);
  }
  return secrets;
}

void ExpectNoSecretIn(const std::vector<std::string>& texts, const std::vector<std::vector<std::string>>& secrets) {
  for (const std::string& text : texts) {
    for (const auto& spellings : secrets) {
      for (const std::string& spelling : spellings) {
        ASSERT_EQ(text.find(spelling), std::string::npos) << "a secret leaks into: " << text;
      }
    }
  }
}

// One way for a session to go and end. `failure_kind` must appear among the calls after the OFFER,
// so a script that did not reach its intended failure cannot pass.
struct Script {
  const char* name;
  SessionShape shape;
  // Runs the session after the OFFER: answers (or not), streams, fails.
  std::function<void(VirtualSession&)> run;
  std::int32_t failure_kind;
};

// Takes a session through the ANSWER, packet loss, changes of both delays, a picture loss and
// telemetry, so that the texts made on each of these paths are searched.
void Stream(VirtualSession& v) {
  v.session->Message(kReceiverId, kWebrtc, v.receiver.answerOffer(v.offer));
  v.Exchange();
  ASSERT_EQ(v.calls.count(1), 1u);
  // Loses packet 0 of frames 1, 5, 9 and so on once each; a repeat of the same packet gets
  // through.
  v.receiver.dropFirstArrival([](const CastReceiverSimulator::PacketInfo& packet) {
    return packet.streamIndex == 0 && packet.frameId % 4 == 1 && packet.packetId == 0;
  });
  const std::int64_t start = HostClockNow();
  for (int i = 0; i < 12; ++i) {
    v.Frame(4000 + i * 100, start + i * 33'333, i % 6 == 0);
    v.Audio(300, start + i * 20'000);
    if (i == 4) v.session->SetExtraDelay(60);
    if (i == 7) v.session->SetPlayoutDelay(160);
  }
  v.receiver.sendPictureLossIndication();
  ASSERT_TRUE(v.receiver.waitForFrames(0, 1));
  // Long enough for telemetry reports, short of the watchdog.
  v.Advance(1500ms, 100ms);
}

TEST(SecretsTest, KeysAndMasksAppearOnlyInTheOffer) {
  const Script scripts[] = {
      {"stream, then the receiver falls silent", SessionShape{},
       [](VirtualSession& v) {
         Stream(v);
         v.receiver.setSilent(true);
         v.Advance(2500ms, 100ms);
       },
       5},
      {"an ANSWER that is not JSON", SessionShape{},
       [](VirtualSession& v) { v.session->Message(kReceiverId, kWebrtc, "{\"type\":"); }, 3},
      {"an ANSWER above the receiver's limits", SessionShape{2560, 1440, 30, 12'000'000, 200, true, false, true},
       [](VirtualSession& v) {
         CastReceiverSimulator::AnswerOptions options;
         options.constraintsJson = R"({"video":{"maxDimensions":{"width":1920,"height":1080,"frameRate":"30"}}})";
         v.session->Message(kReceiverId, kWebrtc, v.receiver.answerOffer(v.offer, options));
       },
       6},
      {"no ANSWER", SessionShape{}, [](VirtualSession& v) { v.Advance(4100ms, 500ms); }, 5},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    // Both captures start before the session is built, so they include what its construction and
    // its OFFER write.
    pelorin::testing::LogCapture log;
    StderrCapture standard_error;
    // A known line proves that standard error is being caught. With a broken capture, the search
    // for secrets would pass on empty text.
    PELO_LOG_WARN << "capture check: " << script.name;
    std::vector<Call> calls;
    {
      VirtualSession v(script.shape, {}, [](const std::string&) {});
      script.run(v);
      v.Exchange();
      v.session.reset();  // the teardown
      // Copied after the teardown, so a call made while the session ends is searched too.
      calls = v.calls.calls();
    }
    const std::string standard_error_text = standard_error.Stop();
    EXPECT_NE(standard_error_text.find(std::string("[Pelorin] capture check: ") + script.name),
              std::string::npos);

    ASSERT_FALSE(calls.empty());
    // Call 0 must be the OFFER: it supplies the secrets, and the loop below starts at 1 to leave
    // out the one text allowed to hold them.
    ASSERT_EQ(calls[0].kind, 0);
    const auto secrets = SecretsOf(calls[0].message);

    std::vector<std::string> texts = log.lines();
    texts.push_back(standard_error_text);
    bool failed = false;
    for (std::size_t i = 1; i < calls.size(); ++i) {
      // Line breaks between the fields keep the end of one and the start of the next from forming
      // a match together.
      texts.push_back(calls[i].a + "\n" + calls[i].b + "\n" + calls[i].message);
      failed = failed || calls[i].kind == script.failure_kind;
    }
    EXPECT_TRUE(failed) << "the session should have failed with kind " << script.failure_kind;
    ExpectNoSecretIn(texts, secrets);
  }
}

// Through the C interface, on the real clock.
TEST(SecretsTest, CSessionKeepsItsSecrets) {
  pelorin::testing::LogCapture log;
  StderrCapture standard_error;
  TrafficCounter traffic;
  Calls calls;
  CastReceiverSimulator receiver;
  // Declared after `calls`, which its callback writes to, so that on an early return from a failed
  // ASSERT the session is destroyed first.
  std::unique_ptr<pn_sender, void (*)(pn_sender*)> session(
      pn_sender_create_session("127.0.0.1", "sender-0", kReceiverId, 1280, 720, 30, 8'000'000, 200, 1, 1, 0, &calls,
                               &Calls::Record),
      &pn_sender_destroy);
  pn_sender* handle = session.get();
  ASSERT_NE(handle, nullptr);
  const std::string offer = WaitForOffer(calls);
  pn_sender_message(handle, kReceiverId, kWebrtc, receiver.answerOffer(offer).c_str());
  ASSERT_TRUE(calls.WaitForKind(1));
  const std::int64_t start = HostClockNow();
  for (int i = 0; i < 5; ++i) {
    const auto frame = Payload(3000, i);
    ASSERT_TRUE(SendFrameAndWaitForAcknowledgement(handle, receiver, traffic, frame, start + i * 33'333, i == 0));
    const auto audio = Payload(200, 100 + i);
    pn_sender_audio(handle, audio.data(), audio.size(), start + i * 20'000);
  }
  // An inbound text that is not JSON ends the session with an error text.
  pn_sender_message(handle, kReceiverId, kWebrtc, "not json");
  EXPECT_TRUE(calls.WaitForKind(3));
  // The session ends before the log and standard error are read, so its teardown is covered as
  // well.
  session.reset();

  std::vector<std::string> texts = log.lines();
  texts.push_back(standard_error.Stop());
  const std::vector<Call> all = calls.calls();
  for (std::size_t i = 1; i < all.size(); ++i) texts.push_back(all[i].message);
  ExpectNoSecretIn(texts, SecretsOf(offer));
}

}  // namespace
}  // namespace pelo::testing
