/*
 * Checks Encode and Decode in both alphabets, with and without padding. Fixed vectors pin the
 * exact text, random input is compared with OpenSSL's encoder and decoded again, and a table of
 * malformed texts shows what Decode must refuse by returning an empty optional.
 */
#include "base/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <random>
#include <string>

namespace velmora::base64 {
namespace {

using namespace std::string_literals;

constexpr auto kStd = Alphabet::standard;
constexpr auto kURL = Alphabet::url;
constexpr auto kPad = Padding::required;
constexpr auto kBare = Padding::none;

// OpenSSL's encoder as the reference for the standard padded form.
std::string opensslEncode(const std::string& in) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Five bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize
  // drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(Base64, EncodesBothAlphabetsWithAndWithoutPadding) {
  struct Case {
    std::string in, standardPadded, urlBare;
  };
  // The bytes fb ff split into the six-bit values 62, 63 and 60, so they reach both characters in
  // which the alphabets differ.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff", "+/8=", "-_8"},
      {"\xfb\xef\xbe", "++++", "----"},
      {"\xff\xff\xff", "////", "____"},
      {"\0\0\0"s, "AAAA", "AAAA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.in, kStd, kPad), c.standardPadded);
    EXPECT_EQ(Encode(c.in, kURL, kBare), c.urlBare);
    EXPECT_EQ(Decode(c.standardPadded, kStd, kPad), c.in);
    EXPECT_EQ(Decode(c.urlBare, kURL, kBare), c.in);
  }
}

TEST(Base64, RoundTripsAndMatchesOpenSSL) {
  // The fixed seed gives the same bytes in each run, so a failure can be repeated. Lengths 0 to 69
  // cover every remainder modulo three many times.
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 70; ++len) {
    std::string in(len, '\0');
    for (char& c : in) c = static_cast<char>(rng());
    const std::string padded = Encode(in, kStd, kPad);
    EXPECT_EQ(padded, opensslEncode(in));
    for (Alphabet a : {kStd, kURL}) {
      for (Padding p : {kPad, kBare}) {
        const std::string text = Encode(in, a, p);
        EXPECT_EQ(Decode(text, a, p), in) << text;
      }
    }
    // The same text less its padding.
    std::string bare = padded.substr(0, padded.find('='));
    // When the length is a multiple of three there is no "=", find returns npos and substr keeps
    // the whole text.
    EXPECT_EQ(Encode(in, kStd, kBare), bare);
  }
}

TEST(Base64, DecodingIsStrict) {
  struct Case {
    std::string in;
    Alphabet alphabet;
    Padding padding;
    std::optional<std::string> want;
  };
  // An empty text is valid and decodes to an empty string, which differs from the nullopt of a
  // refusal. "Zh" still gives "f" because "h" (33) and "g" (32) differ only in the four low bits
  // that a single byte leaves unused.
  const Case cases[] = {
      // Padding where it is required.
      {"Zg==", kStd, kPad, "f"},
      {"Zg", kStd, kPad, std::nullopt},     // missing padding
      {"Zg=", kStd, kPad, std::nullopt},    // short padding
      {"Zg===", kStd, kPad, std::nullopt},
      {"Z===", kStd, kPad, std::nullopt},   // three "=" never
      {"====", kStd, kPad, std::nullopt},
      {"Zg==Zg==", kStd, kPad, std::nullopt},  // padding in the middle
      {"Z=g=", kStd, kPad, std::nullopt},
      {"Zm9vYg==", kStd, kPad, "foob"},
      // No padding allowed.
      {"Zg==", kURL, kBare, std::nullopt},
      {"Zg", kURL, kBare, "f"},
      {"Zm9vY", kURL, kBare, std::nullopt},  // 4n+1 characters cannot be whole bytes
      {"Z", kURL, kBare, std::nullopt},
      {"", kURL, kBare, ""},
      {"", kStd, kPad, ""},
      // Each alphabet refuses the other's two characters.
      {"-_8=", kStd, kPad, std::nullopt},
      {"+/8", kURL, kBare, std::nullopt},
      {"+/8=", kStd, kPad, "\xfb\xff"},
      // No white space or other bytes.
      {"Zm9v\n", kURL, kBare, std::nullopt},
      {"Zm 9v", kURL, kBare, std::nullopt},
      {"Zm9v\xc3\xa9", kURL, kBare, std::nullopt},
      {"Zm9\0"s, kStd, kPad, std::nullopt},
      // Unused low bits of the last group are ignored.
      {"Zh==", kStd, kPad, "f"},
      {"Zh", kURL, kBare, "f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(c.in, c.alphabet, c.padding), c.want) << "[" << c.in << "]";
  }
}

}  // namespace
}  // namespace velmora::base64
