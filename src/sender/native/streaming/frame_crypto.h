#pragma once
// AES-128 in counter mode over a whole frame. The initial counter block is
// the stream's IV mask with the frame id (low 32 bits, big-endian) XORed into
// bytes 8 to 11; each frame restarts its own counter.
#include <array>
#include <cstdint>
#include <memory>

#include "sender/native/streaming/encoded_frame.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace pelo::streaming::cast {

class FrameCrypto {
 public:
  using Key = std::array<std::uint8_t, 16>;

  FrameCrypto(const Key& aes_key, const Key& iv_mask);
  ~FrameCrypto();
  FrameCrypto(const FrameCrypto&) = delete;
  FrameCrypto& operator=(const FrameCrypto&) = delete;

  // Copies the metadata and writes the encrypted payload into `out`, reusing
  // its storage. Returns false only if the cipher fails.
  bool Encrypt(const EncodedFrame& frame, EncryptedFrame* out);

  // Encrypts or decrypts `in` for frame `frame_id` into `out` (same size;
  // the operation is its own inverse).
  bool Crypt(FrameId frame_id, ByteView in, std::uint8_t* out);

  // The initial counter block of a frame.
  Key InitialCounter(FrameId frame_id) const;

 private:
  struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const;
  };
  Key iv_mask_;
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx_;
};

}  // namespace pelo::streaming::cast
