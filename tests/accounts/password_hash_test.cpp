/*
 * Checks the bcrypt wrapper: hashes made one by one or in parallel, offers compared with them, and
 * the limits on what can be hashed. Apart from the test of the default, the hashes are made at
 * cost 4, the lowest bcrypt allows, to keep the run short. Computations is a running count, so a
 * test takes the difference around the call it measures, which holds as long as nothing else
 * hashes meanwhile.
 */
#include "accounts/password_hash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace velmora::accounts::bcrypt {
namespace {

TEST(Bcrypt, HashesAtCost10InThe2aFormByDefault) {
  auto h = Hash("correct horse battery");
  ASSERT_TRUE(h.has_value()) << h.error().message;
  // Seven characters of prefix, 22 of salt and 31 of digest make 60.
  EXPECT_EQ(h->size(), 60u);
  EXPECT_EQ(h->substr(0, 7), "$2a$10$");
  EXPECT_TRUE(Matches(*h, "correct horse battery"));
  EXPECT_FALSE(Matches(*h, "correct horse batterY"));
  // A fresh salt every time.
  EXPECT_NE(*h, Hash("correct horse battery").value());
}

// Bcrypt uses at most 72 bytes of a password, and a C string ends at a NUL byte. Hash refuses both
// kinds, as otherwise a shorter password would match the stored hash too.
TEST(Bcrypt, RefusesToHashWhatItWouldCutShort) {
  const std::string max(72, 'p');
  auto h = Hash(max, 4);
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(Matches(*h, max));
  EXPECT_FALSE(Hash(max + "q", 4).has_value());
  EXPECT_FALSE(Hash(std::string("abc\0def", 7), 4).has_value());
  EXPECT_TRUE(FitsBcrypt(max));
  EXPECT_FALSE(FitsBcrypt(max + "q"));
  EXPECT_FALSE(FitsBcrypt(std::string("\0", 1)));
  EXPECT_TRUE(FitsBcrypt(""));
}

TEST(Bcrypt, MalformedHashesNeverMatchAndStillCostOneComputation) {
  const std::string good = Hash("pw", 4).value();
  // Lengths 59 and 61 lie on either side of the right 60. The last entry keeps the length but has
  // a NUL byte within the salt, which fills positions 7 to 28.
  const std::string cases[] = {
      "",
      "*0",
      "pw",
      good.substr(0, 59),
      good + "x",
      "$1$saltsalt$abcdefghijklmnopqrstuv",  // MD5-crypt is not accepted
      "ab01234567890",                      // nor traditional DES
      std::string(good).replace(20, 1, std::string(1, '\0')),
  };
  for (const std::string& hash : cases) {
    const auto before = Computations();
    EXPECT_FALSE(Matches(hash, "pw")) << hash;
    // A damaged hash must cost as much work as a wrong password, or a quick answer would give it
    // away.
    EXPECT_EQ(Computations() - before, 1u) << hash;
  }
}

TEST(Bcrypt, HugeOffersAreComparedOnTheirFirst72Bytes) {
  const std::string pw(72, 'z');
  const std::string h = Hash(pw, 4).value();
  // This is why sign-ins refuse offers that do not fit before comparing.
  EXPECT_TRUE(Matches(h, pw + std::string(10 << 20, 'y')));
  // The counter-check: here the first 72 bytes differ already.
  EXPECT_FALSE(Matches(h, std::string(10 << 20, 'y')));
}

TEST(Bcrypt, ParallelHashingGivesMatchingHashesInInputOrder) {
  std::vector<std::string> passwords;
  for (int i = 0; i < 40; ++i) passwords.push_back("password-" + std::to_string(i));
  // One worker is the serial case, 7 does not divide the 40 passwords evenly, and 100 is more
  // workers than there is work.
  for (unsigned workers : {1u, 2u, 7u, 100u}) {
    auto hashes = HashAll(passwords, 4, workers);
    ASSERT_TRUE(hashes.has_value()) << workers;
    ASSERT_EQ(hashes->size(), passwords.size());
    std::set<std::string> distinct(hashes->begin(), hashes->end());
    EXPECT_EQ(distinct.size(), passwords.size()) << workers;
    for (std::size_t i = 0; i < passwords.size(); ++i) {
      EXPECT_TRUE(Matches((*hashes)[i], passwords[i])) << workers << " " << i;
      // Comparing with the neighbour's password, the last one wrapping round to the first, shows
      // results that slipped into another slot.
      EXPECT_FALSE(Matches((*hashes)[i], passwords[(i + 1) % passwords.size()])) << workers << " " << i;
    }
  }
  EXPECT_TRUE(HashAll({}, 4, 4).value().empty());
}

TEST(Bcrypt, ParallelHashingReportsAFailure) {
  std::vector<std::string> passwords(30, "fine");
  // One password of 73 bytes in the middle fails the whole batch, so no partial list comes back.
  passwords[17] = std::string(73, 'x');
  for (unsigned workers : {1u, 3u}) {
    auto hashes = HashAll(passwords, 4, workers);
    ASSERT_FALSE(hashes.has_value()) << workers;
    EXPECT_NE(hashes.error().message.find("72 bytes"), std::string::npos) << hashes.error().message;
  }
}

}  // namespace
}  // namespace velmora::accounts::bcrypt
