// The configuration file is YAML written by hand or by the administration API, and rewritten
// by the server whenever a setting changes. Whatever the text:
//   - parsing never crashes or runs away, and refuses with an error instead of throwing;
//   - a configuration that parses validates again unchanged, and once saved (Save: validate,
//     Marshal, write) it loads back from the file as the same record.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.h"

#include "fuzz_check.h"

namespace {

// A directory of our own for the saved file, removed at exit.
struct Dir {
  std::string path;
  Dir() {
    char name[] = "/tmp/velmora-fuzz-config-XXXXXX";
    FUZZ_CHECK(::mkdtemp(name) != nullptr);
    path = name;
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace velmora::config;
  static Dir dir;
  auto c = Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!c) return 0;
  Config again = *c;
  FUZZ_CHECK(again.Validate().has_value());
  FUZZ_CHECK(again == *c);
  (void)c->NeedsPlainHTTPPasswordWarning();

  const std::string file = dir.path + "/config.yaml";
  FUZZ_CHECK(Save(file, again).has_value());
  auto back = Load(file);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *c);
  return 0;
}
