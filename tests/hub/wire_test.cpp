// The parsers of what browsers send: binary moves and the join message, table by table.
#include "hub/wire.h"

#include <gtest/gtest.h>

namespace velmora::hub::wire {
namespace {

// Appends byte by byte, so zeros inside a frame are kept; building the string from a C literal
// would stop at the first one.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(WireTest, BinaryMoves) {
  struct Case {
    const char* name;
    std::string frame;
    std::optional<BinaryMove> want;
  };
  // A frame is a type byte, a mute flag and two signed big-endian numbers, of four bytes each for
  // 0xD3 and two for 0xD2. That makes exactly 10 or 6 bytes, and one more or less is refused. 00
  // 00 01 00 reads as 256 and FF FF FF F0 as -16. Any flag other than zero means muted, as the 7
  // shows.
  const Case cases[] = {
      {"absolute", Bytes({0xD3, 0, 0, 0, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xF0}), BinaryMove{true, false, 256, -16}},
      {"absolute, muted", Bytes({0xD3, 1, 0, 0, 0, 0x10, 0, 0, 0, 0x20}), BinaryMove{true, true, 16, 32}},
      {"delta", Bytes({0xD2, 0, 0x00, 0x10, 0xFF, 0xF0}), BinaryMove{false, false, 16, -16}},
      {"delta extremes", Bytes({0xD2, 7, 0x7F, 0xFF, 0x80, 0x00}), BinaryMove{false, true, 32767, -32768}},
      {"empty", "", std::nullopt},
      {"type only", Bytes({0xD3}), std::nullopt},
      {"absolute one byte short", Bytes({0xD3, 0, 0, 0, 0, 1, 0, 0, 0}), std::nullopt},
      {"absolute one byte long", Bytes({0xD3, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0}), std::nullopt},
      {"delta truncated", Bytes({0xD2, 0, 0, 1, 0}), std::nullopt},
      {"a motion frame echoed back", Bytes({0xD1, 0, 0, 1, 0, 1}), std::nullopt},
      {"unknown type", Bytes({0x00, 0, 0, 0, 0, 0}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseBinaryMove(c.frame);
    // Has to be an ASSERT: the lines below dereference both optionals, which is valid only when
    // both hold a value or the loop has moved on.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->absolute, c.want->absolute) << c.name;
    EXPECT_EQ(got->muted, c.want->muted) << c.name;
    EXPECT_EQ(got->x, c.want->x) << c.name;
    EXPECT_EQ(got->y, c.want->y) << c.name;
  }
}

TEST(WireTest, JoinMessages) {
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  };
  // Missing fields and nulls fall back to defaults, while one value of the wrong type refuses the
  // whole message. The NUL row is joined from pieces because a literal converted to std::string
  // would end at the NUL.
  const Case cases[] = {
      {"complete", R"({"type":"join","name":"A","password":"pw","muted":false,"avatar":"","resume_id":"u-1"})", true},
      {"nulls keep the defaults", R"({"type":"join","grant":null,"muted":null})", true},
      {"empty object", "{}", true},
      {"a number where text belongs", R"({"type":"join","name":5})", false},
      {"text where a flag belongs", R"({"type":"join","muted":"yes"})", false},
      {"an array", R"(["join"])", false},
      {"truncated", R"({"type":"jo)", false},
      {"not JSON at all", "join", false},
      {"NUL bytes inside a string", std::string(R"({"type":"join","name":"a)") + std::string(1, '\0') + R"("})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseJoin(c.text).has_value(), c.parses) << c.name;

  auto m = ParseJoin(R"({"type":"join","login_id":"alice","new_password":"n","muted":false})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->loginID, "alice");
  EXPECT_EQ(m->newPassword, "n");
  EXPECT_FALSE(m->muted);
  // Muted is the default, so a client that leaves the flag out does not join with an open
  // microphone.
  EXPECT_TRUE(ParseJoin("{}")->muted) << "a join is muted unless it says otherwise";
}

TEST(WireTest, JsonMovesReadMissingCoordinatesAsZeroAndRefuseWrongTypes) {
  auto m = ParseMove(R"({"type":"move","y":12.5,"muted":true})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->x, 0);
  EXPECT_EQ(m->y, 12.5);
  EXPECT_TRUE(m->muted);
  EXPECT_FALSE(ParseMove(R"({"type":"move","x":"1","y":2})"));
  EXPECT_FALSE(ParseMove(R"({"type":"move","x":1,"y":2,"muted":1})"));
  // This x is the largest unsigned 64-bit integer, too big for a signed one, and must still be
  // read as a number.
  EXPECT_TRUE(ParseMove(R"({"type":"move","x":18446744073709551615,"y":-3})"));
  // The nearest double to what was written, even where the JSON library's own conversion
  // is a unit in the last place off.
  m = ParseMove(R"({"type":"move","x":118.05188322986675,"y":1.2333333333333333e+101})");
  ASSERT_TRUE(m);
  // Exact equality is intended. The compiler's literal is the nearest double too, so being off by
  // one unit in the last place fails here.
  EXPECT_EQ(m->x, 118.05188322986675);
  EXPECT_EQ(m->y, 1.2333333333333333e+101);
}

TEST(WireTest, MotionFrameEntries) {
  MotionFrame f;
  EXPECT_TRUE(f.Empty());
  f.AddDelta(5, -1, 2);
  f.AddAbsolute(6, -16, 0x01020304);
  EXPECT_FALSE(f.Empty());
  // After the 0xD1 byte, a delta entry takes six bytes: a two-byte id and two 16-bit steps. An
  // absolute entry sets the top bit of the id, so 6 becomes 80 06, and carries two 32-bit
  // positions. The whole frame is 1 + 6 + 10 = 17 bytes, high byte first.
  EXPECT_EQ(f.Take(), Bytes({0xD1, 0, 5, 0xFF, 0xFF, 0, 2, 0x80, 6, 0xFF, 0xFF, 0xFF, 0xF0, 1, 2, 3, 4}));
  // One unit is a sixteenth: 1.03125 times 16 is 16.5, which rounds to 17, and the negative value
  // mirrors it. Results too large for 32 bits stop at the maximum instead of wrapping.
  EXPECT_EQ(ToWireUnits(1.03125), 17) << "halves away from zero";
  EXPECT_EQ(ToWireUnits(-1.03125), -17);
  EXPECT_EQ(ToWireUnits(1e12), 2147483647);
}

}  // namespace
}  // namespace velmora::hub::wire
