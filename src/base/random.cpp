/*
 * Turns random bytes from OpenSSL into text identifiers; each generator here gets its bytes
 * through Fill.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace velmora::random {

void Fill(void* buf, std::size_t len) {
  if (len == 0) return;
  if (RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(len)) != 1) {
    std::fputs("secure random source failed\n", stderr);
    std::abort();
  }
}

std::string Base32Id() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  unsigned char bytes[26];
  Fill(bytes, sizeof bytes);
  std::string out(26, 'A');
  // Keeps the low five bits of each byte. As 256 is a multiple of 32, each letter is equally
  // likely.
  for (std::size_t i = 0; i < 26; ++i) out[i] = alphabet[bytes[i] & 31];
  return out;
}

std::string Hex(std::size_t n) {
  static constexpr char hex[] = "0123456789abcdef";
  std::vector<unsigned char> bytes(n);
  Fill(bytes.data(), n);
  std::string out;
  out.reserve(2 * n);
  // Two digits per byte, high half first, so Hex(6) gives 12 characters.
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

std::string UserID() { return "u-" + Hex(6); }
std::string HexToken() { return Hex(32); }
std::string MapID() { return Hex(12); }

}  // namespace velmora::random
