// SHA-1 of one chunk through OpenSSL's EVP interface, with one digest
// context reused for a whole scan.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>

inline constexpr size_t kSha1Size = 20;

struct evp_md_ctx_deleter {
  void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
// Owns one digest context; made once per scan (make_digest_context).
using digest_context = std::unique_ptr<EVP_MD_CTX, evp_md_ctx_deleter>;

// A new digest context; allocation failure is an assertion failure.
digest_context make_digest_context();

// Initialises `mdctx` for SHA-1, feeds `size` bytes of `data` and finishes
// into `digest`. Each step failing, or a digest longer than 20 bytes, is an
// assertion failure. The context may be reused for the next chunk.
void compute_sha1(EVP_MD_CTX *mdctx, const void *data, size_t size, uint8_t digest[kSha1Size]);

// Writes the 20 digest bytes as 40 lowercase hexadecimal digits, high
// nibble first, and a terminator into `out` (41 bytes).
void sha1_to_hex(const uint8_t digest[kSha1Size], char out[2 * kSha1Size + 1]);
