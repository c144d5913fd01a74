#pragma once
// Identifiers and secrets, all drawn from OpenSSL's cryptographically secure generator.
#include <cstddef>
#include <string>

namespace velmora::random {

// Fills buf with secure random bytes; aborts the process if the generator fails, since no
// caller could continue safely without randomness.
void Fill(void* buf, std::size_t len);

// 26 characters over A-Z and 2-7 (130 bits): browser identities, image tokens, media
// session ids, image versions, issued initial passwords.
std::string Base32Id();
// "u-" and 12 lowercase hexadecimal digits.
std::string UserID();
// 64 lowercase hexadecimal digits (256 bits): admin session tokens.
std::string HexToken();
// 24 lowercase hexadecimal digits: new map identifiers.
std::string MapID();
// `bytes` random bytes as lowercase hexadecimal.
std::string Hex(std::size_t bytes);

}  // namespace velmora::random
