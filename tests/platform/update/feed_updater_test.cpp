// The check-only updater against a local HTTP server serving feeds signed by
// a key the test makes: only a signed feed with a newer version and an https
// page leads anywhere.
#include "platform/update/check/feed_updater.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>

#include "base/task.h"
#include "base/virtual_main_queue.h"
#include "platform/http/qt/qt_http_client.h"
#include "support/http_peer.h"
#include "support/qt_core_application.h"
#include "support/temp_dir.h"

namespace pelorin::update {
namespace {

using namespace std::chrono_literals;

// Two lower-case digits for each byte, the high half first: 0xAF becomes "af". The loop takes
// unsigned chars because a negative char would index outside the digits.
std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// An Ed25519 key of the test's own.
class SigningKey {
 public:
  // The context must be initialised for key generation before the key is made. OpenSSL allocates
  // the key because the pointer starts as null, and key_ then owns it.
  SigningKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                       EVP_PKEY_CTX_free);
    EVP_PKEY* made = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen_init(context.get()), 1);
    EXPECT_EQ(EVP_PKEY_keygen(context.get(), &made), 1);
    key_.reset(made);
  }
  std::string publicHex() const {
    // A raw Ed25519 public key has 32 bytes, so the result has 64 digits. The size goes in as the
    // room available and comes back as the bytes written.
    std::string raw(32, '\0');
    std::size_t size = raw.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &size), 1);
    return hex(raw);
  }
  std::string signatureHex(const std::string& data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing; the data must then be signed in a
    // single call.
    EXPECT_EQ(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()), 1);
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    EXPECT_EQ(EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()),
              1);
    // The line ending goes into the served file, so an accepted feed also shows that the updater
    // tolerates it after the digits.
    return hex(signature) + "\n";
  }

 private:
  // The deleter is a function pointer, so it has to be given even while there is no key yet.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

// Gives each test a signing key, a local server and a queue it drives by hand. A test calls serve
// first, as setup uses the server and client made there, and then builds its updater. What the
// updater says or opens lands in notices and opened.
class FeedUpdaterOverHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pelorin::testing::ensureQtCoreApplication(); }
  // An updater gone with a check under way cancels it; the cancellation
  // ends on the queue.
  void TearDown() override { queue.runUntilIdle(); }

  // The server's answer: the feed and its signature as files.
  std::string serving(const std::string& feed, const std::string& signature) {
    // Binary mode keeps the bytes exactly as they were signed. Both files have fixed names, so
    // another call replaces the feed served before.
    std::ofstream(temp / "feed.json", std::ios::binary) << feed;
    std::ofstream(temp / "feed.json.sig", std::ios::binary) << signature;
    return "dir:" + temp.path().string();
  }
  void serve(const std::vector<std::string>& actions) {
    // The previous updater's cancelled checks end before their client goes.
    queue.runUntilIdle();
    std::string whyNot;
    server = pelorin::testing::HttpPeer::start(actions, whyNot);
    ASSERT_TRUE(server) << whyNot;
    client = std::make_unique<http::QtClient>(queue);
  }
  // Feeds are measured against version 1.2. The updater gets a reference to the client and
  // callbacks into the fixture, so it must be gone before serve replaces the client.
  FeedSetup setup(const std::string& publicKey) {
    return {.http = *client,
            .feedUrl = server->url("/feed.json"),
            .publicKeyHex = publicKey,
            .currentVersion = "1.2",
            .openPage = [this](const std::string& url) { opened.push_back(url); },
            .notice = [this](const std::string& text) { notices.push_back(text); }};
  }
  // One check's outcome, the start's check having run to its end.
  FeedUpdater::Outcome outcomeOf(FeedUpdater& updater) {
    // The check advances only while the queue runs. If it has not ended within the limit, the
    // expectation reports that and failed is returned, as there is no result to read.
    auto checked = base::spawn(queue, updater.check());
    EXPECT_TRUE(queue.runUntil([&] { return checked.done(); }, 60s));
    return checked.done() ? checked.result().first : FeedUpdater::Outcome::failed;
  }

  pelorin::testing::TempDir temp;
  // Declared before the client built on it, so it is destroyed after the client.
  base::VirtualMainQueue queue;
  std::unique_ptr<pelorin::testing::HttpPeer> server;
  std::unique_ptr<http::QtClient> client;
  SigningKey key;
  std::vector<std::string> opened, notices;
};

TEST_F(FeedUpdaterOverHttp, TheStartsCheckTellsOfANewerVersionAndTheUsersOpensItsHttpsPage) {
  // By numbers 1.10 is newer than 1.2, since 10 is more than 2; compared as text it would be
  // older.
  const std::string feed = R"({"version":"1.10","page":"https://orvanta.example/telecharger"})";
  serve({serving(feed, key.signatureHex(feed))});
  FeedUpdater updater(setup(key.publicHex()));
  // Constructing the updater is enough to start this check; running the queue carries it through.
  ASSERT_TRUE(queue.runUntil([&] { return !notices.empty(); }, 60s));
  EXPECT_EQ(notices, std::vector<std::string>{"Orvanta 1.10 est disponible : « Rechercher les mises à jour… » ouvre sa page."});
  EXPECT_TRUE(opened.empty()) << "nothing opens by itself";
  updater.checkForUpdates();
  ASSERT_TRUE(queue.runUntil([&] { return !opened.empty(); }, 60s));
  EXPECT_EQ(opened, std::vector<std::string>{"https://orvanta.example/telecharger"});
  const auto requests = server->requests();
  // The two checks may add further requests, so only the first two are pinned down: the feed, then
  // its signature.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"].asString(), "/feed.json");
  EXPECT_EQ(requests[1]["path"].asString(), "/feed.json.sig");
}

TEST_F(FeedUpdaterOverHttp, NothingUncheckedOldOrUnsafeIsOffered) {
  SigningKey stranger;
  const std::string newer = R"({"version":"2.0","page":"https://orvanta.example/x"})";
  using Outcome = FeedUpdater::Outcome;
  struct Case {
    const char* name;
    // An empty signature stands for a valid one by the fixture's key, so such a row is decided by
    // the feed's content alone.
    std::string feed, signature;
    Outcome outcome;
  };
  // 1.2.0 equals the current 1.2, as a missing part counts as zero. The feed changed after signing
  // gains just a space: it is still valid JSON with a newer version, so only the signature can
  // refuse it.
  const std::vector<Case> cases = {
      {"the same version", R"({"version":"1.2.0","page":"https://orvanta.example/x"})", "", Outcome::upToDate},
      {"an older version", R"({"version":"1.1.9","page":"https://orvanta.example/x"})", "", Outcome::upToDate},
      {"signed by another key", newer, stranger.signatureHex(newer), Outcome::failed},
      {"changed after signing", newer + " ", key.signatureHex(newer), Outcome::failed},
      {"an http page", R"({"version":"2.0","page":"http://orvanta.example/x"})", "", Outcome::failed},
      {"not a version", R"({"version":"2.0-beta","page":"https://orvanta.example/x"})", "", Outcome::failed},
      {"not JSON", "version=2.0", "", Outcome::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve({serving(c.feed, c.signature.empty() ? key.signatureHex(c.feed) : c.signature)});
    FeedUpdater updater(setup(key.publicHex()));
    EXPECT_EQ(outcomeOf(updater), c.outcome);
  }
  // What the user hears of each, while the start's check stayed silent.
  for (const auto& [feed, expected] : {std::pair{cases[0].feed, "Orvanta est à jour."},
                                       std::pair{cases[4].feed, "Impossible de vérifier les mises à jour pour le moment."}}) {
    // The fixture's list lives across both rounds, and the wait below ends as soon as it holds
    // anything.
    notices.clear();
    serve({serving(feed, key.signatureHex(feed))});
    FeedUpdater updater(setup(key.publicHex()));
    (void)outcomeOf(updater);  // by then the start's check has had its answers too
    // The same check asked for by the user does report its outcome, even when there is nothing to
    // offer.
    updater.checkForUpdates();
    ASSERT_TRUE(queue.runUntil([&] { return !notices.empty(); }, 60s));
    EXPECT_EQ(notices, std::vector<std::string>{expected});
    EXPECT_TRUE(opened.empty());
  }
}

TEST_F(FeedUpdaterOverHttp, AnOversizedFeedIsRefusedBeforeItsSignatureIsFetched) {
  serve({"big"});
  FeedUpdater updater(setup(key.publicHex()));
  EXPECT_EQ(outcomeOf(updater), FeedUpdater::Outcome::failed);
  // This covers the start's check as well as the awaited one: neither may have asked for the .sig
  // path.
  for (const Json::Value& request : server->requests()) EXPECT_EQ(request["path"].asString(), "/feed.json");
}

// The order is 1, 0 or -1 as the first version is newer, equal or older. It is empty when a text
// is no version: an empty part as in "1..2", a letter, a sign or no text at all.
TEST(FeedUpdater, VersionsCompareByNumbers) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;
  } cases[] = {{"1.10", "1.9", 1}, {"1.2", "1.2.0", 0}, {"2", "10", -1}, {"1..2", "1", std::nullopt},
               {"1.2a", "1", std::nullopt}, {"", "1", std::nullopt}, {"-1", "1", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(FeedUpdater::compareVersions(c.a, c.b), c.order) << c.a << " " << c.b;
}

}  // namespace
}  // namespace pelorin::update
