// The feed's envelope and contents, apart from the requests that fetch them
// so that they can be checked on their own.
#include <openssl/evp.h>

#include <charconv>
#include <memory>
#include <vector>

#include "base/json_text.h"
#include "platform/update/check/feed_updater.h"

namespace pelorin::update {

namespace {

// Two digits make one byte: "0aff" gives 10 and 255. An odd length or a foreign character refuses
// the whole text, while an empty text gives an empty string.
std::optional<std::string> fromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    // For "1g", from_chars reads the 1 and reports success; only the end pointer shows that a
    // character was left over.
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

// Splits at the dots, so "1.10.2" gives 1, 10 and 2. Each part must be digits throughout: "1..2",
// "1.2-beta", a trailing dot or a number too large for the type gives nothing.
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

}  // namespace

bool FeedUpdater::signatureHolds(const std::string& data, const std::string& signature, const std::string& key) {
  // Ed25519 signatures and public keys have these fixed sizes, in raw bytes and not in hex.
  if (signature.size() != 64 || key.size() != 32) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> publicKey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      EVP_PKEY_free);
  if (!publicKey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing, which is also why the data goes
  // through in a single call.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) != 1) return false;
  // Only 1 means the signature matches; 0 and negative error results both count as a refusal.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

bool FeedUpdater::feedSigned(const std::string& feed, const std::string& signatureText,
                             const std::string& publicKeyHex) {
  // Blanks around the signature, such as a final line break, are removed because fromHex() would
  // refuse them; the key gets no such help.
  const std::optional<std::string> signature = fromHex(trimmed(signatureText));
  const std::optional<std::string> key = fromHex(publicKeyHex);
  return signature && key && signatureHolds(feed, *signature, *key);
}

std::optional<int> FeedUpdater::compareVersions(const std::string& a, const std::string& b) {
  auto left = versionParts(a), right = versionParts(b);
  if (!left || !right) return std::nullopt;
  // The shorter version is filled up with zeros, so "1.2" equals "1.2.0". Parts compare as
  // numbers, which puts "1.10" above "1.9".
  const std::size_t count = std::max(left->size(), right->size());
  left->resize(count, 0);
  right->resize(count, 0);
  if (*left == *right) return 0;
  return *left < *right ? -1 : 1;
}

// Judges the contents only; the signature is checked separately by feedSigned().
std::pair<FeedUpdater::Outcome, std::optional<FeedUpdater::Offer>> FeedUpdater::readFeed(
    const std::string& feed, const std::string& currentVersion) {
  const std::pair<Outcome, std::optional<Offer>> failed{Outcome::failed, std::nullopt};
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  Json::Value root;
  // isObject() must come before the lookups, since JsonCpp rejects a lookup by name on values such
  // as arrays or strings.
  if (!base::parseJson(builder, feed, root) || !root.isObject() || !root["version"].isString() ||
      !root["page"].isString()) {
    return failed;
  }
  Offer offer{root["version"].asString(), root["page"].asString()};
  const std::optional<int> order = compareVersions(offer.version, currentVersion);
  // Only an https page, for a version above ours.
  if (!order || offer.page.rfind("https://", 0) != 0) return failed;
  // An equal or older version is an ordinary answer, yet its page had to pass the check above as
  // well.
  if (*order <= 0) return {Outcome::upToDate, std::nullopt};
  return {Outcome::newer, offer};
}

}  // namespace pelorin::update
