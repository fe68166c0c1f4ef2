// Digests and random values, both from OpenSSL.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <limits>
#include <stdexcept>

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

}  // namespace

std::string Md5Sum(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  return LowerHex(digest, size);
}

std::string HmacMd5Sum(std::string_view key, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &size);
  return LowerHex(mac, size);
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
