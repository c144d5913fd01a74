// The join handshake of the real server: every refusal before and after the upgrade, with
// its exact error message and close status, the entry grant bound to the browser cookie,
// the password failure block and the join timeout.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "room_fixture.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNoJoinInTime = "10秒以内に入室メッセージが送信されませんでした";
constexpr const char* kFirstNotJoin = "最初のメッセージは join である必要があります";
constexpr const char* kOnlyAccounts = "個別認証でのみ変更できます";
constexpr const char* kBadAccount = "ユーザーIDまたはパスワードが違います";
constexpr const char* kBadNickname = "ニックネームは1〜20文字で入力してください";
constexpr const char* kTooManyTries = "試行回数が上限に達しました。60秒後に再試行してください";
constexpr const char* kTooManyJoins = "短時間の入室回数が上限に達しました。しばらく待ってから再試行してください";
constexpr const char* kWrongPassword = "パスワードが違います";
constexpr const char* kNoRoomPassword = "共通パスワードの設定が必要です。管理者にお問い合わせください";
constexpr const char* kExpired = "認証の有効期限が切れました。再入室してください";
constexpr const char* kHiddenMap = "このマップは現在選択できません";
constexpr const char* kUnknownMap = "マップが見つかりません";
constexpr const char* kBadAvatar = "画像を選び直してください";

// The error message, then close status 1008 with the code as reason, then the end.
void expectRefusal(WsClient& ws, const std::string& code, const std::string& message,
                   std::chrono::milliseconds timeout = 5s) {
  auto m = ws.Read(timeout);
  ASSERT_TRUE(m) << "no error message: " << ws.ReadFailure();
  EXPECT_FALSE(m->binary);
  EXPECT_EQ(m->data, R"({"type":"error","code":")" + code + R"(","message":")" + message + R"("})");
  EXPECT_FALSE(ws.Read(2s)) << "the connection stays open after the error";
  EXPECT_EQ(ws.CloseCode(), 1008);
  EXPECT_EQ(ws.CloseReason(), code);
}

std::string passwordJoin(const std::string& name, const std::string& password) {
  return joinMessage({{"name", jsonString(name)}, {"password", jsonString(password)}});
}

TEST(RoomHandshakeTest, OriginIsCheckedBeforeTheUpgrade) {
  RoomServer s;
  struct Case {
    std::string origin;
    int status;
  } cases[] = {
      {"", 403},
      {"http://evil.example", 403},
      {"http://127.0.0.1:1", 403},               // another port
      {"http://127.0.0.1", 403},                 // the default port 80
      {"http://localhost:" + std::to_string(s.port), 403},
      {"https://127.0.0.1:" + std::to_string(s.port), 0},  // over plain HTTP only host and port count
      {"ftp://127.0.0.1:" + std::to_string(s.port), 403},
      {"null", 403},
      {s.origin(), 0},
      {"HTTP://127.0.0.1:" + std::to_string(s.port), 0},  // the scheme is compared in lower case
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    std::string body;
    EXPECT_EQ(UpgradeStatus(s.port, "/ws?list=1", c.origin, &body), c.status);
    if (c.status == 403) {
      EXPECT_EQ(body, "forbidden origin\n");
    }
  }
  // A plain GET without the upgrade is refused the same way when the origin is missing.
  HttpReply plain = HttpGet(s.port, "/ws");
  EXPECT_EQ(plain.status, 403);
  EXPECT_EQ(plain.body, "forbidden origin\n");
}

TEST(RoomHandshakeTest, ConfiguredOriginsOnly) {
  RoomServer s({.server = "  allowed_origins: [\"https://room.example\", \"http://Lobby.example:8080\"]\n"});
  struct Case {
    std::string origin;
    int status;
  } cases[] = {
      {"https://room.example", 0},
      {"https://ROOM.example:443", 0},
      {"http://lobby.example:8080", 0},
      {"http://room.example", 403},
      {"https://room.example:8443", 403},
      {"http://lobby.example", 403},
      {s.origin(), 403},  // the server's own address is not in the list
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(UpgradeStatus(s.port, "/ws?list=1", c.origin), c.status);
  }
}

// Behind a trusted proxy the forwarded address is the client's: failures block that
// address, not the proxy, and a forwarded HTTPS request gets the secure cookie. Here the
// test is a chain of two trusted proxies: loopback, then one inside 10.0.0.0/8.
TEST(RoomHandshakeTest, ForwardedAddressAndScheme) {
  RoomServer s({.server = "  trust_proxy_headers: true\n  trusted_proxies: [127.0.0.0/8, 10.0.0.0/8]\n"
                          "  client_ip_header: CF-Connecting-IP\n"});
  const HeaderList from{{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}, {"X-Forwarded-Proto", "HTTPS"}};
  for (int i = 1; i <= 5; ++i) {
    WsClient ws(s.port, "/ws?list=1", s.origin(), from);
    ws.SendText(passwordJoin("あおい", "wrong-password"));
    expectRefusal(ws, "bad_password", kWrongPassword);
  }
  {
    WsClient ws(s.port, "/ws?list=1", s.origin(), from);
    ASSERT_EQ(ws.SetCookies().size(), 1u);
    EXPECT_TRUE(std::regex_match(ws.SetCookies()[0],
                                 std::regex("__Host-velmora_browser=[A-Z2-7]{26}\\.[A-Za-z0-9_-]{43}; Path=/; "
                                            "Secure; HttpOnly; SameSite=Strict|"
                                            "__Host-velmora_browser=[A-Z2-7]{26}\\.[A-Za-z0-9_-]{43}; Path=/; "
                                            "HttpOnly; SameSite=Strict; Secure")))
        << ws.SetCookies()[0];
    ws.SendText(passwordJoin("あおい", kPassword));
    expectRefusal(ws, "rate_limited", kTooManyTries);
  }
  {
    // The configured provider header comes first; another client address is not blocked.
    WsClient ws(s.port, "/ws?list=1", s.origin(), {{"CF-Connecting-IP", "198.51.100.7"}, {"X-Forwarded-For", "203.0.113.9"}});
    ws.SendText(passwordJoin("あおい", kPassword));
    auto maps = ws.Read();
    ASSERT_TRUE(maps);
    EXPECT_EQ(parseObject(maps->data).at("type").as_string(), "maps");
  }
  // The proxy itself (no forwarding headers) is not blocked either.
  ListAnswer direct = listMaps(s, "ひかる");
  EXPECT_FALSE(direct.grant.empty());
}

// A visitor who writes its own X-Forwarded-For gets no fresh limiter key from it: the
// proxy appends the address it sees, and only that right end counts. Two visitors the
// proxy tells apart are limited apart.
TEST(RoomHandshakeTest, ForgedForwardedForDoesNotEscapeThePasswordLimit) {
  RoomServer s({.server = "  trust_proxy_headers: true\n"});
  // What the proxy on 127.0.0.1 forwards: the visitor's own header, then the peer it saw.
  auto viaProxy = [](const std::string& forged, const std::string& visitor) {
    return HeaderList{{"X-Forwarded-For", forged.empty() ? visitor : forged + ", " + visitor}};
  };
  auto attempt = [&](const HeaderList& headers, const std::string& password) {
    WsClient ws(s.port, "/ws?list=1", s.origin(), headers);
    ws.SendText(passwordJoin("あおい", password));
    auto m = ws.Read();
    if (!m) throw std::runtime_error("no answer: " + ws.ReadFailure());
    return parseObject(m->data);
  };
  struct Step {
    std::string name, forged, visitor, password, want;  // want: "maps" or an error code
  };
  const std::vector<Step> steps = {
      {"forged 1", "203.0.113.1", "198.51.100.20", "wrong-password", "bad_password"},
      {"forged 2", "203.0.113.2", "198.51.100.20", "wrong-password", "bad_password"},
      {"forged 3", "203.0.113.3, 192.0.2.1", "198.51.100.20", "wrong-password", "bad_password"},
      {"forged 4", "garbage", "198.51.100.20", "wrong-password", "bad_password"},
      {"forged 5", "127.0.0.1", "198.51.100.20", "wrong-password", "bad_password"},
      {"sixth with a new forged entry", "203.0.113.6", "198.51.100.20", kPassword, "rate_limited"},
      {"sixth without one", "", "198.51.100.20", kPassword, "rate_limited"},
      // Another visitor behind the same proxy is not blocked with the first ...
      {"other visitor", "203.0.113.1", "198.51.100.21", kPassword, "maps"},
      {"other visitor 1", "", "198.51.100.22", "wrong-password", "bad_password"},
      {"other visitor 2", "", "198.51.100.22", "wrong-password", "bad_password"},
      {"other visitor 3", "", "198.51.100.22", "wrong-password", "bad_password"},
      {"other visitor 4", "", "198.51.100.22", "wrong-password", "bad_password"},
      {"other visitor 5", "", "198.51.100.22", "wrong-password", "bad_password"},
      // ... and reaches the limit on its own count.
      {"other visitor blocked", "", "198.51.100.22", kPassword, "rate_limited"},
      {"first visitor still blocked", "", "198.51.100.20", kPassword, "rate_limited"},
      {"third visitor", "", "198.51.100.23", kPassword, "maps"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const auto answer = attempt(viaProxy(step.forged, step.visitor), step.password);
    if (step.want == "maps") {
      EXPECT_EQ(str(answer.at("type")), "maps");
    } else {
      const auto* code = answer.if_contains("code");
      EXPECT_EQ(code ? str(*code) : str(answer.at("type")), step.want);
    }
  }
  // The proxy's own address was never the key.
  EXPECT_FALSE(listMaps(s, "ひかる").grant.empty());
}

TEST(RoomHandshakeTest, RefusalsAfterTheUpgrade) {
  RoomServer s({.map = "  hidden_rooms: [03-cafe]\n"});
  ListAnswer browser = listMaps(s, "あおい");
  const std::string grant = jsonString(browser.grant);
  const std::string png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  struct Case {
    const char* name;
    std::string target;
    std::string first;
    bool sendCookie;
    const char* code;
    const char* message;
  } cases[] = {
      {"move first", "/ws?map=01-round", R"({"type":"move","x":1,"y":2})", true, "invalid_join", kFirstNotJoin},
      {"not JSON", "/ws?list=1", "hello", true, "invalid_join", kFirstNotJoin},
      {"JSON array", "/ws?list=1", "[]", true, "invalid_join", kFirstNotJoin},
      {"type in capitals", "/ws?list=1", R"({"type":"JOIN"})", true, "invalid_join", kFirstNotJoin},
      {"name of the wrong type", "/ws?list=1", R"({"type":"join","name":5,"password":"correct-horse-battery"})", true,
       "invalid_join", kFirstNotJoin},
      {"muted of the wrong type", "/ws?map=01-round", joinMessage({{"grant", grant}, {"muted", "\"yes\""}}), true,
       "invalid_join", kFirstNotJoin},
      {"blank nickname", "/ws?list=1", passwordJoin(" \t\u3000 ", kPassword), true, "invalid_join", kBadNickname},
      {"control characters only", "/ws?list=1", passwordJoin("\u0001\u0002\u007f", kPassword), true, "invalid_join",
       kBadNickname},
      {"blank nickname on a direct join", "/ws?map=01-round", passwordJoin("", kPassword), true, "invalid_join",
       kBadNickname},
      {"password change in the shared mode", "/ws?action=change-password",
       joinMessage({{"password", jsonString(kPassword)}, {"new_password", "\"another-long-one\""}}), true, "invalid_join",
       kOnlyAccounts},
      {"wrong password", "/ws?list=1", passwordJoin("あおい", "wrong-password"), true, "bad_password", kWrongPassword},
      {"unknown map", "/ws?map=99-nowhere", joinMessage({{"grant", grant}}), true, "unknown_map", kUnknownMap},
      {"empty map id", "/ws?map=", joinMessage({{"grant", grant}}), true, "unknown_map", kUnknownMap},
      {"hidden map", "/ws?map=03-cafe", joinMessage({{"grant", grant}}), true, "forbidden", kHiddenMap},
      {"avatar not a JPEG", "/ws?map=01-round", joinMessage({{"grant", grant}, {"avatar", jsonString(png)}}), true,
       "invalid_avatar", kBadAvatar},
      {"avatar too large", "/ws?map=01-round", joinMessage({{"grant", grant}, {"avatar", jsonString(jpegAvatar(97, 97))}}),
       true, "invalid_avatar", kBadAvatar},
      {"avatar not square", "/ws?map=01-round", joinMessage({{"grant", grant}, {"avatar", jsonString(jpegAvatar(64, 48))}}),
       true, "invalid_avatar", kBadAvatar},
      {"grant without the cookie", "/ws?map=01-round", joinMessage({{"grant", grant}}), false, "expired", kExpired},
      {"grant cut short", "/ws?map=01-round", joinMessage({{"grant", jsonString(browser.grant.substr(0, browser.grant.size() - 1))}}),
       true, "expired", kExpired},
      {"grant without signature", "/ws?map=01-round",
       joinMessage({{"grant", jsonString(browser.grant.substr(0, browser.grant.find('.')))}}), true, "expired", kExpired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient ws(s.port, c.target, s.origin(), c.sendCookie ? cookieHeader(browser.cookie) : HeaderList{});
    ws.SendText(c.first);
    expectRefusal(ws, c.code, c.message);
  }
  // The server is still up and the grant still opens the door for its own browser.
  Joined ok = welcomeOf(s, openJoin(s, "01-round", browser.cookie, browser.grant), browser.cookie, "あおい");
  EXPECT_EQ(str(userIn(ok.welcome, ok.id).at("name")), "あおい");
}

TEST(RoomHandshakeTest, GrantIsBoundToTheBrowserCookie) {
  RoomServer s;
  ListAnswer a = listMaps(s, "あおい");
  ListAnswer b = listMaps(s, "ひかる");
  ASSERT_NE(a.cookie, b.cookie);
  std::string forged = a.cookie.substr(0, a.cookie.size() - 2) + (a.cookie.ends_with("AA") ? "BB" : "AA");
  struct Case {
    const char* name;
    std::string cookie;
  } cases[] = {
      {"another browser", b.cookie},
      {"forged signature", forged},
      {"no cookie", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient ws(s.port, "/ws?map=01-round", s.origin(), cookieHeader(c.cookie));
    if (c.cookie != b.cookie) {
      // An invalid or missing identity is replaced by a new one, which the grant does not name.
      ASSERT_EQ(ws.SetCookies().size(), 1u);
      EXPECT_NE(cookiePair(ws.SetCookies()[0]), a.cookie);
    } else {
      EXPECT_TRUE(ws.SetCookies().empty());
    }
    ws.SendText(joinMessage({{"grant", jsonString(a.grant)}}));
    expectRefusal(ws, "expired", kExpired);
  }
  // The nickname comes from the grant; the join message's name and password are not used.
  auto ws = openJoin(s, "01-round", a.cookie, a.grant);
  Joined joined = welcomeOf(s, std::move(ws), a.cookie, "あおい");
  EXPECT_EQ(str(userIn(joined.welcome, joined.id).at("name")), "あおい");
}

TEST(RoomHandshakeTest, SharedModeWithoutAValidRoomPassword) {
  for (const char* password : {"", "short7x"}) {
    SCOPED_TRACE(password);
    RoomServer s({.password = password});
    for (const char* offered : {"", "short7x", kPassword}) {
      WsClient ws(s.port, "/ws?list=1", s.origin());
      ws.SendText(passwordJoin("あおい", offered));
      expectRefusal(ws, "room_unavailable", kNoRoomPassword);
    }
  }
}

TEST(RoomHandshakeTest, FifthWrongPasswordBlocksTheAddress) {
  RoomServer s;
  // A grant from before the failures.
  ListAnswer before = listMaps(s, "あおい");
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    WsClient ws(s.port, "/ws?list=1", s.origin());
    ws.SendText(passwordJoin("あおい", "wrong-password"));
    expectRefusal(ws, "bad_password", kWrongPassword);
  }
  {
    // Now even the right password is refused,
    WsClient ws(s.port, "/ws?list=1", s.origin());
    ws.SendText(passwordJoin("あおい", kPassword));
    expectRefusal(ws, "rate_limited", kTooManyTries);
  }
  {
    // and so is a join with a valid grant.
    WsClient ws(s.port, "/ws?map=01-round", s.origin(), cookieHeader(before.cookie));
    ws.SendText(joinMessage({{"grant", jsonString(before.grant)}}));
    expectRefusal(ws, "rate_limited", kTooManyJoins);
  }
  {
    // The block belongs to the address: another loopback address still gets in.
    WsClient ws(s.port, "/ws?list=1", s.origin(), {}, {.localAddress = "127.0.0.2"});
    ws.SendText(passwordJoin("あおい", kPassword));
    auto maps = ws.Read();
    ASSERT_TRUE(maps);
    EXPECT_EQ(parseObject(maps->data).at("type").as_string(), "maps");
  }
}

TEST(RoomHandshakeTest, FourWrongPasswordsDoNotBlock) {
  RoomServer s;
  for (int i = 1; i <= 4; ++i) {
    WsClient ws(s.port, "/ws?list=1", s.origin());
    ws.SendText(passwordJoin("あおい", "wrong-password"));
    expectRefusal(ws, "bad_password", kWrongPassword);
  }
  Joined j = joinMap(s, "あおい", "01-round");
  EXPECT_FALSE(j.id.empty());
}

TEST(RoomHandshakeTest, AccountModeRefusesAnUnknownAccountOnEveryPath) {
  RoomServer s({.server = "  auth_mode: account\n"});
  HttpReply config = HttpGet(s.port, "/api/config");
  EXPECT_EQ(config.body, "{\"auth_mode\":\"account\",\"password_required\":true}\n");
  struct Case {
    const char* target;
    std::string first;
  } cases[] = {
      {"/ws?list=1", joinMessage({{"login_id", "\"aoi\""}, {"password", "\"some-password\""}})},
      {"/ws?action=change-password",
       joinMessage({{"login_id", "\"aoi\""}, {"password", "\"some-password\""}, {"new_password", "\"new-password-1\""}})},
      {"/ws?map=01-round", joinMessage({{"login_id", "\"aoi\""}, {"password", "\"some-password\""}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    WsClient ws(s.port, c.target, s.origin());
    ws.SendText(c.first);
    expectRefusal(ws, "bad_password", kBadAccount);
  }
  // A shared-mode grant from nowhere cannot stand in for an account.
  WsClient ws(s.port, "/ws?map=01-round", s.origin());
  ws.SendText(joinMessage({{"grant", "\"eyJ9.abc\""}}));
  expectRefusal(ws, "expired", kExpired);
}

// A raw upgraded connection that sends the first bytes of a frame and then nothing.
class PartialFrame {
 public:
  PartialFrame(int port, const std::string& origin) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    std::string request = "GET /ws?list=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: " + origin + "\r\n\r\n";
    send(request);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(fd_, &c, 1) == 1) head.push_back(c);
    if (!head.starts_with("HTTP/1.1 101")) throw std::runtime_error("upgrade refused: " + head);
  }
  // A masked text frame of 5 bytes: the header begins, mask and payload never come.
  void Begin() { send("\x81\x85"); }
  ~PartialFrame() { ::close(fd_); }
  // Waits until the server closes the connection; returns what it sent before, or nullopt
  // when it is still open after `timeout`.
  std::optional<std::string> WaitForClose(std::chrono::milliseconds timeout) {
    std::string got;
    char buf[512];
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  void send(const std::string& bytes) {
    if (::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("write");
  }
  int fd_ = -1;
};

TEST(RoomHandshakeTest, NoMessageWithinTenSeconds) {
  RoomServer s;
  auto start = std::chrono::steady_clock::now();
  WsClient silent(s.port, "/ws?list=1", s.origin());
  PartialFrame partial(s.port, s.origin());
  std::this_thread::sleep_until(start + 8s);
  partial.Begin();
  expectRefusal(silent, "invalid_join", kNoJoinInTime, 15s);
  if (HasFailure()) ADD_FAILURE() << "server log:\n" << s.log();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
  // The ten seconds hold for a join that never completes too: the connection ends with them.
  EXPECT_TRUE(partial.WaitForClose(4s)) << "still open "
                                        << std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count()
                                        << " ms after it opened";
}

}  // namespace
}  // namespace velmora::testing
