/*
 * Encrypts frames through one OpenSSL context, kept for the object's lifetime. The constructor
 * loads the key, Crypt sets a frame's counter and processes the bytes, and Encrypt adds the
 * metadata copy and buffer sizing. Calls change the shared context, so they must not run
 * concurrently.
 */
#include "sender/native/streaming/frame_crypto.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

namespace pelo::streaming::cast {

void FrameCrypto::CtxDeleter::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

FrameCrypto::FrameCrypto(const Key& aes_key, const Key& iv_mask)
    : iv_mask_(iv_mask), ctx_(EVP_CIPHER_CTX_new()) {
  // The key schedule is computed once; each frame only resets the counter.
  if (ctx_ && EVP_EncryptInit_ex(ctx_.get(), EVP_aes_128_ctr(), nullptr, aes_key.data(),
                                 nullptr) != 1) {
    // A null context records the failed setup; every later Crypt returns false.
    ctx_.reset();
  }
}

FrameCrypto::~FrameCrypto() = default;

FrameCrypto::Key FrameCrypto::InitialCounter(FrameId frame_id) const {
  Key counter = iv_mask_;
  const auto id = static_cast<std::uint32_t>(frame_id);
  // For id 0x01020304, bytes 8 to 11 are XORed with 01, 02, 03 and 04. Counting starts at byte 15,
  // one step per 16-byte block.
  counter[8] ^= static_cast<std::uint8_t>(id >> 24);
  counter[9] ^= static_cast<std::uint8_t>(id >> 16);
  counter[10] ^= static_cast<std::uint8_t>(id >> 8);
  counter[11] ^= static_cast<std::uint8_t>(id);
  return counter;
}

bool FrameCrypto::Crypt(FrameId frame_id, ByteView in, std::uint8_t* out) {
  if (!ctx_) return false;
  const Key counter = InitialCounter(frame_id);
  // The null cipher and key keep those already loaded; only the counter is replaced.
  if (EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, counter.data()) != 1) return false;
  std::size_t done = 0;
  while (done < in.size()) {
    // OpenSSL takes an int length, so larger inputs go in pieces; the keystream continues from one
    // to the next.
    const std::size_t chunk = std::min<std::size_t>(in.size() - done, INT_MAX / 2);
    int written = 0;
    if (EVP_EncryptUpdate(ctx_.get(), out + done, &written, in.data() + done,
                          static_cast<int>(chunk)) != 1) {
      return false;
    }
    done += chunk;
  }
  return true;
}

bool FrameCrypto::Encrypt(const EncodedFrame& frame, EncryptedFrame* out) {
  static_cast<FrameMetadata&>(*out) = frame;
  // Emptied first, so that a buffer too small is replaced without a copy.
  out->data.clear();
  out->data.resize(frame.data.size());
  return Crypt(frame.frame_id, frame.data, out->data.data());
}

}  // namespace pelo::streaming::cast
