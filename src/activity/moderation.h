#pragma once
// The abuse patterns that chat messages are checked against when the moderation switch is
// on: each rule a category name and an RE2 pattern, tried in order on a normalised copy of
// the message.
#include <string>
#include <string_view>
#include <vector>

namespace velmora::activity {

// The category names in rule order: "sexual", "crime", "bullying".
const std::vector<std::string>& moderationCategories();

// NFKC, then format characters (general category Cf) removed and the rest lower-cased, so
// that full-width letters, zero-width joiners and capitals do not hide a match. Invalid
// UTF-8 bytes become U+FFFD first.
std::string normalizeForModeration(std::string_view message);

// The categories whose rule matches the message (normalised here), in rule order.
std::vector<std::string> matchModeration(std::string_view message);

}  // namespace velmora::activity
