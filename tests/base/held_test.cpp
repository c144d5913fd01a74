#include "base/held.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

// An owner that records what comes back, in order.
class Lender {
  void giveBack(std::string& token) { returned.push_back(token); }

 public:
  using Loan = Held<Lender, std::string, &Lender::giveBack>;
  Loan Lend(std::string token) { return Loan(this, std::move(token)); }
  std::vector<std::string> returned;
};

TEST(Held, GivesBackExactlyOnceWhoeverHoldsItLast) {
  Lender lender;
  {
    Lender::Loan a = lender.Lend("a");
    Lender::Loan moved = std::move(a);
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): empty after a move is the contract
    EXPECT_TRUE(moved);
    a.reset();
    EXPECT_TRUE(lender.returned.empty()) << "an empty one gives back nothing";
  }
  EXPECT_EQ(lender.returned, std::vector<std::string>{"a"});

  Lender::Loan b = lender.Lend("b");
  Lender::Loan c = lender.Lend("c");
  b = std::move(c);  // b's own is given back first, then b holds c's
  EXPECT_EQ(lender.returned, (std::vector<std::string>{"a", "b"}));
  b = std::move(b);  // NOLINT: self-move keeps it
  EXPECT_TRUE(b);
  b.reset();
  b.reset();
  EXPECT_EQ(lender.returned, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(Lender::Loan());
}

}  // namespace
}  // namespace velmora
