// Chat within earshot, reactions, avatars and announcements.
#include <gtest/gtest.h>

#include "hub_test_peer.h"

namespace velmora::hub {
namespace {

// The places are chosen around the hearing distance of 150. From the sender at x = 100, the one at
// 249.9 is 149.9 away and hears; the one at 250 is exactly 150 away and does not, so the limit
// itself is out of range. One more stands in the announcement zone and one on another map.
struct SocialTest : ::testing::Test {
  HubFixture f;
  ClientPtr sender, nearby, far, onStage, otherMap;
  void SetUp() override {
    config::MapSpec map = PlainMap(2000, 2000, 150);
    map.Zones = {RectZone("stage", config::kZoneAnnouncement, 1800, 1800, 100, 100)};
    f.hub->UpdateRoom("m", &map);
    f.hub->UpdateRoom("n", &map);
    sender = f.Join({.id = "u-s", .name = "Sana", .at = config::Point{100, 100}, .login = "sana"});
    nearby = f.Join({.id = "u-near", .at = config::Point{249.9, 100}});
    far = f.Join({.id = "u-far", .at = config::Point{250, 100}, .batch = false});
    onStage = f.Join({.id = "u-stage", .at = config::Point{1850, 1850}});
    otherMap = f.Join({.id = "u-other", .mapID = "n", .at = config::Point{100, 100}});
    f.Drain({sender, nearby, far, onStage, otherMap});
  }
  // Empties the queue as it reads, so each call returns only what came since the last one.
  static std::vector<std::string> Taken(const ClientPtr& c) { return HubTestPeer::Out(c).Take(); }
};

// Everyone on the map gets one message, either the line itself or just the activity note without
// its text. Tabs and line breaks inside the text become spaces and the ends are trimmed, in the
// log too.
TEST_F(SocialTest, ChatReachesListenersInRangeOthersSeeActivity) {
  f.hub->handleChat(sender, R"({"type":"chat","text":"  a\tb\nc  "})");
  const std::string line = R"({"type":"chat","from":"u-s","name":"Sana","text":"a b c"})";
  const std::string activity = R"({"type":"activity","id":"u-s","kind":"chat"})";
  EXPECT_EQ(Taken(sender), std::vector<std::string>{line});
  EXPECT_EQ(Taken(nearby), std::vector<std::string>{line});
  EXPECT_EQ(Taken(far), std::vector<std::string>{activity});
  EXPECT_EQ(Taken(onStage), std::vector<std::string>{activity});
  EXPECT_TRUE(Taken(otherMap).empty());
  ASSERT_EQ(f.logger.chats.size(), 1u);
  EXPECT_EQ(f.logger.chats[0].second, "a b c");
  // Five, not four: the count covers the whole hub, including the participant on the other map.
  EXPECT_EQ(f.logger.chats[0].first.userCount, 5);
  EXPECT_EQ(f.logger.chats[0].first.userID, "u-s");
  EXPECT_EQ(f.logger.chats[0].first.loginID, "sana");
  EXPECT_EQ(f.logger.chats[0].first.name, "Sana");

  // From the stage a line reaches the whole map; the sender always gets its own line.
  f.hub->handleChat(onStage, R"({"type":"chat","text":"hello all"})");
  for (const auto& c : {sender, nearby, far, onStage})
    EXPECT_EQ(OfType(Taken(c), "chat").size(), 1u) << c->user.id;
  EXPECT_TRUE(Taken(otherMap).empty());
}

// Covers text that is blank after trimming, of the wrong type or missing, and input that is not
// JSON. None of it may reach a listener or the log.
TEST_F(SocialTest, BadChatIsDropped) {
  for (const char* m : {R"({"type":"chat","text":" \t\n "})", R"({"type":"chat","text":5})", R"({"type":"chat"})",
                        "not json"}) {
    f.hub->handleChat(sender, m);
    EXPECT_TRUE(Taken(sender).empty()) << m;
    EXPECT_TRUE(Taken(nearby).empty()) << m;
  }
  EXPECT_TRUE(f.logger.chats.empty());
  // A client no longer registered says nothing.
  f.hub->removeClient(far);
  // Throws away whatever the removal queued, so that the check below concerns the chat line alone.
  Taken(sender);
  f.hub->handleChat(far, R"({"type":"chat","text":"ghost"})");
  EXPECT_TRUE(Taken(sender).empty());
}

// Reactions ignore the hearing distance and reach the whole map, sender included. The kind must
// match a known word exactly: "Heart" with a capital is dropped.
TEST_F(SocialTest, Reactions) {
  f.hub->handleReaction(nearby, R"({"type":"reaction","reaction":"heart"})");
  const std::string heart = R"({"id":"u-near","reaction":"heart","type":"reaction"})";
  for (const auto& c : {sender, nearby, far, onStage}) EXPECT_EQ(Taken(c), std::vector<std::string>{heart});
  EXPECT_TRUE(Taken(otherMap).empty());
  for (const char* bad : {R"({"type":"reaction","reaction":"Heart"})", R"({"type":"reaction","reaction":"wave"})",
                          R"({"type":"reaction"})"}) {
    f.hub->handleReaction(nearby, bad);
    EXPECT_TRUE(Taken(sender).empty()) << bad;
  }
  for (const char* ok : {"like", "clap", "celebrate", "no"}) {
    f.hub->handleReaction(nearby, std::string(R"({"type":"reaction","reaction":")") + ok + "\"}");
    // Reading also empties the queue, so each pass counts only its own reaction.
    EXPECT_EQ(Taken(nearby).size(), 1u) << ok;
  }
}

TEST_F(SocialTest, AvatarRemovalAndInvalidPictures) {
  // A known starting value lets the test tell a kept picture from a removed one.
  f.peer->Edit([&] { nearby->user.avatar = "old"; });
  f.hub->updateAvatar(nearby, R"({"type":"avatar","avatar":"!!not base64"})");
  EXPECT_EQ(nearby->user.avatar, "old");
  EXPECT_TRUE(Taken(sender).empty());
  // An empty string is a request to remove the picture and is announced to the map; an undecodable
  // one changes nothing and is not announced.
  f.hub->updateAvatar(nearby, R"({"type":"avatar","avatar":""})");
  EXPECT_EQ(nearby->user.avatar, "");
  const std::string removed = R"({"avatar":"","id":"u-near","type":"avatar"})";
  for (const auto& c : {sender, nearby, far, onStage}) EXPECT_EQ(Taken(c), std::vector<std::string>{removed});
  EXPECT_TRUE(Taken(otherMap).empty());
}

TEST_F(SocialTest, AnnouncementsReachEveryMap) {
  // The last character is a full-width space, which must count as blank too. False tells the
  // caller that nothing was sent.
  EXPECT_FALSE(f.hub->BroadcastAnnouncement(" \t\n　"));
  for (const auto& c : {sender, nearby, far, onStage, otherMap}) EXPECT_TRUE(Taken(c).empty());

  // Cleaned like a chat line: the line break becomes a space and the ends are trimmed. Neither
  // distance nor map limits who receives it.
  EXPECT_TRUE(f.hub->BroadcastAnnouncement(" 休憩です\n10分後に再開 "));
  const std::string line = R"({"type":"chat","from":"system","name":"📢 管理者","text":"休憩です 10分後に再開"})";
  for (const auto& c : {sender, nearby, far, onStage, otherMap}) EXPECT_EQ(Taken(c), std::vector<std::string>{line});

  f.hub->Close();
  // The result reflects the text, not delivery: a closed hub still answers true.
  EXPECT_TRUE(f.hub->BroadcastAnnouncement("after close"));
}

}  // namespace
}  // namespace velmora::hub
