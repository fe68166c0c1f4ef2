// Digests and random values, both from OpenSSL.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/utils.h"

namespace korvane::utils {
namespace {

void RandomBytes(unsigned char* out, std::size_t count) {
  if (RAND_bytes(out, static_cast<int>(count)) != 1) throw std::runtime_error("RAND_bytes failed");
}

uint64_t RandomWord() {
  uint64_t word;
  RandomBytes(reinterpret_cast<unsigned char*>(&word), sizeof word);
  return word;
}

// Uniform in [0, bound) for bound > 0: words below 2^64 mod bound are drawn
// again so that every remainder is equally likely.
uint64_t Uniform(uint64_t bound) {
  const uint64_t skip = (0 - bound) % bound;
  uint64_t word;
  do {
    word = RandomWord();
  } while (word < skip);
  return word % bound;
}

std::string LowerHex(const unsigned char* bytes, unsigned int size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[bytes[i] >> 4];
    hex += kHex[bytes[i] & 0xF];
  }
  return hex;
}

// OpenSSL looks an algorithm named by EVP_md5() and the like up among its
// providers on every call (a lock and a table search each time, a good
// part of a staff log-in's digests): ours are looked up once.
const EVP_MD* Md5() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

// An HMAC context keyed once per thread, digest and key, and started again
// for each text: neither the algorithm nor the key schedule is made anew.
class KeyedMac {
 public:
  KeyedMac(const char* digest, std::string_view key) : digest_(digest), key_(key) {
    static EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (hmac == nullptr) return;
    ctx_ = EVP_MAC_CTX_new(hmac);
    std::string name = digest;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name.data(), 0),
                           OSSL_PARAM_construct_end()};
    // A null key means "the one set before" to OpenSSL, never "empty".
    static const unsigned char kNone = 0;
    const auto* bytes = key.empty() ? &kNone : reinterpret_cast<const unsigned char*>(key.data());
    if (ctx_ != nullptr && EVP_MAC_init(ctx_, bytes, key.size(), params) != 1) {
      EVP_MAC_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~KeyedMac() { EVP_MAC_CTX_free(ctx_); }
  KeyedMac(const KeyedMac&) = delete;
  KeyedMac& operator=(const KeyedMac&) = delete;

  bool Is(const char* digest, std::string_view key) const { return std::strcmp(digest, digest_) == 0 && key == key_; }

  // The MAC of `text` into `out` (room for EVP_MAX_MD_SIZE); its length, 0 on failure.
  size_t Sign(std::string_view text, unsigned char* out) {
    size_t length = 0;
    if (ctx_ == nullptr || EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1 ||
        EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1 ||
        EVP_MAC_final(ctx_, out, &length, EVP_MAX_MD_SIZE) != 1) {
      return 0;
    }
    return length;
  }

 private:
  const char* digest_;
  std::string key_;
  EVP_MAC_CTX* ctx_ = nullptr;
};

size_t Hmac(const char* digest, std::string_view key, std::string_view text, unsigned char* out) {
  // A few keys per thread (the token keys, a peer's signing key); the
  // oldest goes first.
  constexpr size_t kKept = 8;
  thread_local std::vector<std::unique_ptr<KeyedMac>> kept;
  for (auto& mac : kept) {
    if (mac->Is(digest, key)) return mac->Sign(text, out);
  }
  if (kept.size() >= kKept) kept.erase(kept.begin());
  kept.push_back(std::make_unique<KeyedMac>(digest, key));
  return kept.back()->Sign(text, out);
}

}  // namespace

std::string Md5Sum(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, Md5(), nullptr);
  return LowerHex(digest, size);
}

std::string HmacMd5Sum(std::string_view key, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t size = Hmac("MD5", key, text, mac);
  return LowerHex(mac, static_cast<unsigned>(size));
}

bool HmacSha256(std::string_view key, std::string_view text, unsigned char* mac) {
  unsigned char out[EVP_MAX_MD_SIZE];
  if (Hmac("SHA256", key, text, out) != 32) return false;
  std::memcpy(mac, out, 32);
  return true;
}

bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool MatchesCode(std::string_view given, std::string_view setting) {
  return !setting.empty() && SameSecret(given, setting);
}

int64_t RandInt(int64_t a, int64_t b) {
  if (a == b) return a;
  int64_t low = std::min(a, b);
  // The difference of two int64 values always fits in uint64.
  uint64_t span = static_cast<uint64_t>(std::max(a, b)) - static_cast<uint64_t>(low);
  return static_cast<int64_t>(static_cast<uint64_t>(low) + Uniform(span));
}

int64_t Rand64(int64_t max) {
  if (max <= 0) throw std::invalid_argument("Rand64: bound must be above 0");
  return static_cast<int64_t>(Uniform(static_cast<uint64_t>(max)));
}

std::string RandString(int length) {
  static constexpr std::string_view kChars = "0123456789abcdefghijklmnopqrstuvwxyz";
  // 252 is the largest multiple of 36 below 256; bytes from 252 up are dropped.
  constexpr unsigned kLimit = 256 / kChars.size() * kChars.size();
  std::string out;
  unsigned char batch[64];
  while (static_cast<int>(out.size()) < length) {
    RandomBytes(batch, sizeof batch);
    for (unsigned char b : batch) {
      if (b < kLimit && static_cast<int>(out.size()) < length) out += kChars[b % kChars.size()];
    }
  }
  return out;
}

}  // namespace korvane::utils
