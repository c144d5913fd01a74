#pragma once
// Shared pieces of the room's end-to-end tests: the real server with its own map directory,
// the two steps of a browser (map list with the password, join with the grant), readers
// that collect what the room sends up to a marker, and builders of movement frames and
// avatar pictures.
#include <gtest/gtest.h>
#include <signal.h>
#include <turbojpeg.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace velmora::testing {

inline constexpr const char* kPassword = "correct-horse-battery";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What goes into the server's configuration file besides its address and map directory.
struct RoomConfig {
  std::string password = kPassword;  // server.room_password; empty leaves it out
  std::string server;                // more lines of the server section, each "  key: value\n"
  std::string map;                   // more lines of the map section
  std::string sections;              // whole sections after the map section
};

class RoomServer {
 public:
  // `prepare` lays files into the map directory (mapDir()) before the server starts.
  explicit RoomServer(const RoomConfig& config = {}, const std::function<void(const TempDir&)>& prepare = {}) {
    if (prepare) prepare(dir);
    // A port that was free when chosen may be taken by another program before the server
    // binds it; then the server exits and another port is tried.
    for (int attempt = 0;; ++attempt) {
      port = FreePort();
      process = std::make_unique<ServerProcess>(std::vector<std::string>{"-config", writeConfig(config)}, dir.str());
      if (process->WaitForPort(port)) break;
      if (attempt == 2 || process->Running()) throw std::runtime_error("server did not start: " + process->Stderr());
    }
  }
  ~RoomServer() {
    process->Signal(SIGTERM);
    process->Wait();
  }
  RoomServer(const RoomServer&) = delete;
  RoomServer& operator=(const RoomServer&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string mapDir() const { return dir / "maps"; }
  // The server's standard error so far, for failure messages.
  std::string log() const { return process->Stderr(); }

  TempDir dir;
  int port = 0;
  std::unique_ptr<ServerProcess> process;

 private:
  std::string writeConfig(const RoomConfig& c) {
    std::string text = "server:\n  addr: 127.0.0.1:" + std::to_string(port) + "\n";
    if (!c.password.empty()) text += "  room_password: " + c.password + "\n";
    text += c.server;
    text += "map:\n  dir: " + mapDir() + "\n" + c.map + c.sections;
    return dir.Write("config.yaml", text);
  }
};

// An open map for movement tests, installed as an administrator map: 4000 x 1000 with a
// spawn square around (600, 500), a wall post at the top, a stage in the bottom-left
// corner and a discussion corner.
inline constexpr const char* kOpenMapID = "test-open";
inline constexpr const char* kOpenMap = R"({
  "name": "Open floor", "background": "floor.png", "width": 4000, "height": 1000,
  "spawn": {"x": 600, "y": 500}, "voice_radius": 200,
  "zones": [
    {"id": "start", "type": "spawn", "x": 500, "y": 400, "w": 200, "h": 200},
    {"id": "post", "type": "wall", "x": 1000, "y": 0, "w": 40, "h": 300},
    {"id": "stage", "type": "announcement", "x": 0, "y": 900, "w": 300, "h": 100},
    {"id": "huddle", "type": "discussion", "x": 1500, "y": 400, "w": 200, "h": 200}
  ]})";

inline void layOpenMap(const TempDir& dir) { dir.Write(std::string("maps/rooms/") + kOpenMapID + "/map.json", kOpenMap); }

inline boost::json::object parseObject(const std::string& text) { return boost::json::parse(text).as_object(); }

inline std::string str(const boost::json::value& v) { return std::string(v.as_string()); }

// A JSON number as double, whatever its stored kind.
inline double num(const boost::json::value& v) { return v.to_number<double>(); }

// "name=value" of a Set-Cookie header value.
inline std::string cookiePair(const std::string& setCookie) { return setCookie.substr(0, setCookie.find(';')); }

inline HeaderList cookieHeader(const std::string& cookie) {
  if (cookie.empty()) return {};
  return {{"Cookie", cookie}};
}

// {"type":"join",...} with the given members (values already JSON).
inline std::string joinMessage(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = R"({"type":"join")";
  for (const auto& [k, v] : members) out += ",\"" + k + "\":" + v;
  return out + "}";
}

inline std::string jsonString(const std::string& s) { return boost::json::serialize(boost::json::value(s)); }

// Reads messages until one satisfies `done`; returns every message read, the matching one
// last. Throws when the connection ends or nothing matches in time.
inline std::vector<WsMessage> readThrough(WsClient& ws, const std::function<bool(const WsMessage&)>& done,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  std::vector<WsMessage> seen;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("no matching message in time");
    auto m = ws.Read(left);
    if (!m) throw std::runtime_error("connection ended before the matching message");
    seen.push_back(*m);
    if (done(*m)) return seen;
  }
}

// A text message of the given type (and, when given, with "id" equal to `id`).
inline std::function<bool(const WsMessage&)> isType(const std::string& type, const std::string& id = "") {
  return [type, id](const WsMessage& m) {
    if (m.binary) return false;
    auto v = boost::json::parse(m.data);
    if (!v.is_object()) return false;
    const auto& o = v.as_object();
    const auto* t = o.if_contains("type");
    if (!t || !t->is_string() || t->as_string() != type) return false;
    if (id.empty()) return true;
    const auto* i = o.if_contains("id");
    return i && i->is_string() && i->as_string() == id;
  };
}

// The keys of a JSON object message in the order they were written.
inline std::vector<std::string> keysOf(const std::string& text) {
  std::vector<std::string> keys;
  for (const auto& kv : parseObject(text)) keys.emplace_back(kv.key());
  return keys;
}

// The text messages of a type among `messages`.
inline std::vector<boost::json::object> ofType(const std::vector<WsMessage>& messages, const std::string& type,
                                               const std::string& id = "") {
  std::vector<boost::json::object> out;
  auto match = isType(type, id);
  for (const auto& m : messages)
    if (match(m)) out.push_back(parseObject(m.data));
  return out;
}

inline std::optional<std::string> setCookieOf(const std::vector<std::string>& setCookies) {
  if (setCookies.empty()) return std::nullopt;
  return cookiePair(setCookies.front());
}

// The map-list step of a browser.
struct ListAnswer {
  boost::json::object answer;
  std::string grant;
  std::string cookie;  // the browser identity cookie in use ("name=value")
};

inline ListAnswer listMaps(const RoomServer& s, const std::string& name, const std::string& cookie = "",
                           const std::string& password = kPassword) {
  WsClient list(s.port, "/ws?list=1", s.origin(), cookieHeader(cookie));
  ListAnswer out;
  out.cookie = setCookieOf(list.SetCookies()).value_or(cookie);
  list.SendText(joinMessage({{"name", jsonString(name)}, {"password", jsonString(password)}}));
  auto maps = list.Read();
  if (!maps) throw std::runtime_error("no answer to the map list");
  out.answer = parseObject(maps->data);
  if (out.answer.at("type").as_string() != "maps") throw std::runtime_error("map list refused: " + maps->data);
  out.grant = str(out.answer.at("grant"));
  return out;
}

struct JoinOptions {
  bool batch = true;
  std::optional<bool> muted = true;  // nullopt leaves the member out
  std::string avatar;
  bool wait = false;
  WsSocketOptions socket;
};

// One joined browser.
struct Joined {
  std::unique_ptr<WsClient> ws;
  boost::json::object welcome;
  std::string id;
  std::string cookie;
  std::string name;
  double x = 0, y = 0;  // position as sent in "welcome"
  int slot = 0;
  std::deque<std::chrono::steady_clock::time_point> reactions;  // for the marker's rate window
};

// The "users" entry of `id` in a welcome.
inline boost::json::object userIn(const boost::json::object& welcome, const std::string& id) {
  for (const auto& u : welcome.at("users").as_array())
    if (u.as_object().at("id").as_string() == id) return u.as_object();
  throw std::runtime_error("user " + id + " not in welcome");
}

// Opens the join connection and sends the join message, without reading the answer.
inline std::unique_ptr<WsClient> openJoin(const RoomServer& s, const std::string& map, const std::string& cookie,
                                          const std::string& grant, const JoinOptions& o = {}) {
  std::string target = "/ws?map=" + map + (o.batch ? "&batch=1" : "") + (o.wait ? "&wait=1" : "");
  auto ws = std::make_unique<WsClient>(s.port, target, s.origin(), cookieHeader(cookie), o.socket);
  std::vector<std::pair<std::string, std::string>> members{{"grant", jsonString(grant)}};
  if (o.muted) members.emplace_back("muted", *o.muted ? "true" : "false");
  if (!o.avatar.empty()) members.emplace_back("avatar", jsonString(o.avatar));
  ws->SendText(joinMessage(members));
  return ws;
}

// Reads the welcome of a join connection opened with openJoin.
inline Joined welcomeOf(const RoomServer& s, std::unique_ptr<WsClient> ws, const std::string& cookie,
                        const std::string& name) {
  auto welcome = ws->Read();
  if (welcome && welcome->data.find(R"("type":"ready")") != std::string::npos) welcome = ws->Read();
  if (!welcome || welcome->data.find(R"("type":"welcome")") == std::string::npos)
    throw std::runtime_error("no welcome: " + (welcome ? welcome->data : std::string("(closed)")) + "\n" + s.log());
  Joined j;
  j.ws = std::move(ws);
  j.welcome = parseObject(welcome->data);
  j.id = str(j.welcome.at("id"));
  j.cookie = cookie;
  j.name = name;
  auto self = userIn(j.welcome, j.id);
  j.x = num(self.at("x"));
  j.y = num(self.at("y"));
  j.slot = static_cast<int>(self.at("slot").to_number<std::int64_t>());
  return j;
}

// The two steps of a browser: list with the password, then join the map with the grant.
inline Joined joinMap(const RoomServer& s, const std::string& name, const std::string& map, const JoinOptions& o = {}) {
  ListAnswer list = listMaps(s, name);
  return welcomeOf(s, openJoin(s, map, list.cookie, list.grant, o), list.cookie, name);
}

// A marker through the room: `from` sends a reaction, which reaches its whole map, itself
// included. Returns, for each receiver, the messages that arrived up to and including the
// marker. Messages queued for a receiver before the marker therefore show up here; what is
// not among them was not sent before it. Reactions are limited to 4 per second per client,
// so the marker keeps to that.
inline std::vector<std::vector<WsMessage>> mark(Joined& from, const std::vector<Joined*>& receivers) {
  auto now = std::chrono::steady_clock::now();
  while (!from.reactions.empty() && now - from.reactions.front() >= std::chrono::milliseconds(1100))
    from.reactions.pop_front();
  if (from.reactions.size() >= 4) {
    std::this_thread::sleep_until(from.reactions.front() + std::chrono::milliseconds(1100));
    from.reactions.pop_front();
  }
  from.reactions.push_back(std::chrono::steady_clock::now());
  from.ws->SendText(R"({"type":"reaction","reaction":"clap"})");
  std::vector<std::vector<WsMessage>> out;
  for (Joined* r : receivers) out.push_back(readThrough(*r->ws, isType("reaction", from.id)));
  return out;
}

// --- movement frames

inline std::int32_t wire(double v) { return static_cast<std::int32_t>(std::lround(v * 16)); }

inline void putBE(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// 0xD3: absolute position in 1/16 units.
inline std::string absoluteFrame(bool muted, std::int32_t x16, std::int32_t y16) {
  std::string f(1, static_cast<char>(0xD3));
  f.push_back(muted ? 1 : 0);
  putBE(f, static_cast<std::uint32_t>(x16), 4);
  putBE(f, static_cast<std::uint32_t>(y16), 4);
  return f;
}

// 0xD2: offset from the last absolute position, in 1/16 units.
inline std::string relativeFrame(bool muted, std::int16_t dx16, std::int16_t dy16) {
  std::string f(1, static_cast<char>(0xD2));
  f.push_back(muted ? 1 : 0);
  putBE(f, static_cast<std::uint16_t>(dx16), 2);
  putBE(f, static_cast<std::uint16_t>(dy16), 2);
  return f;
}

struct MotionEntry {
  int slot = 0;
  bool absolute = false;
  std::int32_t x = 0, y = 0;  // absolute: position; relative: offset from the base
  bool operator==(const MotionEntry&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const MotionEntry& e) {
  return os << (e.absolute ? "abs" : "rel") << "{slot " << e.slot << ", " << e.x << ", " << e.y << "}";
}

// Splits a 0xD1 frame into its entries; throws on a malformed frame.
inline std::vector<MotionEntry> motionEntries(const std::string& frame) {
  auto u8 = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(frame.at(i))); };
  auto u16 = [&](std::size_t i) { return u8(i) << 8 | u8(i + 1); };
  auto u32 = [&](std::size_t i) { return u8(i) << 24 | u8(i + 1) << 16 | u8(i + 2) << 8 | u8(i + 3); };
  if (frame.empty() || u8(0) != 0xD1) throw std::runtime_error("not a position frame");
  std::vector<MotionEntry> out;
  std::size_t at = 1;
  while (at < frame.size()) {
    std::uint32_t slot = u16(at);
    MotionEntry e;
    if (slot & 0x8000) {
      if (at + 10 > frame.size()) throw std::runtime_error("short absolute entry");
      e = {static_cast<int>(slot & 0x7FFF), true, static_cast<std::int32_t>(u32(at + 2)), static_cast<std::int32_t>(u32(at + 6))};
      at += 10;
    } else {
      if (at + 6 > frame.size()) throw std::runtime_error("short relative entry");
      e = {static_cast<int>(slot), false, static_cast<std::int16_t>(u16(at + 2)), static_cast<std::int16_t>(u16(at + 4))};
      at += 6;
    }
    out.push_back(e);
  }
  return out;
}

// Reads position frames until one carries an entry for `slot`; returns that entry.
inline MotionEntry nextEntryFor(WsClient& ws, int slot, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  MotionEntry found;
  readThrough(
      ws,
      [&](const WsMessage& m) {
        if (!m.binary) return false;
        for (const auto& e : motionEntries(m.data))
          if (e.slot == slot) {
            found = e;
            return true;
          }
        return false;
      },
      timeout);
  return found;
}

// --- avatars

inline std::string base64(const unsigned char* data, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    std::uint32_t v = data[i] << 16;
    if (i + 1 < n) v |= data[i + 1] << 8;
    if (i + 2 < n) v |= data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? kAlphabet[v & 63] : '=');
  }
  return out;
}

// A real JPEG of the given size (a colour gradient), as raw bytes.
inline std::string jpegBytes(int width, int height, int quality = 75) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = static_cast<unsigned char>(x * 255 / std::max(1, width - 1));
      p[1] = static_cast<unsigned char>(y * 255 / std::max(1, height - 1));
      p[2] = 128;
    }
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(h, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, quality, 0);
  std::string bytes;
  if (rc == 0) bytes.assign(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(h);
  if (rc != 0) throw std::runtime_error("jpeg compression failed");
  return bytes;
}

// The largest valid avatar: a 96 x 96 picture of noise at the best quality that still fits
// in 12000 characters.
inline std::string largestAvatar() {
  std::mt19937 rng(7);
  std::vector<unsigned char> rgb(96 * 96 * 3);
  for (auto& b : rgb) b = static_cast<unsigned char>(rng());
  tjhandle h = tjInitCompress();
  std::string best;
  for (int quality = 95; quality > 5 && best.empty(); quality -= 5) {
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (tjCompress2(h, rgb.data(), 96, 0, 96, TJPF_RGB, &out, &size, TJSAMP_420, quality, 0) == 0) {
      std::string encoded = base64(out, size);
      if (encoded.size() <= 12000) best = encoded;
    }
    tjFree(out);
  }
  tjDestroy(h);
  return best;
}

inline std::string jpegAvatar(int width, int height, int quality = 75) {
  std::string bytes = jpegBytes(width, height, quality);
  return base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace velmora::testing
