/*
 * Checks who can hear whom on a map. voiceZone picks the zone a position belongs to, and
 * inVoiceRange builds on that idea: a stage reaches the whole map, a table reaches its own zone,
 * and other speakers reach listeners within the radius who are not on a stage. The last test
 * applies the rule to clients joined to a hub, where the microphone and the map also count. All
 * the tests share one map, so changing its zones or radius shifts the expected values in every
 * table.
 */
#include "hub/voice_range.h"

#include <gtest/gtest.h>

#include "hub_test_peer.h"

namespace velmora::hub {
namespace {

// Stages in two corners, an exhibit frame over a long discussion table, and a second
// table overlapping the first one's right end.
config::MapSpec VoiceMap() {
  // The order of the list matters. The frame covers the same rectangle as table-1 and comes first,
  // which shows that it is passed over. The tables share x 1500 to 1600 and y 450 to 600, and
  // table-1 wins there because it is listed earlier.
  config::MapSpec m = PlainMap(3000, 3000, 150);
  m.Zones = {
      RectZone("stage-a", config::kZoneAnnouncement, 0, 0, 100, 100),
      RectZone("stage-b", config::kZoneAnnouncement, 2800, 2800, 100, 100),
      RectZone("frame", config::kZoneIframe, 400, 400, 1200, 200),
      RectZone("table-1", config::kZoneDiscussion, 400, 400, 1200, 200),
      RectZone("table-2", config::kZoneDiscussion, 1500, 450, 400, 300),
      RectZone("entry", config::kZoneSpawn, 2000, 2000, 200, 200),
  };
  return m;
}

// Sets the position and leaves the other fields at their defaults, so the tables test geometry
// alone.
User At(double x, double y) {
  User u;
  u.x = x;
  u.y = y;
  return u;
}

TEST(VoiceZone, FirstVoiceZoneInListOrder) {
  const config::MapSpec map = VoiceMap();
  struct Case {
    const char* name;
    double x, y;
    const char* want;  // zone id, "" for none
  } cases[] = {
      {"stage", 50, 50, "stage-a"},
      {"stage edge counts as inside", 100, 100, "stage-a"},
      {"iframe passed over for the table under it", 450, 500, "table-1"},
      {"overlap goes to the first table", 1550, 500, "table-1"},
      {"second table alone", 1560, 610, "table-2"},
      {"spawn zone is no voice zone", 2100, 2100, ""},
      {"open floor", 1000, 1000, ""},
  };
  for (const auto& c : cases) {
    const config::ZoneSpec* z = voiceZone(map, At(c.x, c.y));
    EXPECT_EQ(z ? z->ID : std::string(), c.want) << c.name;
  }
}

TEST(VoiceRange, Rules) {
  const config::MapSpec map = VoiceMap();
  // The radius itself is out of range: offsets of 90 and 120 give exactly 150 and fail, while 89.9
  // and 119.9 give about 149.86 and pass. The rule is not symmetric: across the table's edge, 10
  // apart, the voice from outside is heard and the one from inside is not. The overlap point is
  // only about 22 from the listener in table-2 but counts as table-1, so neither hears the other.
  struct Case {
    const char* name;
    double sx, sy, lx, ly;
    bool want;
  } cases[] = {
      {"149.9 apart on the floor", 1000, 300, 1149.9, 300, true},
      {"exactly the radius", 1000, 300, 1150, 300, false},
      {"radius along a diagonal", 1000, 1000, 1090, 1120, false},
      {"just inside along a diagonal", 1000, 1000, 1089.9, 1119.9, true},
      {"stage reaches the far corner", 50, 50, 2500, 1500, true},
      {"stage reaches a table", 50, 50, 1000, 500, true},
      {"stage reaches the other stage", 50, 50, 2850, 2850, true},
      {"stage listener hears no floor speaker next to it", 110, 50, 90, 50, false},
      {"stage listener hears no table", 450, 500, 2850, 2850, false},
      {"same table 1000 apart", 450, 500, 1450, 500, true},
      {"table keeps its voice in", 405, 500, 395, 500, false},
      {"outside voice reaches the table", 395, 500, 405, 500, true},
      {"outside voice still needs the radius", 395, 500, 600, 500, false},
      {"overlap speaks at the first table", 1550, 590, 1450, 500, true},
      {"overlap is not the second table", 1550, 590, 1560, 610, false},
      {"second table does not reach the overlap", 1560, 610, 1550, 590, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(inVoiceRange(map, At(c.sx, c.sy), At(c.lx, c.ly)), c.want) << c.name;
}

TEST(VoiceRange, OwnZoneFieldIsNotConsulted) {
  const config::MapSpec map = VoiceMap();
  User speaker = At(1000, 300);
  speaker.zone = "stage-a";  // the display zone says stage, the position says floor
  // The two are 1000 apart on the open floor. Trusting the zone field would make the speaker a
  // stage voice and let it through.
  EXPECT_FALSE(inVoiceRange(map, speaker, At(2000, 300)));
  speaker = At(395, 500);
  speaker.zone = "table-1";  // outside the table by position
  EXPECT_TRUE(inVoiceRange(map, speaker, At(405, 500)));
}

// The rule applied to two joined clients: the speaker's microphone, the maps, the clients.
TEST(RelayAllowed, TheSpeakersMicrophoneAndTheMapDecide) {
  HubFixture f;
  config::MapSpec map = VoiceMap();
  f.hub->UpdateRoom("m", &map);
  f.hub->UpdateRoom("other", &map);
  // Joins unmuted, unlike the others. The near listener is 100 away and the far one 200, on either
  // side of the 150 radius.
  auto speaker = f.Join({.id = "u-speaker", .mapID = "m", .at = config::Point{1000, 1000}, .muted = false});
  auto near = f.Join({.id = "u-near", .mapID = "m", .at = config::Point{1100, 1000}});  // muted itself
  auto far = f.Join({.id = "u-far", .mapID = "m", .at = config::Point{1200, 1000}});
  auto elsewhere = f.Join({.id = "u-else", .mapID = "other", .at = config::Point{1000, 1000}});
  struct Case {
    const char* name;
    // Changes the shared clients just before the check. The lambdas capture by reference, and from
    // and to point to the same clients, so the change is seen through them.
    std::function<void()> arrange;
    ClientPtr from, to;
    bool want;
  };
  const Case cases[] = {
      {"in range; the listener's own mute does not matter", [] {}, speaker, near, true},
      {"out of range", [] {}, speaker, far, false},
      {"not to itself", [] {}, speaker, speaker, false},
      {"same point on another map", [] {}, speaker, elsewhere, false},
      {"a muted speaker", [&] { speaker->user.muted = true; }, speaker, near, false},
      {"a locked speaker", [&] { speaker->user.muteLocked = true; }, speaker, near, false},
      {"both on a map that is not loaded", [&] { speaker->mapID = near->mapID = "gone"; }, speaker, near, false},
  };
  for (const Case& c : cases) {
    // Undoes what the previous case arranged, so the cases do not depend on their order. In the
    // lock case muted is therefore false, and the lock alone has to silence the speaker.
    f.peer->Edit([&] {
      speaker->user.muted = false;
      speaker->user.muteLocked = false;
      speaker->mapID = near->mapID = "m";
    });
    f.peer->Edit(c.arrange);
    EXPECT_EQ(f.peer->RelayAllowed(c.from, c.to), c.want) << c.name;
  }
  // The last case leaves both clients on a map that does not exist. Puts them back before the
  // fixture is torn down.
  f.peer->Edit([&] { speaker->mapID = near->mapID = "m"; });
}

}  // namespace
}  // namespace velmora::hub
