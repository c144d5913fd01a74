// Lines of an activity-log day file (our own, but a file can be damaged or edited) and chat
// text for the moderation check. Whatever the bytes:
//   - a line either decodes to a record or is skipped, never crashes;
//   - a decoded record written out again is one line that decodes to the same record;
//   - the moderation normalisation and matching take any text, valid UTF-8 or not, and
//     name only known categories.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "activity/entry.h"
#include "activity/moderation.h"

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace velmora::activity;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto entry = DecodeEntry(text)) {
    std::string line = entry->ToJSON();
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    auto again = DecodeEntry(line);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *entry);
  }
  const auto& known = moderationCategories();
  for (const std::string& c : matchModeration(text))
    FUZZ_CHECK(std::find(known.begin(), known.end(), c) != known.end());
  return 0;
}
