// The login and room-switch screens arrive as JSON from administrators and are kept in the
// configuration file as YAML. Whatever the JSON:
//   - each record reader refuses or reads it without harm, and a record it reads writes back
//     to JSON that reads to the same record;
//   - screens that validate, once saved with the configuration (Marshal), read back from the
//     file unchanged, so that a setting accepted over the API cannot stop the next start.
#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_fields.h"
#include "base/json_writer.h"
#include "config/config.h"
#include "config/screens.h"

#include "fuzz_check.h"

namespace {

using namespace velmora;
using namespace velmora::config;

template <class T, class Read>
void roundTrip(const T& record, Read read) {
  JsonWriter w;
  record.WriteJSON(w);
  boost::system::error_code ec;
  const boost::json::value v = jsonfield::Parse(w.Take(), ec);
  FUZZ_CHECK(!ec);
  auto back = read(v);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == record);
}

void saved(Config c) {
  if (!c.Validate()) return;
  auto text = Marshal(c);
  FUZZ_CHECK(text.has_value());
  auto back = Parse(*text);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  boost::system::error_code ec;
  const boost::json::value v = jsonfield::Parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
  if (ec) return 0;

  if (auto s = TitleStyleFromJSON(v)) roundTrip(*s, TitleStyleFromJSON);
  if (auto t = LoginTitleFromJSON(v)) {
    roundTrip(*t, LoginTitleFromJSON);
    (void)t->validate();
  }
  if (auto login = LoginScreenFromJSON(v)) {
    roundTrip(*login, LoginScreenFromJSON);
    Config c;
    c.LoginScreen = *login;
    saved(c);
  }
  if (auto rooms = RoomSwitchScreenFromJSON(v)) {
    roundTrip(*rooms, RoomSwitchScreenFromJSON);
    Config c;
    c.RoomSwitchScreen = *rooms;
    saved(c);
  }
  return 0;
}
