// The entry mode, the room password and the admin password: checks, the write-back to the
// configuration file, and a failed write that changes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "accounts/store.h"
#include "admin_env.h"
#include "support/small_disk.h"

namespace velmora::admin {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<accounts::Store> openStore(const velmora::testing::TempDir& dir) {
  auto store = accounts::Store::Open(dir / "users.db", {.hashWorkers = 1, .hashCost = 4});
  if (!store) throw std::runtime_error(store.error().message);
  return std::move(*store);
}

TEST(AdminAuthModeTest, Checks) {
  velmora::testing::TempDir db;
  auto store = openStore(db);
  ASSERT_TRUE(store->Upsert("off", "Off", "", false, std::nullopt));
  Env env({.store = store.get()});
  const std::string cookie = env.login();
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"oops", 400, "リクエスト形式が不正です"},
      {R"({"auth_mode":true})", 400, "リクエスト形式が不正です"},
      {"{}", 400, "auth_mode は shared または account を指定してください"},
      {R"({"auth_mode":"Shared"})", 400, "auth_mode は shared または account を指定してください"},
      {R"({"auth_mode":"accounts"})", 400, "auth_mode は shared または account を指定してください"},
      // Only disabled accounts: not yet.
      {R"({"auth_mode":" account "})", 400, "個別アカウント方式に切り替える前に、有効なユーザーを1名以上登録してください"},
  };
  for (const auto& c : refused) {
    Reply r = env.post("/api/admin/settings/auth-mode", c.body, cookie);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  EXPECT_EQ(env.room->GetAuthMode(), "shared");
  EXPECT_EQ(env.fileConfig().Server.AuthMode, "shared");

  ASSERT_TRUE(store->Upsert("on", "On", "", std::nullopt, std::nullopt));
  Reply r = env.post("/api/admin/settings/auth-mode", R"({"auth_mode":" account "})", cookie);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"auth_mode\":\"account\",\"ok\":true}\n");
  EXPECT_EQ(env.room->GetAuthMode(), "account");
  EXPECT_EQ(env.cfg.Server.AuthMode, "account");
  EXPECT_EQ(env.fileConfig().Server.AuthMode, "account");
  // The same mode again goes through the same steps.
  EXPECT_EQ(env.post("/api/admin/settings/auth-mode", R"({"auth_mode":"account"})", cookie).status, 200);

  // Back to shared needs a valid room password first.
  env.cfg.Server.RoomPassword = "  seven  ";
  Reply noPassword = env.post("/api/admin/settings/auth-mode", R"({"auth_mode":"shared"})", cookie);
  EXPECT_EQ(noPassword.status, 400);
  EXPECT_EQ(noPassword.error(), "共通パスワード方式を適用する前に、8〜128文字の共通パスワードを保存してください");
  EXPECT_EQ(env.room->GetAuthMode(), "account");
  ASSERT_EQ(env.post("/api/admin/settings/room-password", R"({"room_password":"eight888"})", cookie).status, 200);
  r = env.post("/api/admin/settings/auth-mode", R"({"auth_mode":"shared"})", cookie);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(env.room->GetAuthMode(), "shared");
  EXPECT_EQ(env.fileConfig().Server.AuthMode, "shared");
}

TEST(AdminAuthModeTest, AccountsWithoutAStore) {
  Env env;
  Reply r = env.post("/api/admin/settings/auth-mode", R"({"auth_mode":"account"})", env.login());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.error(), "SQLite ユーザーストアが未初期化です");
  EXPECT_EQ(env.room->GetAuthMode(), "shared");
}

TEST(AdminRoomPasswordTest, LengthAfterTrimmingAndStoredTrimmed) {
  Env env;
  const std::string cookie = env.login();
  const std::string jp8 = "あいうえおかきく";
  struct Case {
    std::string password;
    bool ok;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"  seven7  ", false, ""},
      {"", false, ""},
      {std::string(129, 'x'), false, ""},
      {" \t" + std::string(128, 'y') + "\n", true, std::string(128, 'y')},
      {"  eight888  ", true, "eight888"},
      {jp8, true, jp8},
      {"あいうえおかき", false, ""},
  };
  for (const auto& c : cases) {
    const std::string body = "{\"room_password\":" + boost::json::serialize(boost::json::value(c.password)) + "}";
    Reply r = env.post("/api/admin/settings/room-password", body, cookie);
    if (!c.ok) {
      EXPECT_EQ(r.status, 400) << c.password;
      EXPECT_EQ(r.error(), "共通パスワードは8〜128文字で入力してください（前後の空白を除く）");
      continue;
    }
    ASSERT_EQ(r.status, 200) << c.password;
    EXPECT_EQ(r.body, "{\"ok\":true,\"password_required\":true}\n");
    EXPECT_EQ(env.cfg.Server.RoomPassword, c.stored);
    EXPECT_EQ(env.fileConfig().Server.RoomPassword, c.stored);
    EXPECT_EQ(env.room->Entry().roomPassword, c.stored);
    EXPECT_EQ(r.body.find(c.stored), std::string::npos) << "the password is not echoed";
  }
  EXPECT_EQ(env.post("/api/admin/settings/room-password", R"({"room_password":1})", cookie).error(),
            "リクエスト形式が不正です");
}

TEST(AdminPasswordTest, LengthFirstThenCurrentPassword) {
  Env env;
  const std::string cookie = env.login();
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[]", 400, "リクエスト形式が不正です"},
      {R"({"current_password":"wrong","new_password":"short77"})", 400,
       "新しい管理者パスワードは8〜128文字で指定してください"},
      {R"({"current_password":"admin-secret-42","new_password":"   short77   "})", 400,
       "新しい管理者パスワードは8〜128文字で指定してください"},
      {R"({"current_password":"admin-secret-42","new_password":")" + std::string(129, 'z') + "\"}", 400,
       "新しい管理者パスワードは8〜128文字で指定してください"},
      {R"({"current_password":"wrong","new_password":"long-enough"})", 401, "現在の管理者パスワードが違います"},
      // The current password is compared as given, not trimmed.
      {R"({"current_password":" admin-secret-42","new_password":"long-enough"})", 401,
       "現在の管理者パスワードが違います"},
  };
  for (const auto& c : cases) {
    Reply r = env.post("/api/admin/settings/admin-password", c.body, cookie);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  EXPECT_EQ(env.cfg.Server.AdminPassword, kAdminPassword);
}

// The current password of a change is one more way to guess the admin password: it is
// limited per address together with the login, five wrong ones in a minute blocking both
// for a minute, before the body is read.
TEST(AdminPasswordTest, WrongCurrentPasswordsAreLimitedLikeLogins) {
  using namespace std::chrono_literals;
  Env env;
  const std::string cookie = env.login();
  const std::string other = "203.0.113.9:1000";
  const std::string wrong = R"({"current_password":"x","new_password":"long-enough"})";
  const std::string right = R"({"current_password":"admin-secret-42","new_password":"long-enough"})";
  auto change = [&](const std::string& body, const std::string& remote = kRemote) {
    return env.call("POST", "/api/admin/settings/admin-password", body,
                    {{"X-Velmora-Admin", "1"}, {"Cookie", cookie}}, remote);
  };
  // A short new password is refused before any comparison and is no attempt.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(change(R"({"current_password":"x","new_password":"short"})").status, 400);
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(change(wrong).status, 401) << i;
  for (const std::string& body : {right, std::string("not json")}) {
    Reply blocked = change(body);
    EXPECT_EQ(blocked.status, 429) << body;
    EXPECT_EQ(blocked.error(), "試行回数が上限に達しました。60秒後に再試行してください");
  }
  EXPECT_EQ(env.call("POST", "/api/admin/login", R"({"password":"admin-secret-42"})", {{"X-Velmora-Admin", "1"}})
                .status,
            429)
      << "the login of that address is blocked as well";
  EXPECT_EQ(env.cfg.Server.AdminPassword, kAdminPassword);

  // Another address is not blocked; the block ends after a minute.
  EXPECT_EQ(change(wrong, other).status, 401);
  env.clock += 61s;
  Reply after = change(right);
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(env.cfg.Server.AdminPassword, "long-enough");
}

TEST(AdminPasswordTest, ChangeLogsEverybodyOutAndIssuesAFreshSession) {
  Env env;
  const std::string mine = env.login();
  const std::string other = env.login();
  Reply r = env.post("/api/admin/settings/admin-password",
                     R"({"current_password":"admin-secret-42","new_password":"  a new passphrase  "})", mine);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  const std::string fresh = r.sessionCookie();
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(env.handler->SessionCount(), 1u);
  EXPECT_EQ(env.get("/api/admin/status", other).status, 401);
  EXPECT_EQ(env.get("/api/admin/status", mine).status, 401);
  EXPECT_EQ(env.get("/api/admin/status", fresh).status, 200);
  EXPECT_EQ(env.fileConfig().Server.AdminPassword, "a new passphrase");
  EXPECT_EQ(env.post("/api/admin/login", R"({"password":"admin-secret-42"})").status, 401);
  EXPECT_EQ(env.post("/api/admin/login", R"({"password":"a new passphrase"})").status, 200);

  // Without a random source the change stands, with no cookie.
  env.randomFails = true;
  r = env.post("/api/admin/settings/admin-password",
               R"({"current_password":"a new passphrase","new_password":"third password"})", fresh);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.headers.Has("Set-Cookie"));
  EXPECT_EQ(env.handler->SessionCount(), 0u);
  EXPECT_EQ(env.cfg.Server.AdminPassword, "third password");

  // 128 characters (not bytes) is the longest.
  env.randomFails = false;
  std::string longest;
  for (int i = 0; i < 128; ++i) longest += "あ";
  const std::string cookie = env.login("third password");
  r = env.post("/api/admin/settings/admin-password",
               R"({"current_password":"third password","new_password":")" + longest + "\"}", cookie);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(env.fileConfig().Server.AdminPassword, longest);
}

// Every settings endpoint that writes the configuration file: the request, the message
// its failed write starts with, and how the file shows it was saved.
struct SettingWrite {
  std::string path;
  std::string body;
  std::string error;
  std::function<bool(const config::Config&)> saved;
};
const std::vector<SettingWrite>& settingWrites() {
  static const std::vector<SettingWrite> writes = {
      {"/api/admin/settings/capacity", R"({"max_participants":9,"speaker_limit":9,"podium_limit":9})",
       "参加定員を保存できませんでした", [](const auto& c) { return c.Server.MaxParticipants == 9; }},
      {"/api/admin/settings/auth-mode", R"({"auth_mode":"account"})", "設定ファイルの保存に失敗しました",
       [](const auto& c) { return c.Server.AuthMode == "account"; }},
      {"/api/admin/settings/room-password", R"({"room_password":"a different one"})", "設定ファイルの保存に失敗しました",
       [](const auto& c) { return c.Server.RoomPassword == "a different one"; }},
      {"/api/admin/settings/admin-password",
       R"({"current_password":"admin-secret-42","new_password":"a different one"})", "設定ファイルの保存に失敗しました",
       [](const auto& c) { return c.Server.AdminPassword == "a different one"; }},
      {"/api/admin/settings/log-retention", R"({"days":3})", "ログの保存期間を保存できませんでした",
       [](const auto& c) { return c.Server.LogRetentionDays == 3; }},
      {"/api/admin/settings/moderation-log", R"({"enabled":false})", "要確認の投稿の記録設定を保存できませんでした",
       [](const auto& c) { return !c.Server.ModerationLog; }},
  };
  return writes;
}

// Every settings endpoint, when the configuration file cannot be written: 500 with the
// reason, and the live record, the hub, the sessions and the old file as they were.
TEST(AdminWriteBackTest, AFailedWriteChangesNothing) {
  velmora::testing::TempDir db;
  auto store = openStore(db);
  ASSERT_TRUE(store->Upsert("on", "On", "", std::nullopt, std::nullopt));
  for (const auto& c : settingWrites()) {
    SCOPED_TRACE(c.path);
    Env env({.store = store.get()});
    const std::string cookie = env.login();
    const config::Config live = env.cfg;
    const std::string fileBefore = velmora::testing::ReadAll(env.path);
    // The directory of the file goes away: the temporary file cannot even be created.
    fs::rename(env.dir / "etc", env.dir / "etc-away");

    Reply r = env.post(c.path, c.body, cookie);
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.error().starts_with(c.error + ": ")) << r.error();
    EXPECT_TRUE(r.error().ends_with(": no such file or directory")) << r.error();
    EXPECT_EQ(env.cfg, live);
    EXPECT_EQ(env.room->Capacity(), 256);
    EXPECT_EQ(env.room->SpeakerLimit(), 4);
    EXPECT_EQ(env.room->GetAuthMode(), "shared");
    EXPECT_EQ(env.room->Entry().roomPassword, "room-password-1");
    EXPECT_FALSE(r.headers.Has("Set-Cookie"));
    EXPECT_EQ(env.get("/api/admin/status", cookie).status, 200) << "sessions are untouched";
    EXPECT_EQ(velmora::testing::ReadAll(env.dir / "etc-away/config.yaml"), fileBefore);
    EXPECT_EQ(std::distance(fs::directory_iterator(env.dir / "etc-away"), {}), 1);

    // Once the file can be written again, the same request succeeds.
    fs::rename(env.dir / "etc-away", env.dir / "etc");
    EXPECT_EQ(env.post(c.path, c.body, cookie).status, 200);
    EXPECT_TRUE(c.saved(env.fileConfig()));
  }
}

// The configuration lives on a disk of its own, linked into place, and that disk is full:
// every settings change says so, changes nothing, leaves no temporary copy, and once there
// is room again it is written through the link, which stays a link.
TEST(AdminWriteBackTest, AFullDiskIsTheNamedCauseAndTheLinkStays) {
  velmora::testing::TempDir db;
  auto store = openStore(db);
  ASSERT_TRUE(store->Upsert("on", "On", "", std::nullopt, std::nullopt));
  for (const auto& c : settingWrites()) {
    SCOPED_TRACE(c.path);
    velmora::testing::SmallDisk disk(256 * 1024);
    if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
    Env env({.store = store.get(), .tweak = [](config::Config& cfg) { cfg.Server.ModerationLog = true; }});
    const std::string cookie = env.login();
    const std::string onDisk = disk / "config.yaml";
    fs::copy_file(env.path, onDisk);
    fs::remove(env.path);
    fs::create_symlink(onDisk, env.path);
    const std::string fileBefore = velmora::testing::ReadAll(onDisk);
    ASSERT_GT(disk.Fill(), 0u);

    Reply r = env.post(c.path, c.body, cookie);
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.error().starts_with(c.error + ": ")) << r.error();
    EXPECT_TRUE(r.error().ends_with(": no space left on device")) << r.error();
    EXPECT_EQ(velmora::testing::ReadAll(onDisk), fileBefore);
    EXPECT_EQ(std::distance(fs::directory_iterator(disk.str()), {}), 2) << "the file and the filler only";

    disk.Free();
    Reply again = env.post(c.path, c.body, cookie);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_TRUE(fs::is_symlink(env.path));
    EXPECT_TRUE(c.saved(env.fileConfig()));
  }
}

// A value that the file cannot hold unchanged (the YAML writer replaces noncharacters) is
// refused like a failed write, instead of the next start reading something else.
TEST(AdminWriteBackTest, AValueTheFileCannotHoldIsNotApplied) {
  Env env;
  const std::string cookie = env.login();
  const std::string before = velmora::testing::ReadAll(env.path);
  for (const char* body : {R"({"room_password":"pass\uffffword"})", R"({"room_password":"pass\ufdd0word"})",
                           R"({"room_password":"pass\udbff\udfffword"})"}) {
    Reply r = env.post("/api/admin/settings/room-password", body, cookie);
    EXPECT_EQ(r.status, 500) << body;
    EXPECT_TRUE(r.error().starts_with("設定ファイルの保存に失敗しました: ")) << r.error();
    EXPECT_EQ(env.cfg.Server.RoomPassword, "room-password-1");
    EXPECT_EQ(env.room->Entry().roomPassword, "room-password-1");
  }
  EXPECT_EQ(velmora::testing::ReadAll(env.path), before);
  // Other unusual text is stored and reads back.
  ASSERT_EQ(env.post("/api/admin/settings/room-password", R"({"room_password":"\"quoted\" # \ufeff \u2028 '\\ ☃"})", cookie).status, 200);
  EXPECT_EQ(env.fileConfig().Server.RoomPassword, env.cfg.Server.RoomPassword);
}

// The target is a directory: the temporary file is written and the rename fails. Nothing
// is left behind and nothing changes.
TEST(AdminWriteBackTest, ARenameThatFailsLeavesNoTemporaryFile) {
  Env env;
  const std::string cookie = env.login();
  fs::remove(env.path);
  fs::create_directory(env.path);
  Reply r = env.post("/api/admin/settings/room-password", R"({"room_password":"another password"})", cookie);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.error().starts_with("設定ファイルの保存に失敗しました: ")) << r.error();
  EXPECT_EQ(env.cfg.Server.RoomPassword, "room-password-1");
  EXPECT_EQ(std::distance(fs::directory_iterator(env.dir / "etc"), {}), 1);
}

}  // namespace
}  // namespace velmora::admin
