#pragma once
// A check-only updater. The feed is a small JSON object
//   {"version": "1.4.0", "page": "https://…/download"}
// signed by the maker: "<feed>.sig" holds the Ed25519 signature of the exact
// feed bytes, in hex. Nothing in the feed is read before the signature
// holds. A newer version's page is opened (https only); nothing is ever
// downloaded or run.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/task.h"
#include "platform/http/http_client.h"
#include "platform/update/updater.h"

namespace pelorin::update {

struct FeedSetup {
  http::Client& http;
  std::string feedUrl;
  std::string publicKeyHex;    // 32 bytes of an Ed25519 public key
  std::string currentVersion;  // dotted numbers
  // Hands an https page to the desktop.
  std::function<void(const std::string& url)> openPage;
  // A short French notice for the user.
  std::function<void(const std::string& text)> notice;
};

class FeedUpdater final : public Updater {
 public:
  static constexpr std::size_t kMaximumFeedBytes = 64 * 1024;

  // Starts the check at start-up, which stays silent unless there is a
  // newer version.
  explicit FeedUpdater(FeedSetup setup);
  ~FeedUpdater() override;

  void checkForUpdates() override;

  struct Offer {
    std::string version;
    std::string page;
  };
  enum class Outcome { newer, upToDate, failed };
  // The check itself, for tests: what the feed says, checked.
  base::Task<std::pair<Outcome, std::optional<Offer>>> check();

  // Whether `signature` (64 bytes) is `key`'s (32 bytes) over `data`.
  static bool signatureHolds(const std::string& data, const std::string& signature, const std::string& key);
  // Whether the ".sig" reply's text (hex, blanks around it allowed) signs
  // `feed` with the key given in hex.
  static bool feedSigned(const std::string& feed, const std::string& signatureText, const std::string& publicKeyHex);
  // What a signed feed offers against `currentVersion`.
  static std::pair<Outcome, std::optional<Offer>> readFeed(const std::string& feed, const std::string& currentVersion);
  // Dotted numbers compared part by part; nothing when either is not one.
  static std::optional<int> compareVersions(const std::string& a, const std::string& b);

 private:
  void run(bool userAsked);

  FeedSetup setup_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Checks under way: cancelled (their requests with them) when the updater goes.
  std::vector<base::Handle<void>> checks_;
};

}  // namespace pelorin::update
