#include "redundancy_health/pairmirror/catalogue/sha1_chunk.h"

#include "redundancy_health/pairmirror/frame/assertions.h"

namespace {
// SHA-1 fetched from the default provider once per process, so that
// reinitialising the context for every chunk does no provider lookup.
const EVP_MD *sha1_md() {
  static EVP_MD *const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md != nullptr ? md : EVP_sha1();
}
}  // namespace

digest_context make_digest_context() {
  EVP_MD_CTX *mdctx = EVP_MD_CTX_new();
  EM_CHECK_NOT_NULL(mdctx);
  return digest_context(mdctx);
}

void compute_sha1(EVP_MD_CTX *mdctx, const void *data, size_t size, uint8_t digest[kSha1Size]) {
  // EVP calls return 1 on success; mdr is 0 when the call succeeded.
  int mdr = EVP_DigestInit_ex(mdctx, sha1_md(), nullptr) == 1 ? 0 : 1;
  EM_CHECK(0 == mdr);
  mdr = EVP_DigestUpdate(mdctx, data, size) == 1 ? 0 : 1;
  EM_CHECK(0 == mdr);
  const unsigned digest_size = kSha1Size;
  unsigned md_size = 0;
  uint8_t md[EVP_MAX_MD_SIZE];
  mdr = EVP_DigestFinal_ex(mdctx, md, &md_size) == 1 ? 0 : 1;
  EM_CHECK(0 == mdr);
  EM_CHECK(digest_size >= md_size);
  for (unsigned i = 0; i < digest_size; i++) digest[i] = i < md_size ? md[i] : 0;
}

void sha1_to_hex(const uint8_t digest[kSha1Size], char out[2 * kSha1Size + 1]) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < kSha1Size; i++) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  out[2 * kSha1Size] = '\0';
}
