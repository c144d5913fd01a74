// A join in the account mode whose look-up an administrator's change overtakes: the change
// lands while the store is being asked, before Admit. The join looks up again and enters
// with what the store says now, or not at all.
#include <gtest/gtest.h>

#include <atomic>

#include "room_ws/live_room.h"

namespace velmora::hub {
namespace {

constexpr const char* kLogin = "alice";
constexpr const char* kPassword = "alice-password";

// One account. The `raceAt`-th look-up reads the account as it was; just after it has read
// everything (its credential check, the last question of a look-up), the administrator's
// change lands: the change count moves and, with `deletes`, the account is gone.
class RacingAccounts : public AccountStore {
 public:
  RacingAccounts(int raceAt, bool deletes) : raceAt_(raceAt), deletes_(deletes) {}
  std::optional<Authenticated> Authenticate(std::string_view login, std::string_view password) override {
    if (login != kLogin || password != kPassword || deleted_) return std::nullopt;
    return Authenticated{kLogin, "アリス", "rev", false, "hash"};
  }
  Status ChangePassword(std::string_view, const Authenticated&) override { return Fail("unused"); }
  Result<MapAccess> AllowedMaps(std::string_view login) override {
    if (++lookUps_ == raceAt_) racing_ = true;
    if (login != kLogin || deleted_) return Fail("no such account");
    return MapAccess();  // every map
  }
  bool CurrentCredential(std::string_view login, std::string_view) override {
    const bool current = login == kLogin && !deleted_;
    if (racing_.exchange(false)) {
      if (deletes_) deleted_ = true;
      ++changes_;
    }
    return current;
  }
  std::uint64_t Changes() override { return changes_; }

  int LookUps() const { return lookUps_; }

 private:
  const int raceAt_;
  const bool deletes_;
  std::atomic<int> lookUps_{0};
  std::atomic<bool> racing_{false};
  std::atomic<bool> deleted_{false};
  std::atomic<std::uint64_t> changes_{0};
};

struct Answer {
  std::string type;
  std::string code;
};

// Signs in on the map list, then joins map "m" with the grant; the join's first answer.
Answer listThenJoin(LiveRoom& room) {
  testing::WsClient list(room.port, "/ws?list=1", room.Origin());
  std::string cookie;
  if (auto set = list.SetCookies(); !set.empty()) cookie = set.front().substr(0, set.front().find(';'));
  list.SendText(std::string(R"({"type":"join","login_id":")") + kLogin + R"(","password":")" + kPassword + "\"}");
  auto maps = list.ReadUntil("\"maps\"");
  if (!maps) throw std::runtime_error("no map list: " + list.ReadFailure());
  const std::string grant(boost::json::parse(*maps).as_object().at("grant").as_string());

  testing::WsClient join(room.port, "/ws?map=m", room.Origin(), {{"Cookie", cookie}});
  join.SendText(R"({"type":"join","grant":")" + grant + "\"}");
  for (;;) {
    auto m = join.Read();
    if (!m) throw std::runtime_error("no answer to the join: " + join.ReadFailure());
    auto o = boost::json::parse(m->data).as_object();
    const std::string type(o.at("type").as_string());
    if (type == "ready") continue;
    Answer a{type, ""};
    if (auto* code = o.if_contains("code")) a.code = std::string(code->as_string());
    return a;
  }
}

TEST(AccountJoin, AChangeDuringTheLookUpIsLookedUpAgain) {
  struct Case {
    const char* name;
    bool deletes;
    Answer want;
  };
  const Case cases[] = {
      // Another account changed: one more look-up, and the join goes in.
      {"another account changed", false, {"welcome", ""}},
      // This account was deleted: the fresh look-up finds nothing and the join is refused,
      // although everything it read at first allowed it.
      {"this account deleted", true, {"error", "forbidden"}},
  };
  for (const Case& c : cases) {
    RacingAccounts accounts(/*raceAt=*/2, c.deletes);  // 1: the map list, 2: the join's look-up
    LiveRoom::Options o;
    o.cfg.Server.AuthMode = "account";
    o.accounts = &accounts;
    LiveRoom room(std::move(o));
    const Answer got = listThenJoin(room);
    EXPECT_EQ(got.type, c.want.type) << c.name;
    EXPECT_EQ(got.code, c.want.code) << c.name;
    EXPECT_EQ(accounts.LookUps(), 3) << c.name << ": the map list, the join's look-up and one more";
    EXPECT_EQ(room.hub->ClientCount(), c.deletes ? 0u : 1u) << c.name;
  }
}

}  // namespace
}  // namespace velmora::hub
