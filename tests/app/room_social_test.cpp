// Chat within earshot, reactions, avatars and voice status reports through the real server.
#include <gtest/gtest.h>

#include "room_fixture.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// std::to_string writes six decimals (600 becomes 600.000000), which loses nothing for the whole
// coordinates used here. Muted is fixed, so these moves never differ in the mute state.
std::string moveJSON(double x, double y) {
  return R"({"type":"move","x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) + R"(,"muted":true})";
}

std::string chatJSON(const std::string& text) { return R"({"type":"chat","text":)" + jsonString(text) + "}"; }

// Each test gets a new fixture and so its own server: positions, pictures and used-up rate limits
// don't carry over from one test to the next.
class RoomSocialTest : public ::testing::Test {
 protected:
  RoomSocialTest() : s({}, layOpenMap) {}
  Joined join(const std::string& name) { return joinMap(s, name, kOpenMapID); }
  // Moves a browser and waits until the room has taken the move.
  void moveTo(Joined& j, double x, double y) {
    j.ws->SendText(moveJSON(x, y));
    // A browser is not told about its own plain moves, so there is no reply to wait for. The
    // marker goes out on the same connection after the move, and once it is back the move has been
    // handled.
    mark(j, {&j});
  }
  RoomServer s;
};

TEST_F(RoomSocialTest, ChatReachesListenersByTheVoiceRule) {
  Joined speaker = join("話す人");
  Joined near = join("近くの人");
  Joined far = join("遠くの人");
  // What a browser out of earshot gets instead of the chat line: who is talking, but not the text.
  const std::string activity = R"({"type":"activity","id":")" + speaker.id + R"(","kind":"chat"})";
  // The cases bracket the radius: 150 apart is heard in the last one, 200 apart is not in the
  // second. The two corner cases use the same two places with the roles swapped, so it is the zone
  // and not the distance that keeps the speaker in the corner from being heard outside.
  struct Case {
    const char* name;
    double speakerX, speakerY, nearX, nearY;
    bool nearHears, farHears;
  } cases[] = {
      {"plain floor", 600, 500, 700, 500, true, false},
      {"just outside the radius", 600, 500, 800, 500, false, false},
      {"on the stage everybody hears", 100, 950, 700, 500, true, true},
      {"in the discussion corner only its members hear", 1600, 500, 1450, 500, false, false},
      {"a listener inside the corner hears the floor", 1450, 500, 1600, 500, true, false},
  };
  // Stays at least 1400 from every place the speaker takes, so only the stage can reach it.
  moveTo(far, 3000, 500);
  int line = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    moveTo(speaker, c.speakerX, c.speakerY);
    moveTo(near, c.nearX, c.nearY);
    // The number makes each text unique, so a line from an earlier case can't pass for this one.
    std::string text = "こんにちは " + std::to_string(++line);
    speaker.ws->SendText(chatJSON(text));
    const std::string chatLine = R"({"type":"chat","from":")" + speaker.id + R"(","name":"話す人","text":")" + text + R"("})";
    // The speaker always gets its own line.
    EXPECT_EQ(readThrough(*speaker.ws, isType("chat")).back().data, chatLine);
    auto expectFor = [&](Joined& r, bool hears) {
      // Stops at whichever of the two kinds comes first, so a listener who gets only the activity,
      // or an outsider who gets the text, fails the comparison.
      auto got = readThrough(*r.ws, [&](const WsMessage& m) { return isType("chat")(m) || isType("activity")(m); });
      EXPECT_EQ(got.back().data, hears ? chatLine : activity) << r.name;
    };
    expectFor(near, c.nearHears);
    expectFor(far, c.farHears);
  }
}

TEST_F(RoomSocialTest, ChatTextIsCleaned) {
  Joined a = join("話す人");
  Joined b = join("聞く人");
  // Tabs and line breaks turn into spaces, other control characters vanish, and wide and no-break
  // spaces are trimmed at the ends like plain ones. 600 characters are cut to 500, and markup
  // passes through unchanged.
  struct Case {
    std::string sent;
    std::string arrives;
  } cases[] = {
      {"a\tb\nc", "a b c"},
      {"  \u3000前後の空白\u00a0 ", "前後の空白"},
      {"\u0007ベル\u0085", "ベル"},
      {std::string(600, 'x'), std::string(500, 'x')},
      {"<b>&amp;</b>", "<b>&amp;</b>"},
  };
  for (const auto& c : cases) {
    a.ws->SendText(chatJSON(c.sent));
    auto line = parseObject(readThrough(*b.ws, isType("chat")).back().data);
    EXPECT_EQ(str(line.at("text")), c.arrives);
  }
  // Blank lines, missing text and text of the wrong type produce nothing.
  for (const char* bad : {R"({"type":"chat","text":"   "})", R"({"type":"chat"})", R"({"type":"chat","text":7})"})
    b.ws->SendText(bad);
  // The speaker a has not read its own lines from the loop above yet, so they turn up here too.
  // Only a line from b would be wrong.
  for (const auto& got : mark(b, {&a, &b}))
    for (const auto& line : ofType(got, "chat")) EXPECT_NE(str(line.at("from")), b.id) << boost::json::serialize(line);
}

TEST_F(RoomSocialTest, NinthChatWithinFiveSecondsIsDropped) {
  Joined a = join("話す人");
  Joined b = join("聞く人");
  // Sent without waiting for replies, so that all nine fall within the five seconds.
  for (int i = 1; i <= 9; ++i) a.ws->SendText(chatJSON("line " + std::to_string(i)));
  auto seen = mark(a, {&a, &b});
  for (const auto& got : seen) {
    auto lines = ofType(got, "chat");
    ASSERT_EQ(lines.size(), 8u);
    // The last line being the eighth shows that the ninth was dropped and no earlier one, for the
    // speaker as well as the listener.
    EXPECT_EQ(str(lines.back().at("text")), "line 8");
  }
}

TEST_F(RoomSocialTest, Reactions) {
  Joined a = join("反応する人");
  Joined b = join("見る人");
  Joined other = joinMap(s, "別のマップ", "01-round");
  for (const char* bad : {R"({"type":"reaction","reaction":"bogus"})", R"({"type":"reaction","reaction":""})",
                          R"({"type":"reaction","reaction":["heart"]})"})
    a.ws->SendText(bad);
  // Three of the four in this second are used up; "heart" is the fourth, "like" the fifth.
  a.ws->SendText(R"({"type":"reaction","reaction":"heart"})");
  a.ws->SendText(R"({"type":"reaction","reaction":"like"})");
  // Sent last on the same connection, so any reaction that was let through arrives before it and
  // reading up to the chat line is enough.
  a.ws->SendText(chatJSON("end"));
  const std::string heart = R"({"id":")" + a.id + R"(","reaction":"heart","type":"reaction"})";
  for (Joined* r : {&a, &b}) {
    auto got = readThrough(*r->ws, isType("chat", ""));
    auto reactions = ofType(got, "reaction");
    ASSERT_EQ(reactions.size(), 1u) << r->name;
    EXPECT_EQ(boost::json::serialize(reactions[0]), heart);
  }
  // Another map hears nothing of it.
  EXPECT_TRUE(ofType(mark(other, {&other})[0], "reaction", a.id).empty());
}

TEST_F(RoomSocialTest, AvatarChanges) {
  Joined a = join("絵を替える人");
  Joined b = join("見る人");
  Joined c = join("もう一人");
  Joined e = join("四人目");
  const std::string good = jpegAvatar(96, 96, 90);
  ASSERT_LE(good.size(), 12000u);
  a.ws->SendText(R"({"type":"avatar","avatar":)" + jsonString(good) + "}");
  const std::string expected = R"({"avatar":")" + good + R"(","id":")" + a.id + R"(","type":"avatar"})";
  for (Joined* r : {&a, &b}) EXPECT_EQ(readThrough(*r->ws, isType("avatar")).back().data, expected) << r->name;

  std::string jpeg = jpegBytes(64, 64);
  // The bytes are cut before encoding, so the base64 stays well formed and only the picture is
  // incomplete.
  std::string truncated = base64(reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size() / 2);
  std::string big = jpegAvatar(96, 96, 100);
  // Pads to 12001 characters, one over the limit: 9000 would get 3001 more. The min keeps the
  // unsigned subtraction from wrapping when the picture is already longer.
  big += std::string(12001 - std::min<std::size_t>(big.size(), 12001), 'A');
  const std::string png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  std::string urlSafe = jpegAvatar(32, 32);
  for (char& ch : urlSafe) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  struct Case {
    const char* name;
    std::string avatar;
  } cases[] = {
      {"97 x 97", jpegAvatar(97, 97)}, {"not square", jpegAvatar(64, 32)}, {"PNG", png},
      {"cut in half", truncated},      {"12001 characters", big},          {"not base64", "not base64!"},
  };
  // Avatars are limited to three a second per browser: each invalid one comes from a
  // browser that has room in its window.
  std::vector<Joined*> senders{&b, &b, &b, &c, &c, &c};
  // Cases 0 to 2 go out from b and 3 to 5 from c, so nobody exceeds three and each refusal is due
  // to the picture itself. A new case needs its own entry in senders.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    senders[i]->ws->SendText(R"({"type":"avatar","avatar":)" + jsonString(cases[i].avatar) + "}");
  // Without a replaced character the text would be ordinary base64 and a valid avatar, and the
  // check would prove nothing.
  ASSERT_NE(urlSafe.find_first_of("-_"), std::string::npos);
  e.ws->SendText(R"({"type":"avatar","avatar":)" + jsonString(urlSafe) + "}");
  // Each sender needs its own marker, since order holds only within one connection. The browser a
  // has already read its own good picture above, so any avatar found here comes from the invalid
  // ones.
  for (Joined* from : {&b, &c, &e}) {
    auto got = mark(*from, {&a})[0];
    EXPECT_TRUE(ofType(got, "avatar").empty()) << "after invalid avatars of " << from->name;
  }
  // A newcomer still sees the good picture.
  Joined d = join("新顔");
  EXPECT_EQ(str(userIn(d.welcome, a.id).at("avatar")), good);
  // Refused pictures must not be stored either, which the missing broadcasts alone would not show.
  EXPECT_FALSE(userIn(d.welcome, b.id).contains("avatar"));
  // An empty picture removes it.
  a.ws->SendText(R"({"type":"avatar","avatar":""})");
  // Those present are told of the removal with an empty string, while a later welcome leaves the
  // member out altogether.
  EXPECT_EQ(readThrough(*d.ws, isType("avatar")).back().data, R"({"avatar":"","id":")" + a.id + R"(","type":"avatar"})");
  Joined last = join("最後の人");
  EXPECT_FALSE(userIn(last.welcome, a.id).contains("avatar"));
}

TEST_F(RoomSocialTest, VoiceStatusIsNotAnswered) {
  Joined a = join("声の人");
  Joined b = join("聞く人");
  // Takes b's join off the connection first, or it would be counted below.
  readThrough(*a.ws, isType("join", b.id));
  for (const char* m : {R"({"type":"voice_status","issue":"relay"})", R"({"type":"voice_status","issue":"bogus"})",
                        R"({"type":"voice_status","issue":""})", R"({"type":"voice_status"})",
                        R"({"type":"voice_status","issue":3})"})
    a.ws->SendText(m);
  auto seen = mark(a, {&a, &b});
  // The one message is the marker itself, so neither the valid report nor the malformed ones
  // caused any reply or broadcast.
  EXPECT_EQ(seen[0].size(), 1u) << seen[0][0].data;
  EXPECT_EQ(seen[1].size(), 1u) << seen[1][0].data;
}

}  // namespace
}  // namespace velmora::testing
