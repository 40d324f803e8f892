// The update feed's envelope: the ".sig" reply's text and the key as the
// updater checks them before reading anything of the feed. Either every
// piece comes from the input, or the feed is signed here with a key of the
// target's own and the input only pads, cuts or flips the signature text:
// padding with blanks must still hold, any other change must not.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_input.h"
#include "platform/update/check/feed_updater.h"

namespace {

using pelorin::update::FeedUpdater;

void check(bool condition) {
  if (!condition) std::abort();
}

std::string hex(const std::string& bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

struct Signer {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::string publicKeyHex;

  Signer() {
    EVP_PKEY* made = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    check(context && EVP_PKEY_keygen_init(context.get()) == 1 && EVP_PKEY_keygen(context.get(), &made) == 1);
    key.reset(made);
    std::string raw(32, '\0');
    std::size_t length = raw.size();
    check(EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &length) == 1 &&
          length == 32);
    publicKeyHex = hex(raw, false);
  }

  std::string sign(const std::string& data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    check(context && EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
          EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
          length == 64);
    return signature;
  }
};

bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Signer signer;
  pelorin::fuzzing::FuzzInput input(data, size);
  const std::uint8_t mode = input.byte();
  if (mode % 2 == 0) {
    const std::string signatureText = pelorin::fuzzing::textOf(input.piece());
    const std::string keyHex = pelorin::fuzzing::textOf(input.piece());
    const std::string feed = pelorin::fuzzing::textOf(input.rest());
    // Nothing but a real signature holds; the input cannot make one for a key it picks at random.
    const bool holds = FeedUpdater::feedSigned(feed, signatureText, keyHex);
    check(!holds || keyHex.size() == 64);
    return 0;
  }
  const std::string before = pelorin::fuzzing::textOf(input.piece());
  const std::string after = pelorin::fuzzing::textOf(input.piece());
  const std::uint16_t flip = static_cast<std::uint16_t>(input.number(2));
  const std::string feed = pelorin::fuzzing::textOf(input.rest());
  std::string signature = signer.sign(feed);
  // Flips one bit of the signature (bit 512 and above: none).
  const bool flipped = flip < 512;
  if (flipped) signature[flip / 8] = static_cast<char>(signature[flip / 8] ^ (1 << (flip % 8)));
  const std::string text = before + hex(signature, (mode & 2) != 0) + after;
  const bool holds = FeedUpdater::feedSigned(feed, text, signer.publicKeyHex);
  check(holds == (!flipped && blank(before) && blank(after)));
  return 0;
}
