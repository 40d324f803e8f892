#include "platform/update/check/feed_updater.h"

#include <openssl/evp.h>

#include <charconv>
#include <memory>
#include <vector>

#include "base/json_text.h"
#include "base/log.h"

namespace pelorin::update {

namespace {

std::optional<std::string> fromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    if (error != std::errc() || end != hex.data() + i + 2) return std::nullopt;
    bytes += static_cast<char>(value);
  }
  return bytes;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<std::vector<unsigned long>> versionParts(const std::string& version) {
  std::vector<unsigned long> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = version.find('.', start);
    const std::string part = version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(value);
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

const char* const kUpToDate = "Orvanta est à jour.";
const char* const kCannotCheck = "Impossible de vérifier les mises à jour pour le moment.";

}  // namespace

FeedUpdater::FeedUpdater(FeedSetup setup) : setup_(std::move(setup)) { run(false); }

FeedUpdater::~FeedUpdater() {
  *alive_ = false;
  for (base::Handle<void>& check : checks_) check.cancel();
}

void FeedUpdater::checkForUpdates() { run(true); }

bool FeedUpdater::signatureHolds(const std::string& data, const std::string& signature, const std::string& key) {
  if (signature.size() != 64 || key.size() != 32) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> publicKey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      EVP_PKEY_free);
  if (!publicKey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

std::optional<int> FeedUpdater::compareVersions(const std::string& a, const std::string& b) {
  auto left = versionParts(a), right = versionParts(b);
  if (!left || !right) return std::nullopt;
  const std::size_t count = std::max(left->size(), right->size());
  left->resize(count, 0);
  right->resize(count, 0);
  if (*left == *right) return 0;
  return *left < *right ? -1 : 1;
}

base::Task<std::pair<FeedUpdater::Outcome, std::optional<FeedUpdater::Offer>>> FeedUpdater::check() {
  using Result = std::pair<Outcome, std::optional<Offer>>;
  const Result failed{Outcome::failed, std::nullopt};
  http::Request feedRequest{.url = setup_.feedUrl, .timeout = std::chrono::seconds(30)};
  const http::Answer feed = co_await setup_.http.perform(std::move(feedRequest));
  // The client keeps at most this much of a body: a feed that reaches it
  // may have been cut.
  if (feed.kind != http::Answer::Kind::response || feed.status != 200 || feed.body.size() >= kMaximumFeedBytes) {
    co_return failed;
  }
  http::Request signatureRequest{.url = setup_.feedUrl + ".sig", .timeout = std::chrono::seconds(30)};
  const http::Answer signed_ = co_await setup_.http.perform(std::move(signatureRequest));
  if (signed_.kind != http::Answer::Kind::response || signed_.status != 200) co_return failed;
  const std::optional<std::string> signature = fromHex(trimmed(signed_.body));
  const std::optional<std::string> key = fromHex(setup_.publicKeyHex);
  if (!signature || !key || !signatureHolds(feed.body, *signature, *key)) {
    base::log("Orvanta: flux de mises à jour refusé (signature invalide)");
    co_return failed;
  }

  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  Json::Value root;
  if (!base::parseJson(builder, feed.body, root) || !root.isObject() || !root["version"].isString() ||
      !root["page"].isString()) {
    co_return failed;
  }
  Offer offer{root["version"].asString(), root["page"].asString()};
  const std::optional<int> order = compareVersions(offer.version, setup_.currentVersion);
  // Only an https page, for a version above ours.
  if (!order || offer.page.rfind("https://", 0) != 0) co_return failed;
  if (*order <= 0) co_return Result{Outcome::upToDate, std::nullopt};
  co_return Result{Outcome::newer, offer};
}

void FeedUpdater::run(bool userAsked) {
  auto task = [](FeedUpdater* self, std::shared_ptr<bool> alive, bool userAsked) -> base::Task<void> {
    const auto [outcome, offer] = co_await self->check();
    if (!*alive) co_return;
    switch (outcome) {
      case Outcome::newer:
        if (userAsked) {
          self->setup_.openPage(offer->page);
        } else {
          self->setup_.notice("Orvanta " + offer->version +
                              " est disponible : « Rechercher les mises à jour… » ouvre sa page.");
        }
        break;
      case Outcome::upToDate:
        if (userAsked) self->setup_.notice(kUpToDate);
        break;
      case Outcome::failed:
        if (userAsked) self->setup_.notice(kCannotCheck);
        break;
    }
  };
  std::erase_if(checks_, [](const base::Handle<void>& check) { return check.done(); });
  checks_.push_back(base::spawn(setup_.http.queue(), task(this, alive_, userAsked), std::weak_ptr<const void>(alive_)));
}

}  // namespace pelorin::update
