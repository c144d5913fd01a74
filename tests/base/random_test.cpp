#include "base/random.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace velmora::random {
namespace {

struct IdKind {
  std::string name;
  std::function<std::string()> draw;
  std::string prefix;
  std::size_t bodyLength;
  std::string alphabet;
};

const std::string kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
const std::string kHex = "0123456789abcdef";

std::vector<IdKind> kinds() {
  return {
      {"Base32Id", Base32Id, "", 26, kBase32},
      {"UserID", UserID, "u-", 12, kHex},
      {"HexToken", HexToken, "", 64, kHex},
      {"MapID", MapID, "", 24, kHex},
      {"Hex(5)", [] { return Hex(5); }, "", 10, kHex},
  };
}

// Format, uniqueness over a few thousand draws, and that every symbol of the alphabet
// turns up (a broken mapping to symbols would leave some out).
TEST(RandomIds, FormatUniquenessAndAlphabet) {
  constexpr int kDraws = 4000;
  for (const IdKind& k : kinds()) {
    std::set<std::string> seen;
    std::set<char> symbols;
    for (int i = 0; i < kDraws; ++i) {
      std::string id = k.draw();
      ASSERT_EQ(id.size(), k.prefix.size() + k.bodyLength) << k.name << ": " << id;
      ASSERT_EQ(id.substr(0, k.prefix.size()), k.prefix) << k.name << ": " << id;
      std::string body = id.substr(k.prefix.size());
      ASSERT_EQ(body.find_first_not_of(k.alphabet), std::string::npos) << k.name << ": " << id;
      symbols.insert(body.begin(), body.end());
      EXPECT_TRUE(seen.insert(id).second) << k.name << " repeated " << id;
    }
    EXPECT_EQ(symbols.size(), k.alphabet.size()) << k.name;
  }
}

TEST(RandomIds, HexOfZeroBytesIsEmpty) { EXPECT_EQ(Hex(0), ""); }

TEST(RandomFill, FillsTheWholeBuffer) {
  // 4096 random bytes that were all left at their initial value would mean Fill wrote nothing.
  std::vector<unsigned char> a(4096, 0), b(4096, 0);
  Fill(a.data(), a.size());
  Fill(b.data(), b.size());
  EXPECT_NE(a, b);
  std::size_t zeroTail = 0;
  for (auto it = a.rbegin(); it != a.rend() && *it == 0; ++it) ++zeroTail;
  EXPECT_LT(zeroTail, 8u);
  Fill(nullptr, 0);  // nothing to do, must not abort
}

}  // namespace
}  // namespace velmora::random
