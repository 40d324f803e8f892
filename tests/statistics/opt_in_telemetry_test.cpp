/*
 * Drives OptInTelemetry through its public calls and checks what reaches the settings store and
 * the HTTP client. In most tests nothing waits in real time: signal() puts a record in a queue,
 * and the test moves the virtual main queue's clock on to the flush, 30 s after the first record.
 * The flush posts the whole queue as one batch, and the scripted answer decides whether those
 * records vanish or come back. Consent is read from the store, so tests set it there before they
 * signal. The last suite sends the same records through the real Qt client to a local server.
 */
#include <gtest/gtest.h>
#include <json/reader.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/app_info.h"
#include "base/defaults.h"
#include "base/task.h"
#include "base/virtual_main_queue.h"
#include "model/opt_in_telemetry.h"
#include "platform/http/qt/qt_http_client.h"
#include "platform/http/sim/sim_http_client.h"
#include "support/http_peer.h"
#include "support/queue_timeout_client.h"
#include "support/qt_core_application.h"
#include "support/temp_dir.h"

namespace pelorin::model {
namespace {

using namespace std::chrono_literals;
using http::Answer;
using http::SimClient;
using Consent = OptInTelemetry::Consent;

// A bad document is reported with EXPECT, as ASSERT cannot be used in a function that returns a
// value. The test therefore carries on with whatever was read, and the message shows both the
// parser's errors and the text.
Json::Value parse(const std::string& text) {
  Json::Value value;
  std::string errors;
  std::istringstream stream(text);
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), stream, &value, &errors)) << errors << text;
  return value;
}

// Starting from objectValue makes an empty list an empty object; a default Json::Value would be
// null, which compares unequal to it. A name given twice keeps the later value.
Json::Value object(std::initializer_list<std::pair<const char*, Json::Value>> members) {
  Json::Value value(Json::objectValue);
  for (const auto& [name, member] : members) value[name] = member;
  return value;
}

// The slash and the space in the namespace make percent-encoding visible in the request address:
// "ns/x y" has to arrive as the single path segment "ns%2Fx%20y".
Json::Value configuredTable(const std::string& base = "https://ingest.example") {
  return object({{"QVRTelemetryAppID", "app-1"}, {"QVRTelemetryNamespace", "ns/x y"}, {"QVRTelemetryBaseURL", base}});
}

// Works out the expected client user apart from the code under test. Each of the 32 digest bytes
// becomes two lower-case digits, so the result has 64 characters.
std::string sha256Hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  // Two digits and the terminating null; with one byte less, snprintf would cut off the second
  // digit.
  char two[3];
  for (unsigned char byte : digest) {
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  return hex;
}

// The temporary stream closes at the end of the statement, so the file is complete when this
// returns. An existing file is replaced.
void write(const std::filesystem::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// Holds everything a telemetry object is given. Tests keep that object as a local of the test body
// or of a loop pass, so it is gone before these members are destroyed.
class TelemetryTest : public ::testing::Test {
 protected:
  // The quotes around the version and the blanks around the product name are part of the check:
  // later tests expect plain "12" and "ThinkPad X1".
  TelemetryTest() {
    write(dir_ / "os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
    write(dir_ / "product_name", "  ThinkPad X1 \n");
  }
  // A telemetry object gone at the end of a test leaves its delayed flush to be dropped by the queue.
  void TearDown() override { queue_.runUntilIdle(); }

  // The lambda keeps its own copy of the map, so the result stays usable after this call returns.
  // A name not in the map gives nullopt, which keeps an unset variable distinct from one set to an
  // empty string.
  TelemetryContextSources sources(std::map<std::string, std::string> environment = {{"LANG", "fr_FR.UTF-8"}}) {
    return {.osRelease = {dir_ / "os-release"},
            .productName = dir_ / "product_name",
            .environment = [environment](const char* name) -> std::optional<std::string> {
              auto found = environment.find(name);
              if (found == environment.end()) return std::nullopt;
              return found->second;
            }};
  }

  // Replaces info_, which destroys the table given to an earlier telemetry object. Loops that call
  // this let the earlier object go at the end of each pass, before the next call.
  std::unique_ptr<OptInTelemetry> make(Json::Value table = configuredTable(), bool smokeTest = false) {
    info_ = std::make_unique<base::TableAppInfo>(std::move(table));
    return std::make_unique<OptInTelemetry>(OptInTelemetry::Setup{
        .queue = queue_, .defaults = defaults_, .info = *info_, .http = http_, .smokeTest = smokeTest, .contextSources = sources()});
  }

  // The records of the n-th request.
  Json::Value batch(std::size_t n) { return parse(http_.requests().at(n).body); }
  std::vector<std::string> types(const Json::Value& records) {
    std::vector<std::string> out;
    for (const auto& record : records) out.push_back(record["type"].asString());
    return out;
  }

  testing::TempDir dir_;
  base::VirtualMainQueue queue_;
  base::MemoryDefaults defaults_;
  // Built from queue_, so it has to stay declared after it: members are initialised in the order
  // of their declaration.
  SimClient http_{queue_};
  std::unique_ptr<base::TableAppInfo> info_;
};

TEST_F(TelemetryTest, OnlyStoredGrantedConsentRecords) {
  // The match is exact: "Granted" with a capital and the number 1 both read as unknown. All rows
  // share http_, whose request list keeps growing, so the one granted row stands last; placed
  // earlier, its request would break the zero expected by the rows after it.
  const struct {
    std::optional<Json::Value> stored;
    Consent reads;
  } cases[] = {
      {std::nullopt, Consent::unknown}, {Json::Value("unknown"), Consent::unknown},
      {Json::Value("denied"), Consent::denied}, {Json::Value("Granted"), Consent::unknown},
      {Json::Value(1), Consent::unknown},       {Json::Value("granted"), Consent::granted},
  };
  for (const auto& c : cases) {
    // Clears what the row before stored, so that the row without a value really sees a missing
    // key.
    defaults_.remove("telemetryConsent");
    if (c.stored) defaults_.set("telemetryConsent", *c.stored);
    auto telemetry = make();
    http_.script(SimClient::status(204));
    EXPECT_EQ(telemetry->consent(), c.reads);
    telemetry->signal("App.launched", object({{"screenAccess", true}}), std::nullopt);
    const bool records = c.reads == Consent::granted;
    EXPECT_EQ(telemetry->queued(), records ? 1u : 0u);
    EXPECT_EQ(telemetry->recent().size(), records ? 1u : 0u);
    // One second past the 30 s delay, so a flush that was wrongly scheduled would show up as a
    // request.
    queue_.advance(31s);
    EXPECT_EQ(http_.requests().size(), records ? 1u : 0u);
  }
}

TEST_F(TelemetryTest, BatchIsPostedAsRecordsWithContext) {
  defaults_.set("telemetryConsent", "granted");
  auto telemetry = make();
  http_.script(SimClient::status(204));
  // The payload brings its own macOS key to show which side wins. The recent() line keeps the
  // caller's value, while the posted payload carries "12" from the context.
  telemetry->signal("App.launched", object({{"screenAccess", true}, {"macOS", "caller's"}}), std::nullopt);
  telemetry->signal("Cast.ended", object({{"endReason", "user"}}), 12.5);
  EXPECT_EQ(telemetry->recent().front(), "App.launched macOS=caller's, screenAccess=true");
  queue_.advance(30s);

  ASSERT_EQ(http_.requests().size(), 1u);
  const http::Request& request = http_.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://ingest.example/v2/namespace/ns%2Fx%20y/");
  EXPECT_EQ(request.headers, (http::Headers{{"Content-Type", "application/json; charset=utf-8"}}));
  EXPECT_EQ(request.timeout, 10s);
  EXPECT_EQ(request.body.find('\n'), std::string::npos) << "compact";

  const Json::Value records = parse(request.body);
  ASSERT_TRUE(records.isArray());
  ASSERT_EQ(records.size(), 2u);
  // Read only after the flush, since the store starts without an id. The records carry its
  // SHA-256, not the id itself.
  const auto installID = defaults_.text("telemetryInstallID");
  ASSERT_TRUE(installID) << "made on first use";
  for (const auto& record : records) {
    EXPECT_EQ(record["appID"].asString(), "app-1");
    EXPECT_EQ(record["clientUser"].asString(), sha256Hex(*installID));
    EXPECT_EQ(record["sessionID"].asString(), telemetry->sessionID());
    EXPECT_EQ(record["isTestMode"], Json::Value(true)) << "true when the key is absent";
  }
  EXPECT_EQ(telemetry->sessionID().size(), 36u);
  const Json::Value& first = records[0];
  EXPECT_EQ(first["type"].asString(), "App.launched");
  EXPECT_FALSE(first.isMember("floatValue"));
  // Comparing the whole object also catches a field too many. The two "?" values come from a table
  // without version keys, and arch is taken from the telemetry object because it depends on the
  // machine running the test.
  EXPECT_EQ(first["payload"], object({{"screenAccess", true},
                                      {"macOS", "12"},
                                      {"appVersion", "?"},
                                      {"build", "?"},
                                      {"arch", telemetry->context()["arch"]},
                                      {"macModel", "ThinkPad X1"},
                                      {"language", "fr"}}));
  EXPECT_EQ(records[1]["floatValue"], Json::Value(12.5));
  EXPECT_EQ(telemetry->queued(), 0u);
  queue_.advance(60s);
  EXPECT_EQ(http_.requests().size(), 1u) << "a delivered batch is gone";
}

// Sets the three keys that configuredTable() leaves out and checks that they replace the
// fallbacks: test mode true, and "?" for both version and build.
TEST_F(TelemetryTest, TestModeAndVersionsFromTheInfoTable) {
  defaults_.set("telemetryConsent", "granted");
  Json::Value table = configuredTable();
  table["QVRTelemetryTestMode"] = false;
  table["CFBundleShortVersionString"] = "1.4";
  table["CFBundleVersion"] = "140";
  auto telemetry = make(table);
  http_.script(SimClient::status(200));
  telemetry->signal("Telemetry.optedIn", Json::Value(Json::objectValue), std::nullopt);
  queue_.advance(30s);
  const Json::Value record = batch(0)[0];
  EXPECT_EQ(record["isTestMode"], Json::Value(false));
  EXPECT_EQ(record["payload"]["appVersion"].asString(), "1.4");
  EXPECT_EQ(record["payload"]["build"].asString(), "140");
}

// The default build's own keys: the project's version and a build number,
// which the statistics and the contact details carry.
TEST(TelemetryContext, TheDefaultBuildNamesItsVersionAndBuild) {
  const Json::Value context = telemetryContext(base::builtInAppInfo());
  EXPECT_EQ(context["appVersion"].asString(), PELORIN_PROJECT_VERSION);
  const std::string build = context["build"].asString();
  // Checked separately because all_of is true for an empty string.
  EXPECT_FALSE(build.empty());
  EXPECT_TRUE(std::all_of(build.begin(), build.end(), [](char c) { return c >= '0' && c <= '9'; })) << build;
}

// Keys print in sorted order however they were given, so b, a, c comes out as a, b, c. A whole
// double keeps its ".0" and so differs from an integer, and 1 << 40 checks a value beyond 32 bits.
// An empty payload leaves the bare type with no trailing space.
TEST(TelemetryLine, ValuesAsTheyPrint) {
  const struct {
    Json::Value payload;
    const char* line;
  } cases[] = {
      {Json::Value(Json::objectValue), "T"},
      {object({{"screenAccess", true}}), "T screenAccess=true"},
      {object({{"b", false}, {"a", "idée"}, {"c", 3}}), "T a=idée, b=false, c=3"},
      {object({{"whole", 2.0}, {"half", 0.5}, {"third", 1.0 / 3}}), "T half=0.5, third=0.3333333333333333, whole=2.0"},
      {object({{"negative", -7}, {"big", Json::UInt64(1) << 40}}), "T big=1099511627776, negative=-7"},
  };
  for (const auto& c : cases) EXPECT_EQ(telemetryLine("T", c.payload), c.line);
}

TEST_F(TelemetryTest, RecentKeepsTheLastTwelve) {
  defaults_.set("telemetryConsent", "granted");
  auto telemetry = make();
  // One signal more than the limit of twelve: n=1 falls out, which leaves n=2 at the front and
  // n=13 at the back.
  for (int i = 1; i <= 13; ++i) telemetry->signal("S", object({{"n", i}}), std::nullopt);
  ASSERT_EQ(telemetry->recent().size(), 12u);
  EXPECT_EQ(telemetry->recent().front(), "S n=2");
  EXPECT_EQ(telemetry->recent().back(), "S n=13");
}

TEST_F(TelemetryTest, SignalsTenSecondsApartGoOutTogetherThirtySecondsAfterTheFirst) {
  defaults_.set("telemetryConsent", "granted");
  auto telemetry = make();
  http_.script(SimClient::status(204));
  telemetry->signal("A", Json::Value(Json::objectValue), std::nullopt);
  queue_.advance(10s);
  telemetry->signal("B", Json::Value(Json::objectValue), std::nullopt);
  // The second signal must neither restart nor shorten the delay. 10 s + 19.999 s is 29.999 s
  // after A, still too early; the next millisecond reaches 30 s and sends both.
  queue_.advance(19999ms);
  EXPECT_TRUE(http_.requests().empty());
  queue_.advance(1ms);
  ASSERT_EQ(http_.requests().size(), 1u);
  EXPECT_EQ(types(batch(0)), (std::vector<std::string>{"A", "B"}));
}

TEST_F(TelemetryTest, AnswersCompleteRequeueOrDrop) {
  // left is how many of the three records are queued again after the answer. 199 and 300 lie just
  // outside the accepted range, 200 to 299. A transport failure also brings the batch back, but an
  // answer that is not HTTP drops it.
  const struct {
    const char* name;
    Answer answer;
    std::size_t left;
  } cases[] = {
      {"204", SimClient::status(204), 0},
      {"299", SimClient::status(299), 0},
      {"199", SimClient::status(199), 3},
      {"300", SimClient::status(300), 3},
      {"500", SimClient::status(500), 3},
      {"transport", SimClient::failure("reset"), 3},
      {"no HTTP", Answer{.kind = Answer::Kind::notHttp}, 0},
  };
  for (const auto& c : cases) {
    defaults_.set("telemetryConsent", "granted");
    // A client for each row keeps the request count per row. It is declared before the telemetry
    // object that uses it, and so outlives it.
    SimClient http(queue_);
    info_ = std::make_unique<base::TableAppInfo>(configuredTable());
    OptInTelemetry telemetry({.queue = queue_, .defaults = defaults_, .info = *info_, .http = http, .contextSources = sources()});
    // The answer comes one second after the request, which separates two moments: at 30 s the
    // batch has left the queue, and at 31 s the answer has settled its fate.
    http.script(c.answer, 1s);
    for (int i = 0; i < 3; ++i) telemetry.signal("S", Json::Value(Json::objectValue), std::nullopt);
    queue_.advance(30s);
    EXPECT_EQ(telemetry.queued(), 0u) << c.name << ": taken before sending";
    queue_.advance(1s);
    EXPECT_EQ(telemetry.queued(), c.left) << c.name;
    EXPECT_EQ(http.requests().size(), 1u) << c.name;
  }
}

TEST_F(TelemetryTest, RequeuePutsTheFailedBatchFirstAndKeepsTheNewest200) {
  // In the second row 150 failed and 100 newer records make 250. The limit of 200 drops the 50
  // oldest, old0 to old49, so the next batch starts with old50. The first row stays under the
  // limit and loses nothing.
  const struct {
    int failed, added;
    std::size_t left;
    const char* first;
  } cases[] = {{3, 2, 5, "old0"}, {150, 100, 200, "old50"}};
  for (const auto& c : cases) {
    defaults_.set("telemetryConsent", "granted");
    SimClient http(queue_);
    info_ = std::make_unique<base::TableAppInfo>(configuredTable());
    OptInTelemetry telemetry({.queue = queue_, .defaults = defaults_, .info = *info_, .http = http, .contextSources = sources()});
    http.script(SimClient::status(503), 5s);
    for (int i = 0; i < c.failed; ++i) telemetry.signal("old" + std::to_string(i), Json::Value(Json::objectValue), std::nullopt);
    queue_.advance(30s);
    // Signalled while the first request is still open, since its 503 takes 5 s. The failed batch
    // therefore comes back to a queue that already holds newer records and has to go in front of
    // them.
    for (int i = 0; i < c.added; ++i) telemetry.signal("new" + std::to_string(i), Json::Value(Json::objectValue), std::nullopt);
    queue_.advance(5s);
    ASSERT_EQ(telemetry.queued(), c.left);
    // The next flush shows the order.
    http.script(SimClient::status(204));
    auto flushed = base::spawn(queue_, telemetry.flush());
    queue_.runUntilIdle();
    ASSERT_TRUE(flushed.done());
    // The client also keeps the failed request, so the batch to look at is the last one.
    const auto records = types(parse(http.requests().back().body));
    ASSERT_EQ(records.size(), c.left);
    EXPECT_EQ(records.front(), c.first);
    EXPECT_EQ(records.back(), "new" + std::to_string(c.added - 1));
  }
}

TEST_F(TelemetryTest, CancelledFlushRequeues) {
  defaults_.set("telemetryConsent", "granted");
  auto telemetry = make();
  // No answer is scripted, so the request stays open until the test cancels it.
  telemetry->signal("A", Json::Value(Json::objectValue), std::nullopt);
  auto flushing = base::spawn(queue_, telemetry->flush());  // the quit path, given up on
  queue_.runUntilIdle();
  ASSERT_EQ(http_.open(), 1u);
  // The cancellation has to get through to the HTTP client, where open() falls to 0, and also has
  // to put A back in the queue.
  flushing.cancel();
  queue_.runUntilIdle();
  EXPECT_EQ(http_.open(), 0u);
  EXPECT_EQ(telemetry->queued(), 1u);
}

TEST_F(TelemetryTest, ConsentWithdrawnWhileAFlushIsPendingSendsNothing) {
  defaults_.set("telemetryConsent", "granted");
  auto telemetry = make();
  for (int i = 0; i < 3; ++i) telemetry->signal("S", Json::Value(Json::objectValue), std::nullopt);
  queue_.advance(10s);
  // Comes at 10 s, before the flush due at 30 s. The queue empties at once, while the recent lines
  // stay as they are.
  telemetry->setConsent(Consent::denied);
  EXPECT_EQ(defaults_.text("telemetryConsent"), "denied");
  EXPECT_EQ(telemetry->queued(), 0u);
  EXPECT_EQ(telemetry->recent().size(), 3u);
  queue_.advance(60s);
  EXPECT_TRUE(http_.requests().empty());
  EXPECT_TRUE(defaults_.text("telemetryInstallID")) << "the install id stays after opt-out";
}

TEST_F(TelemetryTest, ConsentWithdrawnDuringTheRequestKeepsNothingOfAFailedBatch) {
  defaults_.set("telemetryConsent", "granted");
  auto telemetry = make();
  http_.script(SimClient::status(500), 2s);
  telemetry->signal("S", Json::Value(Json::objectValue), std::nullopt);
  // The request leaves at 30 s and is answered at 32 s, so at 31 s it is under way. Consent is
  // withdrawn in that gap, and the 500 that follows would otherwise queue the record again.
  // Unknown counts as withdrawn here just as denied does.
  queue_.advance(31s);
  telemetry->setConsent(Consent::unknown);
  queue_.advance(1s);
  EXPECT_EQ(telemetry->queued(), 0u);
  // With consent back, flush() is free to send again. The request count staying at 1 shows that
  // the failed record was not kept anywhere.
  telemetry->setConsent(Consent::granted);
  auto flushed = base::spawn(queue_, telemetry->flush());
  queue_.runUntilIdle();
  EXPECT_EQ(http_.requests().size(), 1u);
}

TEST_F(TelemetryTest, SecondFlushDuringTheFirstSendsOnlyNewerRecords) {
  defaults_.set("telemetryConsent", "granted");
  auto telemetry = make();
  // One answer for each of the two requests. Both take 3 s, so the first is still open when B is
  // signalled and flushed.
  http_.script(SimClient::status(204), 3s);
  http_.script(SimClient::status(204), 3s);
  telemetry->signal("A", Json::Value(Json::objectValue), std::nullopt);
  queue_.advance(30s);
  ASSERT_EQ(http_.requests().size(), 1u);
  telemetry->signal("B", Json::Value(Json::objectValue), std::nullopt);
  auto second = base::spawn(queue_, telemetry->flush());
  queue_.runUntilIdle();
  ASSERT_EQ(http_.requests().size(), 2u);
  EXPECT_EQ(types(batch(0)), std::vector<std::string>{"A"});
  EXPECT_EQ(types(batch(1)), std::vector<std::string>{"B"});
  // Long enough for both answers and for the 30 s delay that B's signal could have started; a
  // third request would show here.
  queue_.advance(60s);
  EXPECT_TRUE(second.done());
  EXPECT_EQ(http_.requests().size(), 2u) << "B's signal found a pending flush; flush() cancelled it";
}

// With consent granted, records are still gathered when there is nowhere to send them, so the
// queue needs its limit: 250 signals leave 200. An http address is treated like a missing one.
TEST_F(TelemetryTest, UnconfiguredOrUnusableAddressNeverSendsAndKeepsTheNewest200) {
  const struct {
    const char* name;
    Json::Value table;
  } cases[] = {
      {"default build", Json::Value(Json::objectValue)},
      {"no namespace", object({{"QVRTelemetryAppID", "app-1"}, {"QVRTelemetryBaseURL", "https://ingest.example"}})},
      {"no address", object({{"QVRTelemetryAppID", "app-1"}, {"QVRTelemetryNamespace", "ns"}})},
      {"plain http", configuredTable("http://ingest.example")},
  };
  for (const auto& c : cases) {
    defaults_.set("telemetryConsent", "granted");
    auto telemetry = make(c.table);
    for (int i = 0; i < 250; ++i) {
      telemetry->signal(std::string("S").append(std::to_string(i)), Json::Value(Json::objectValue), std::nullopt);
    }
    EXPECT_EQ(telemetry->queued(), 200u) << c.name;
    // Both ways to a flush are tried, first the delayed one and then a direct call. Neither may
    // take records out of the queue or open a request.
    queue_.advance(30s);
    auto flushed = base::spawn(queue_, telemetry->flush());
    queue_.runUntilIdle();
    EXPECT_TRUE(flushed.done());
    EXPECT_EQ(telemetry->queued(), 200u) << c.name << ": left as it was";
    EXPECT_TRUE(http_.requests().empty()) << c.name;
  }
}

TEST_F(TelemetryTest, ClientUserSurvivesReloadingTheStore) {
  const auto file = dir_ / "settings.json";
  std::string first;
  {
    // This scope ends before the file is read again, so the second telemetry object can know the
    // id only from disk. Two stores open at once would prove less.
    base::FileDefaults store(file);
    info_ = std::make_unique<base::TableAppInfo>(configuredTable());
    OptInTelemetry telemetry({.queue = queue_, .defaults = store, .info = *info_, .http = http_});
    first = telemetry.clientUser();
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(first, sha256Hex(store.text("telemetryInstallID").value()));
  }
  base::FileDefaults reloaded(file);
  OptInTelemetry again({.queue = queue_, .defaults = reloaded, .info = *info_, .http = http_});
  EXPECT_EQ(again.clientUser(), first);
}

TEST_F(TelemetryTest, SmokeRunLeavesTheUsersStoreAloneAndNeverSends) {
  const auto file = dir_ / "settings.json";
  base::FileDefaults user(file);
  user.set("telemetryConsent", "granted");
  // Read after the grant has been stored, so the comparison at the end covers just what the smoke
  // run itself does.
  std::ifstream before(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(before), {}};
  info_ = std::make_unique<base::TableAppInfo>(configuredTable());
  OptInTelemetry telemetry({.queue = queue_, .defaults = user, .info = *info_, .http = http_, .smokeTest = true});
  EXPECT_EQ(telemetry.consent(), Consent::unknown) << "the run's own store";
  // The user's store says granted, yet the run began at unknown. Granting consent here makes
  // signal() record as usual, but the 31 s that follow still bring no request.
  telemetry.setConsent(Consent::granted);
  telemetry.signal("Telemetry.optedIn", Json::Value(Json::objectValue), std::nullopt);
  EXPECT_EQ(telemetry.recent().size(), 1u);
  queue_.advance(31s);
  EXPECT_TRUE(http_.requests().empty());
  std::ifstream after(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), bytes);
}

TEST_F(TelemetryTest, LinuxContext) {
  // LANGUAGE and LC_MESSAGES each come before LANG. An empty value, "C", "POSIX" and "C.UTF-8" are
  // passed over in favour of the next variable, and "?" remains when none is left. Of a list such
  // as "pt_BR:en" the first entry counts, cut before the underscore to "pt".
  const struct {
    std::map<std::string, std::string> environment;
    const char* language;
  } languages[] = {
      {{}, "?"},
      {{{"LANG", "de_DE.UTF-8"}}, "de"},
      {{{"LANG", "C"}}, "?"},
      {{{"LC_ALL", "POSIX"}, {"LANG", "it_IT"}}, "it"},
      {{{"LANGUAGE", "pt_BR:en"}, {"LANG", "fr_FR.UTF-8"}}, "pt"},
      {{{"LANGUAGE", ""}, {"LC_MESSAGES", "es_ES"}, {"LANG", "fr_FR"}}, "es"},
      {{{"LC_ALL", "C.UTF-8"}, {"LANG", "nl_NL"}}, "nl"},
  };
  const base::TableAppInfo empty{Json::Value(Json::objectValue)};
  for (const auto& c : languages) {
    EXPECT_EQ(telemetryContext(empty, sources(c.environment))["language"].asString(), c.language);
  }

  // The version is accepted bare or in single quotes. A missing version gives "?", but a missing
  // product name gives an empty string. The bytes \x01 and \xff are dropped from the name; the
  // space after \xff also ends the escape, which a hex digit there would extend.
  const struct {
    const char* osRelease;
    const char* productName;
    const char* macOS;
    const char* macModel;
  } machines[] = {
      {"VERSION_ID=24.04\n", "Precision 5570\n", "24.04", "Precision 5570"},
      {"ID=arch\n", "\tVirtualBox\t\n", "?", "VirtualBox"},
      {nullptr, nullptr, "?", ""},
      {"VERSION_ID='3.19'\n", "Box\x01\xff 2", "3.19", "Box 2"},
  };
  for (const auto& c : machines) {
    // Both files go first, so a row with nullptr tests a missing file and not the one written by
    // the row before.
    std::filesystem::remove(dir_ / "os-release");
    std::filesystem::remove(dir_ / "product_name");
    if (c.osRelease) write(dir_ / "os-release", c.osRelease);
    if (c.productName) write(dir_ / "product_name", c.productName);
    const Json::Value context = telemetryContext(empty, sources());
    EXPECT_EQ(context["macOS"].asString(), c.macOS);
    EXPECT_EQ(context["macModel"].asString(), c.macModel);
    EXPECT_EQ(context["appVersion"].asString(), "?");
  }
  // A name of 300 characters is cut to 64.
  write(dir_ / "product_name", std::string(300, 'M'));
  EXPECT_EQ(telemetryContext(empty, sources())["macModel"].asString().size(), 64u);
#if defined(__x86_64__)
  EXPECT_EQ(telemetryContext(empty, sources())["arch"].asString(), "x86_64");
#endif
}

TEST_F(TelemetryTest, SharedIsMadeOnceForTheRun) {
  // The shared object outlives this test, so everything handed to it is static. Fixture members
  // would be destroyed while it still referred to them.
  static base::VirtualMainQueue queue;
  static base::MemoryDefaults first, second;
  static const base::TableAppInfo info{Json::Value(Json::objectValue)};
  static SimClient http(queue);
  OptInTelemetry& made = OptInTelemetry::shared({.queue = queue, .defaults = first, .info = info, .http = http});
  OptInTelemetry& again = OptInTelemetry::shared({.queue = queue, .defaults = second, .info = info, .http = http});
  EXPECT_EQ(&made, &again);
  // Writing consent shows which setup is in use: the value lands in the first store, so the second
  // call's arguments were ignored.
  made.setConsent(Consent::denied);
  EXPECT_EQ(first.text("telemetryConsent"), "denied");
  EXPECT_FALSE(second.text("telemetryConsent"));
}

// The real HTTP layer against a local server.
class TelemetryOverHttp : public TelemetryTest {
 protected:
  // Runs once before the first test of this suite, because Qt's networking needs an application
  // object.
  static void SetUpTestSuite() { pelorin::testing::ensureQtCoreApplication(); }
};

TEST_F(TelemetryOverHttp, PostsToTheLocalServerAndRequeuesWhatFailed) {
  // left counts how many of the two signalled records are queued again. Only 204 delivers them; a
  // status outside the 200s, a reset and silence all bring both back.
  const struct {
    const char* action;
    std::size_t left;
    bool once;  // Qt sends a request again once after a reset before any answer
  } cases[] = {{"204", 0, true}, {"300", 2, true}, {"500", 2, true}, {"reset", 2, false}, {"silence", 2, true}};
  for (const auto& c : cases) {
    std::string whyNot;
    auto server = pelorin::testing::HttpPeer::start({c.action}, whyNot);
    ASSERT_TRUE(server) << whyNot;
    defaults_.set("telemetryConsent", "granted");
    http::QtClient real(queue_);
    pelorin::testing::QueueTimeoutClient client(real);
    info_ = std::make_unique<base::TableAppInfo>(configuredTable(server->url("")));
    OptInTelemetry telemetry({.queue = queue_, .defaults = defaults_, .info = *info_, .http = client, .contextSources = sources()});
    telemetry.signal("App.launched", object({{"screenAccess", false}, {"macOS", "caller's"}}), std::nullopt);
    telemetry.signal("Cast.ended", Json::Value(Json::objectValue), 3.0);
    auto flushed = base::spawn(queue_, telemetry.flush());
    // action is a plain character pointer, so it is turned into a string to compare text and not
    // addresses. The clock moves only after the server has the request; otherwise the time-out
    // could come first and leave no request to check below.
    if (c.action == std::string("silence")) {
      // A silent server is given up on after the 10 s request time-out, on the queue's clock.
      ASSERT_TRUE(queue_.runUntil([&] { return !server->requests().empty(); }, 60s));
      queue_.advance(10s);
    }
    ASSERT_TRUE(queue_.runUntil([&] { return flushed.done(); }, 60s)) << c.action;
    EXPECT_EQ(telemetry.queued(), c.left) << c.action;

    const auto requests = server->requests();
    ASSERT_GE(requests.size(), 1u) << c.action;
    if (c.once) {
      EXPECT_EQ(requests.size(), 1u) << c.action;
    }
    EXPECT_EQ(requests[0]["path"].asString(), "/v2/namespace/ns%2Fx%20y/");
    EXPECT_EQ(requests[0]["headers"]["content-type"].asString(), "application/json; charset=utf-8");
    const Json::Value records = parse(requests[0]["body"].asString());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["payload"]["macOS"].asString(), "12");
    EXPECT_FALSE(records[0].isMember("floatValue"));
    EXPECT_EQ(records[1]["floatValue"].asDouble(), 3.0);
  }
}

}  // namespace
}  // namespace pelorin::model
