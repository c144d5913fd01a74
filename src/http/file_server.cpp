/*
 * Turns a run of bytes, embedded in the program or open on disk, into a complete HTTP answer.
 * ServeEmbeddedFile and ServeOpenedFile wrap their bytes in a ContentSource, and ServeContent does
 * the rest in a fixed order: content type and validators, then preconditions, then the range. A
 * precondition can end the request with 304 or 412 and a bad range with 416, so slice is called
 * for the body only after both have passed. For files on disk OpenBeneath supplies a shared
 * descriptor, and the body carries that descriptor instead of the bytes.
 */
#include "http/file_server.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>

#include "base/ascii.h"
#include "base/files.h"
#include "base/unicode.h"

namespace velmora::http {
namespace {

struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};
// Extensions are stored in lower case with their dot, because ContentTypeByName lowers the name's
// ending and then compares for equality; an entry with a capital would never match.
constexpr TypeEntry kTypes[] = {
    {".avif", "image/avif"},
    {".bcmap", "application/octet-stream"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".pfb", "application/octet-stream"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
};

// Valid UTF-8, allowing the head to stop inside its last character.
bool textUTF8(std::string_view head) {
  if (unicode::IsValidUTF8(head)) return true;
  // Step back over at most three continuation bytes, so that the last character's lead byte sits
  // at k - 1. For the bytes 61 E2 82, k falls from 3 to 2; E2 needs three bytes and two are there,
  // so the character is merely cut and only the 61 before it is validated.
  std::size_t k = head.size();
  while (k > 0 && head.size() - k < 3 && (static_cast<unsigned char>(head[k - 1]) & 0xC0) == 0x80) --k;
  if (k == 0) return false;
  unsigned char lead = static_cast<unsigned char>(head[k - 1]);
  std::size_t need = lead >= 0xF5 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  // If the last character has all its bytes, a cut cannot explain why the full check failed.
  if (need == 0 || head.size() - (k - 1) >= need) return false;
  return unicode::IsValidUTF8(head.substr(0, k - 1));
}

// A minimal content guess for names without a known extension.
std::string_view sniff(std::string_view head) {
  if (head.starts_with("%PDF-")) return "application/pdf";
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("\xff\xd8\xff")) return "image/jpeg";
  // RIFF is a container for several formats, and bytes 8 to 11 name the one inside. The size test
  // keeps substr within the head.
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
  // These control characters are valid UTF-8, so they have to be caught before the text test. An
  // empty head passes both tests and counts as plain text.
  for (unsigned char c : head)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return "application/octet-stream";
  if (!textUTF8(head)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

// Weak comparison for If-None-Match, strong for If-Match.
bool etagListMatches(std::string_view list, std::string_view etag, bool weakOK) {
  // Content without an ETag matches nothing here, not even "*"; ServeContent tests for a bare "*"
  // itself.
  if (etag.empty()) return false;
  std::string_view e = etag;
  // Only the quoted part is kept for comparing, so W/"x" and "x" are equal under the weak rule,
  // while a weak ETag can never satisfy the strong one.
  if (e.starts_with("W/")) {
    if (!weakOK) return false;
    e.remove_prefix(2);
  }
  while (!list.empty()) {
    while (!list.empty() && (list.front() == ' ' || list.front() == '\t' || list.front() == ',')) list.remove_prefix(1);
    if (list.empty()) break;
    if (list.front() == '*') return true;
    bool weak = false;
    if (list.starts_with("W/")) {
      weak = true;
      list.remove_prefix(2);
    }
    // An unquoted member ends the scan with no match, and tags to its right are not looked at.
    if (list.empty() || list.front() != '"') return false;
    std::size_t end = list.find('"', 1);
    if (end == std::string_view::npos) return false;
    std::string_view tag = list.substr(0, end + 1);
    list.remove_prefix(end + 1);
    if (weak && !weakOK) continue;
    if (tag == e) return true;
  }
  return false;
}

// None is a missing header and Ignore one that is not acted on; ServeContent answers both with the
// whole content. Single becomes 206 and Unsatisfiable 416.
enum class RangeResult { None, Single, Unsatisfiable, Ignore };

// Writes start and length only for Single, and the range is then non-empty and inside size. With
// size 1000, "bytes=200-299" gives start 200 and length 100, "bytes=990-2000" is cut to start 990
// and length 10, "bytes=-300" gives start 700 and length 300, and "bytes=1000-" is unsatisfiable.
RangeResult parseRange(std::string_view header, std::uint64_t size, std::uint64_t& start, std::uint64_t& length) {
  if (header.empty()) return RangeResult::None;
  if (!header.starts_with("bytes=")) return RangeResult::Ignore;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return RangeResult::Ignore;
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::Ignore;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  auto num = [](std::string_view s, std::uint64_t& out) {
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    // from_chars stops at the first non-digit and reports a value beyond 64 bits as an error, so
    // checking both accepts only a complete number that fits.
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
  };
  if (a.empty()) {
    std::uint64_t suffix;
    if (!num(b, suffix)) return RangeResult::Ignore;
    if (suffix == 0 || size == 0) return RangeResult::Unsatisfiable;
    if (suffix > size) suffix = size;
    start = size - suffix;
    length = suffix;
    return RangeResult::Single;
  }
  std::uint64_t first;
  if (!num(a, first)) return RangeResult::Ignore;
  // This also catches empty content, so size - 1 below cannot wrap around.
  if (first >= size) return RangeResult::Unsatisfiable;
  std::uint64_t last = size - 1;
  if (!b.empty()) {
    std::uint64_t l;
    if (!num(b, l) || l < first) return RangeResult::Ignore;
    last = std::min(l, size - 1);
  }
  start = first;
  length = last - first + 1;
  return RangeResult::Single;
}

// An ETag or Last-Modified set earlier stays on the answer; only what describes a body is removed.
void notModified(Response& resp) {
  resp.status = 304;
  resp.headers.Del("Content-Type");
  resp.headers.Del("Content-Length");
  resp.body = std::string();
}
}  // namespace

// Only the last path segment is searched, so the dot in "v1.2/readme" is not taken for an
// extension, while "app.min.JS" yields ".js". The result points at static text and stays valid.
std::string_view ContentTypeByName(std::string_view name) {
  std::size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = ascii::ToLower(base.substr(dot));
  for (const auto& t : kTypes)
    if (t.ext == ext) return t.type;
  return {};
}

std::string FormatHTTPDate(std::chrono::sys_seconds t) {
  // From the civil calendar rather than gmtime/strftime, which write year 0 as "0".
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor goes to the earlier day before 1970 too, so t - day is never negative: one second before
  // the epoch becomes 31 Dec 1969 23:59:59.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{t - day};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday{day}.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::optional<std::chrono::sys_seconds> ParseHTTPDate(std::string_view s) {
  std::tm g{};
  std::string text(s);
  // An absent header arrives as an empty string and gives nullopt, which is how ServeContent skips
  // a date condition. The weekday is parsed but not checked against the date.
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &g);
  if (!end || *end != '\0') return std::nullopt;
  // Out-of-range fields (a 61st second on 31 Dec 9999) can carry the date past what the
  // form can write back.
  using namespace std::chrono;
  const sys_seconds t{seconds(timegm(&g))};
  if (t < sys_days{year{0} / January / 1} || t >= sys_days{year{10000} / January / 1}) return std::nullopt;
  return t;
}

void ServeContent(const Request& req, Response& resp, std::string_view name, const ContentSource& src) {
  // A type the caller has already set wins over the name and the guess.
  if (!resp.headers.Has("Content-Type")) {
    std::string_view type = ContentTypeByName(name);
    std::string guessed;
    if (type.empty()) {
      guessed = std::string(sniff(src.head ? src.head(512) : std::string()));
      type = guessed;
    }
    resp.headers.Set("Content-Type", type);
  }
  if (!src.etag.empty()) resp.headers.Set("ETag", src.etag);
  // Validators by date have one-second resolution; a zero time means "unknown", and so
  // does a date that an HTTP date cannot write (past the year 9999).
  using namespace std::chrono;
  constexpr sys_seconds kLastHTTPDate = sys_days{year{9999} / December / 31} + days{1} - seconds{1};
  const sys_seconds modTime = src.modified ? *src.modified : sys_seconds{};
  const bool hasModTime = modTime.time_since_epoch().count() > 0 && modTime <= kLastHTTPDate;
  if (hasModTime) resp.headers.Set("Last-Modified", FormatHTTPDate(modTime));

  const bool getOrHead = req.method == "GET" || req.method == "HEAD";
  // Preconditions, in the order the HTTP rules give them.
  std::string_view ifMatch = req.headers.Get("If-Match");
  // A non-empty If-Match switches off If-Unmodified-Since even when it passes, as If-None-Match
  // does to If-Modified-Since below. The bare "*" is tested apart so that it also holds for
  // content without an ETag.
  if (!ifMatch.empty()) {
    if (!etagListMatches(ifMatch, src.etag, false) && ifMatch != "*") {
      WriteError(resp, 412, "Precondition Failed");
      return;
    }
  } else if (auto ius = ParseHTTPDate(req.headers.Get("If-Unmodified-Since")); ius && hasModTime && modTime > *ius) {
    WriteError(resp, 412, "Precondition Failed");
    return;
  }
  std::string_view ifNoneMatch = req.headers.Get("If-None-Match");
  if (!ifNoneMatch.empty()) {
    if (etagListMatches(ifNoneMatch, src.etag, true) || (ifNoneMatch == "*")) {
      if (getOrHead) {
        notModified(resp);
      } else {
        WriteError(resp, 412, "Precondition Failed");
      }
      return;
    }
  } else if (getOrHead) {
    if (auto ims = ParseHTTPDate(req.headers.Get("If-Modified-Since")); ims && hasModTime && modTime <= *ims) {
      notModified(resp);
      return;
    }
  }

  std::string_view rangeHeader = req.headers.Get("Range");
  // A client resuming a download must not join pieces of two versions, so unless If-Range matches
  // exactly the range is dropped and the whole content sent. A W/ tag fails the quote test and
  // does not parse as a date, so it never counts as fresh; a date must be equal, not merely later.
  if (!rangeHeader.empty() && req.headers.Has("If-Range")) {
    std::string_view ifRange = req.headers.Get("If-Range");
    bool fresh = false;
    if (ifRange.starts_with("\"")) {
      fresh = !src.etag.empty() && ifRange == src.etag;
    } else if (auto t = ParseHTTPDate(ifRange); t && hasModTime) {
      fresh = modTime == *t;
    }
    if (!fresh) rangeHeader = {};
  }
  if (!getOrHead) rangeHeader = {};

  resp.headers.Set("Accept-Ranges", "bytes");
  std::uint64_t start = 0, length = src.size;
  switch (parseRange(rangeHeader, src.size, start, length)) {
    case RangeResult::Unsatisfiable:
      // WriteError replaces the body and its type but leaves this header, which tells the client
      // the real size.
      resp.headers.Set("Content-Range", "bytes */" + std::to_string(src.size));
      WriteError(resp, 416, "invalid range: failed to overlap");
      return;
    case RangeResult::Single:
      resp.status = 206;
      // The last position is inclusive: start 200 and length 100 of 1000 give "bytes
      // 200-299/1000".
      resp.headers.Set("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) +
                                            "/" + std::to_string(src.size));
      break;
    case RangeResult::None:
    case RangeResult::Ignore:
      start = 0;
      length = src.size;
      resp.status = 200;
      break;
  }
  resp.body = src.slice(start, length);
}

void ServeEmbeddedFile(const Request& req, Response& resp, const EmbeddedFile& file) {
  ContentSource src;
  src.size = file.data.size();
  src.etag = std::string(file.etag);
  std::string_view data = file.data;
  // The body is a view of the embedded bytes, not a copy, so they must outlive the response.
  src.slice = [data](std::uint64_t off, std::uint64_t len) -> Body { return data.substr(off, len); };
  src.head = [data](std::size_t max) { return std::string(data.substr(0, max)); };
  ServeContent(req, resp, file.path, src);
}

Result<OpenedFile> OpenBeneath(const std::string& root, std::string_view relativeName) {
  // RESOLVE_BENEATH refuses absolute names, so leading slashes are dropped first. A name with
  // nothing left means the root itself, which comes back with directory set.
  std::string name(relativeName);
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  if (name.empty()) name = ".";
  // c_str() would end at the zero byte and a different, shorter name would be opened.
  if (name.find('\0') != std::string::npos) return std::unexpected(files::SystemError("open", name, EINVAL));
  int dirfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return std::unexpected(files::SystemError("open", root, errno));
  open_how how{};
  // O_NONBLOCK: opening a named pipe must not wait for a writer (it is refused below).
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how));
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(dirfd);
  if (fd < 0) return std::unexpected(files::SystemError("open", name, err));
  // From here the last copy of this pointer closes the descriptor, on the error returns below as
  // well.
  auto owned = std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(files::SystemError("stat", name, errno));
  OpenedFile f;
  f.directory = S_ISDIR(st.st_mode);
  if (!f.directory && !S_ISREG(st.st_mode)) return std::unexpected(files::SystemError("open", name, EACCES));
  f.whole = FileSlice{owned, 0, static_cast<std::uint64_t>(st.st_size)};
  f.modified = std::chrono::sys_seconds{std::chrono::seconds(st.st_mtim.tv_sec)};
  return f;
}

// These files have a date but no ETag, so an If-Match that lists tags gets 412 and an
// If-None-Match that lists tags never gives 304. The directory flag is not looked at here; callers
// check it first.
void ServeOpenedFile(const Request& req, Response& resp, std::string_view name, const OpenedFile& file) {
  ContentSource src;
  src.size = file.whole.length;
  src.modified = file.modified;
  FileSlice whole = file.whole;
  // off serves directly as the file position, which holds because OpenBeneath makes whole start at
  // 0. The body shares the descriptor and so keeps the file open.
  src.slice = [whole](std::uint64_t off, std::uint64_t len) -> Body { return FileSlice{whole.fd, off, len}; };
  src.head = [whole](std::size_t max) {
    std::string buf(std::min<std::uint64_t>(max, whole.length), '\0');
    // pread leaves the shared file position alone. A short or failed read shrinks the buffer,
    // since leftover zero bytes would make sniff call the content binary.
    ssize_t n = ::pread(*whole.fd, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  };
  ServeContent(req, resp, name, src);
}

}  // namespace velmora::http
