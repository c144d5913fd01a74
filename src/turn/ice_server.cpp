/*
 * Converts ICE server records to and from JSON. Writing streams each record through a JsonWriter,
 * while reading takes an already parsed value and reports bad input as a Result. URLList remembers
 * which form "urls" had, so a record read as a string is written back as a string and one read as
 * a list as a list, even with a single URL.
 */
#include "turn/ice_server.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/json_fields.h"
#include "base/json_writer.h"

namespace velmora::turn {

void ICEServer::WriteJSON(JsonWriter& w) const {
  w.BeginObject().Key("urls");
  if (!URLList && URLs.size() == 1) {
    w.String(URLs.front());
  } else {
    w.BeginArray();
    for (const auto& u : URLs) w.String(u);
    w.EndArray();
  }
  if (!Username.empty()) w.Field("username", Username);
  if (!Credential.empty()) w.Field("credential", Credential);
  w.EndObject();
}

void WriteICEServersJSON(JsonWriter& w, const std::vector<ICEServer>& servers) {
  w.BeginArray();
  for (const auto& s : servers) s.WriteJSON(w);
  w.EndArray();
}

ICEServer PublicSTUNEntry(std::string_view host) {
  ICEServer s;
  // URLList stays false, so this single URL is written as a plain string.
  s.URLs.push_back(fmt::format("stun:{}:3478", host));
  return s;
}

Result<ICEServer> ParseICEServer(const boost::json::value& v) {
  if (!v.is_object()) return Fail("ICE server is not an object");
  const jsonfield::Object o(v.get_object());
  const auto* urls = o.Find("urls");
  if (urls == nullptr || urls->is_null()) return Fail("missing urls");

  ICEServer s;
  if (urls->is_string()) {
    s.URLs.emplace_back(urls->get_string());
  } else if (urls->is_array()) {
    s.URLList = true;
    for (const auto& u : urls->get_array()) {
      // Skipping can leave URLs empty, which is no error here; MediaPeer::open passes over such a
      // server.
      if (u.is_string()) s.URLs.emplace_back(u.get_string());
    }
  } else {
    // Neither form: the record stands but offers no URL.
    s.URLList = true;
  }

  for (auto [key, field] : {std::pair{"username", &s.Username}, std::pair{"credential", &s.Credential}}) {
    if (!o.Read(key, *field)) return Fail(fmt::format("{} is not a string", key));
  }
  return s;
}

Result<std::vector<ICEServer>> ParseICEServers(const boost::json::value& v) {
  if (!v.is_array()) return Fail("ICE server list is not an array");
  std::vector<ICEServer> out;
  const auto& a = v.get_array();
  out.reserve(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto s = ParseICEServer(a[i]);
    // The index counts from 0, so a bad second record is reported as "entry 1", and the records
    // already read are dropped.
    if (!s) return std::unexpected(Wrap(fmt::format("entry {}", i), s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace velmora::turn
