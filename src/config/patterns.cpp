/*
 * Tests names and colours against fixed RE2 patterns. Each pattern is a function-local static,
 * compiled on the first call and reused afterwards.
 */
#include "config/patterns.h"

#include <re2/re2.h>

namespace velmora::config {
namespace {
bool fullMatch(const RE2& re, std::string_view s) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}
}  // namespace

// Letter case counts and at least one digit is required: "exhibit-12.pdf" passes, "exhibit-12.PDF"
// and "exhibit-.pdf" do not.
bool IsExhibitFile(std::string_view name) {
  static const RE2 exhibitFile(R"(^exhibit-[0-9]+\.(pdf|png|jpg|webp)$)");
  return fullMatch(exhibitFile, name);
}

bool IsLoginColor(std::string_view value) {
  static const RE2 loginColor("^#[0-9A-Fa-f]{6}$");
  return fullMatch(loginColor, value);
}

bool IsLoginImageName(std::string_view name) {
  static const RE2 loginImageName(R"(^login-art-[0-9]+\.(jpg|png|webp)$)");
  return fullMatch(loginImageName, name);
}

bool IsRoomSwitchUpload(std::string_view name) {
  static const RE2 roomSwitchImageName(R"(^switch-art-[0-9]+\.(jpg|png|webp)$)");
  return fullMatch(roomSwitchImageName, name);
}

}  // namespace velmora::config
