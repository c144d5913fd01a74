// Request targets and headers come straight from the network. From the input:
//   - path decoding and escaping are inverse, and an escaped path carries nothing that could
//     end a header line or a path;
//   - a cleaned path is rooted, has no ".", ".." or empty segments, cleans to itself, and
//     never leaves the root; files opened below a directory (by the raw name or the cleaned
//     one) are always inside it, symbolic links included;
//   - the router hands handlers only clean paths and redirects the rest to their clean form;
//   - query parameters and cookies read back what was put into them;
//   - a served range lies inside the content and matches its Content-Range, and every
//     answer is one the preconditions allow;
//   - an HTTP date that parses formats and parses to the same instant.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/file_server.h"
#include "http/message.h"
#include "http/router.h"
#include "http/url_path.h"

#include "fuzz_check.h"

namespace {

using namespace velmora;
using namespace velmora::http;
using Clock = std::chrono::system_clock;

bool validSegments(std::string_view clean) {
  if (clean.empty() || clean.front() != '/') return false;
  std::string_view rest = clean.substr(1);
  if (rest.empty()) return true;
  if (rest.ends_with('/')) rest.remove_suffix(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// A directory tree with a way out through every kind of link, made once.
struct Tree {
  std::string base, root;
  Tree() {
    char dir[] = "/tmp/velmora-fuzz-http-XXXXXX";
    FUZZ_CHECK(::mkdtemp(dir) != nullptr);
    base = dir;
    root = base + "/root";
    FUZZ_CHECK(::mkdir(root.c_str(), 0755) == 0);
    FUZZ_CHECK(::mkdir((root + "/maps").c_str(), 0755) == 0);
    FUZZ_CHECK(::mkdir((root + "/maps/sub").c_str(), 0755) == 0);
    for (const std::string& f : {base + "/outside.txt", root + "/a.txt", root + "/maps/bg.png", root + "/maps/sub/c"})
      std::ofstream(f) << "x";
    FUZZ_CHECK(::symlink("../outside.txt", (root + "/sibling").c_str()) == 0);
    FUZZ_CHECK(::symlink((base + "/outside.txt").c_str(), (root + "/absolute").c_str()) == 0);
    FUZZ_CHECK(::symlink("..", (root + "/maps/up").c_str()) == 0);
    FUZZ_CHECK(::symlink("..", (root + "/parent").c_str()) == 0);
    FUZZ_CHECK(::symlink("maps/bg.png", (root + "/inside").c_str()) == 0);
    FUZZ_CHECK(::mkfifo((root + "/pipe").c_str(), 0644) == 0);
  }
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
  static Tree& instance() {
    static Tree t;
    return t;
  }
};

void checkOpened(std::string_view name) {
  const Tree& t = Tree::instance();
  auto f = OpenBeneath(t.root, name);
  if (!f) return;
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(*f->whole.fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  FUZZ_CHECK(n > 0);
  const std::string_view where(buf, static_cast<std::size_t>(n));
  FUZZ_CHECK(where == t.root || where.starts_with(t.root + "/"));
}

// A request target as the server receives it: the HTTP parser has let through only visible
// ASCII and bytes from 0x80 (no controls, blanks or DEL), and the server splits off the query
// and refuses a path that does not decode or decodes to a NUL.
void paths(FuzzedDataProvider& in) {
  std::string target = "/" + in.ConsumeRandomLengthString(100);
  std::erase_if(target, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7F;
  });
  const std::size_t q = target.find('?');
  const std::string raw = target.substr(0, q);
  const std::string rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  const auto decoded = PercentDecode(raw);
  if (!decoded) return;
  const std::string& path = *decoded;
  const std::string escaped = EscapePath(path);
  FUZZ_CHECK(escaped.find_first_of(" \r\n\t?#") == std::string::npos);
  FUZZ_CHECK(PercentDecode(escaped) == path);
  const std::string clean = CleanPath(path);
  FUZZ_CHECK(validSegments(clean));
  FUZZ_CHECK(CleanPath(clean) == clean);
  if (clean != "/") FUZZ_CHECK(clean.ends_with('/') == path.ends_with('/'));
  if (path.find('\0') != std::string::npos) return;
  checkOpened(path);
  checkOpened(clean.substr(1));

  Router router;
  std::string seen;
  auto handler = [&seen](Request& req, Response&) { seen = req.path; };
  router.Handle("GET /maps/", handler);
  router.Handle("GET /login-art/{name}", [&seen](Request& req, Response&) {
    seen = req.path;
    const std::string_view name = req.PathValue("name");
    FUZZ_CHECK(!name.empty() && name.find('/') == std::string_view::npos);
  });
  router.Handle("/ws", handler);
  Request req;
  req.method = in.ConsumeBool() ? "GET" : "POST";
  req.path = path;
  req.rawPath = raw;
  req.rawQuery = rawQuery;
  Response resp;
  router.Serve(req, resp);
  if (!seen.empty()) FUZZ_CHECK(seen == clean);
  if (resp.status == 301) {
    const std::string_view location = resp.headers.Get("Location");
    FUZZ_CHECK(location.find_first_of("\r\n") == std::string_view::npos);
    FUZZ_CHECK(PercentDecode(location.substr(0, location.find('?'))) == clean);
  }
}

std::string escapeAll(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c == ' ') {
      out.push_back('+');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

void queriesAndCookies(FuzzedDataProvider& in) {
  Request req;
  req.rawQuery = in.ConsumeRandomLengthString(60);
  const std::string key = in.ConsumeRandomLengthString(8);
  if (!req.Query(key).empty()) FUZZ_CHECK(req.HasQuery(key));

  // Our own key and value behind whatever the input put first.
  const std::string value = in.ConsumeRandomLengthString(20);
  if (!req.HasQuery(key)) {
    req.rawQuery += "&" + escapeAll(key) + "=" + escapeAll(value);
    FUZZ_CHECK(req.HasQuery(key));
    FUZZ_CHECK(req.Query(key) == value);
  }

  Request c;
  const std::string header = in.ConsumeRandomLengthString(60);
  const std::string name = in.ConsumeRandomLengthString(10);
  c.headers.Add("Cookie", header);
  if (auto v = c.Cookie(name)) FUZZ_CHECK(v->find(';') == std::string::npos);
  const std::string cookie = in.ConsumeRandomLengthString(20);
  auto plain = [](std::string_view s) {
    return s.find_first_of(";=\"") == std::string_view::npos && !s.empty() && s.front() > ' ' && s.back() > ' ';
  };
  if (plain(name) && plain(cookie) && !c.Cookie(name)) {
    c.headers.Add("Cookie", name + "=" + cookie);
    FUZZ_CHECK(c.Cookie(name) == cookie);
    c.headers.Set("Cookie", header + "; " + name + "=\"" + cookie + "\"");
    if (header.find(name) == std::string::npos) FUZZ_CHECK(c.Cookie(name) == cookie);
  }
}

std::string dateOrText(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return in.ConsumeRandomLengthString(40);
  return FormatHTTPDate(std::chrono::sys_seconds(std::chrono::seconds(in.ConsumeIntegral<std::int32_t>())));
}

void content(FuzzedDataProvider& in) {
  static const std::string bytes(4096, 'b');
  const std::uint64_t size = in.ConsumeIntegralInRange<std::uint64_t>(0, bytes.size());
  ContentSource src;
  src.size = size;
  if (in.ConsumeBool()) src.etag = "\"v" + std::to_string(in.ConsumeIntegralInRange(0, 3)) + "\"";
  if (in.ConsumeBool()) src.modified = std::chrono::sys_seconds(std::chrono::seconds(in.ConsumeIntegral<std::int32_t>()));
  int slices = 0;
  std::uint64_t from = 0, length = 0;
  src.slice = [&](std::uint64_t off, std::uint64_t len) -> Body {
    ++slices;
    from = off;
    length = len;
    FUZZ_CHECK(off <= size && len <= size - off);
    return std::string_view(bytes).substr(off, len);
  };
  src.head = [&](std::size_t max) { return bytes.substr(0, std::min<std::uint64_t>(max, size)); };

  Request req;
  const char* methods[] = {"GET", "HEAD", "POST", "PUT"};
  req.method = methods[in.ConsumeIntegralInRange(0, 3)];
  std::string range = in.ConsumeRandomLengthString(30);
  if (in.ConsumeBool()) range = "bytes=" + range;
  req.headers.Add("Range", range);
  const char* conditions[] = {"If-Range", "If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since"};
  for (const char* h : conditions)
    if (in.ConsumeBool()) req.headers.Add(h, in.ConsumeBool() ? dateOrText(in) : src.etag);
  Response resp;
  ServeContent(req, resp, in.ConsumeBool() ? "file.txt" : "file", src);

  switch (resp.status) {
    case 200:
      FUZZ_CHECK(slices == 1 && from == 0 && length == size);
      FUZZ_CHECK(resp.BodySize() == size);
      break;
    case 206:
      FUZZ_CHECK(slices == 1 && length >= 1 && from + length <= size);
      FUZZ_CHECK(req.method == "GET" || req.method == "HEAD");
      FUZZ_CHECK(resp.headers.Get("Content-Range") == "bytes " + std::to_string(from) + "-" +
                                                         std::to_string(from + length - 1) + "/" +
                                                         std::to_string(size));
      FUZZ_CHECK(resp.BodySize() == length);
      break;
    case 416:
      FUZZ_CHECK(slices == 0 && resp.headers.Get("Content-Range") == "bytes */" + std::to_string(size));
      break;
    case 304:
      FUZZ_CHECK(slices == 0 && resp.BodySize() == 0);
      FUZZ_CHECK(req.method == "GET" || req.method == "HEAD");
      break;
    case 412:
      FUZZ_CHECK(slices == 0);
      break;
    default:
      FUZZ_CHECK(false);
  }
}

void dates(FuzzedDataProvider& in) {
  const std::string text = in.ConsumeRandomLengthString(40);
  if (auto t = ParseHTTPDate(text)) {
    FUZZ_CHECK(ParseHTTPDate(FormatHTTPDate(*t)) == t);
  }
  const std::chrono::sys_seconds t(std::chrono::seconds(in.ConsumeIntegralInRange<std::int64_t>(-(1LL << 33), 1LL << 33)));
  FUZZ_CHECK(ParseHTTPDate(FormatHTTPDate(t)) == t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: paths(in); break;
    case 1: queriesAndCookies(in); break;
    case 2: content(in); break;
    case 3: dates(in); break;
  }
  return 0;
}
