/*
 * Looks up single values in a request and prepares answers that need no route-specific code. The
 * query and cookies are parsed anew on each call, and missing or malformed input yields an empty
 * value or nullopt, not an error. On the answer side, AdmitBody refuses a body through WriteError,
 * and RunBlocking finishes work that a handler left in the Response.
 */
#include "http/message.h"

#include <utility>

#include "http/url_path.h"

namespace velmora::http {

std::string Request::Query(std::string_view key) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    // Without "=", eq is npos and the whole pair is the name. Names are compared after decoding,
    // so "a%62=1" is found as "ab"; a name that does not decode is passed over.
    auto name = QueryUnescape(pair.substr(0, eq));
    if (!name || *name != key) continue;
    if (eq == std::string_view::npos) return {};
    auto value = QueryUnescape(pair.substr(eq + 1));
    // The first pair with this name decides, even when its value does not decode.
    return value ? *value : std::string();
  }
  return {};
}

bool Request::HasQuery(std::string_view key) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto name = QueryUnescape(pair.substr(0, pair.find('=')));
    if (name && *name == key) return true;
  }
  return false;
}

std::string_view Request::PathValue(const std::string& name) const {
  auto it = pathValues.find(name);
  return it == pathValues.end() ? std::string_view() : std::string_view(it->second);
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (std::string_view line : headers.Values("Cookie")) {
    while (!line.empty()) {
      std::size_t semi = line.find(';');
      std::string_view part = line.substr(0, semi);
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      std::size_t eq = part.find('=');
      // Cookie names must match exactly, including case, unlike header names.
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // The size test keeps a lone quote from counting as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::uint64_t Response::BodySize() const {
  if (auto* s = std::get_if<std::string>(&body)) return s->size();
  if (auto* v = std::get_if<std::string_view>(&body)) return v->size();
  // std::get throws for any other alternative, so a type added to Body needs its own branch here.
  return std::get<FileSlice>(body).length;
}

void RunBlocking(Request& req, Response& resp) {
  // The work may itself defer again (a wrapper around a blocking route).
  while (resp.blocking) {
    // Emptied before the call, so the loop goes on only if the work sets it again.
    auto work = std::exchange(resp.blocking, nullptr);
    work(req, resp);
  }
}

Front OneHandler(Handler handler, BodyLimit body) {
  return [handler = std::move(handler), body](Request&, Response&) { return Dispatch{handler, body}; };
}

bool AdmitBody(const BodyLimit& limit, std::optional<std::uint64_t> length, Response& resp) {
  if (length && *length <= limit.bytes) return true;
  // Longer, or of unknown length: a cut body is read up to the limit; a refused one of
  // unknown length is read up to the limit too when the route takes any, and refused if it
  // goes on.
  if (limit.cut || (!length && limit.bytes > 0)) return true;
  // Reached when the declared length is over the limit, or when it is unknown and the route takes
  // no body.
  WriteError(resp, 413, kBodyTooLarge);
  return false;
}

void WriteError(Response& resp, int status, std::string_view message) {
  resp.status = status;
  resp.headers.Del("Content-Length");
  resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
  resp.headers.Set("X-Content-Type-Options", "nosniff");
  std::string text(message);
  text.push_back('\n');
  resp.body = std::move(text);
}

}  // namespace velmora::http
