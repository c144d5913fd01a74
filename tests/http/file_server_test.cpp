/*
 * Serves embedded data and files on disk through the file-serving functions and checks the status,
 * body and headers of each response. Both sources share one row type and one checking function,
 * and differ in their validator: embedded files have an entity tag, files on disk only a
 * modification time. The remaining tests cover content types, HTTP dates and the opening of names
 * beneath a root directory. The disk tests share a fixture that creates a small tree with a known
 * modification time, and a response there goes from OpenBeneath to ServeOpenedFile.
 */
#include "http/file_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace velmora::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using Clock = system_clock;
using HeaderList = std::vector<std::pair<std::string, std::string>>;
using testing::TempDir;

// A body is an owned string, a view or a slice of an open file, and this turns each into text so
// that the tables need not care which one was used. For any other kind std::get throws, which
// fails the test.
std::string bodyText(const Response& resp) {
  if (auto* s = std::get_if<std::string>(&resp.body)) return *s;
  if (auto* v = std::get_if<std::string_view>(&resp.body)) return std::string(*v);
  const FileSlice& f = std::get<FileSlice>(resp.body);
  std::string buf(f.length, '\0');
  // pread takes its own offset and leaves the descriptor's position alone, so reading a body here
  // does not disturb other users of the same descriptor.
  ssize_t n = ::pread(*f.fd, buf.data(), buf.size(), static_cast<off_t>(f.offset));
  EXPECT_EQ(n, static_cast<ssize_t>(f.length));
  return buf;
}

Request makeRequest(const std::string& method, const HeaderList& headers) {
  Request req;
  req.method = method;
  for (const auto& [k, v] : headers) req.headers.Add(k, v);
  return req;
}

// One row for both the embedded and the disk tables. HEAD rows expect the same body as GET,
// because the serving functions fill it in for both methods.
struct ServeCase {
  std::string name;
  std::string method;
  HeaderList headers;
  int status;
  std::string body;          // expected body
  std::string contentRange;  // expected Content-Range ("" = absent)
};

// Checks status, body and the headers that follow from the status.
void expectServed(const ServeCase& c, const Response& resp, const std::string& contentType) {
  // Adds the row's name to every failure reported below, as the checks themselves do not print it.
  SCOPED_TRACE(c.name);
  EXPECT_EQ(resp.status, c.status);
  EXPECT_EQ(bodyText(resp), c.body);
  EXPECT_EQ(resp.headers.Get("Content-Range"), c.contentRange);
  // The serving functions must leave Content-Length unset for every status.
  EXPECT_FALSE(resp.headers.Has("Content-Length"));
  // The type follows the status: a 304 has no content to describe, while 412 and 416 carry a short
  // text message of their own and must not be labelled with the file's type. Only 200 and 206 rows
  // reach the default branch.
  switch (c.status) {
    case 304:
      EXPECT_FALSE(resp.headers.Has("Content-Type"));
      break;
    case 412:
    case 416:
      EXPECT_EQ(resp.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(resp.headers.Get("X-Content-Type-Options"), "nosniff");
      break;
    default:
      // Compares the full list of values, so a second Content-Type line would fail as well.
      EXPECT_EQ(resp.headers.Values("Content-Type"), std::vector<std::string_view>{contentType});
      EXPECT_EQ(resp.headers.Get("Accept-Ranges"), "bytes");
  }
}

// Each digit equals its own offset, so expected ranges can be read off directly: bytes 5 to 9 are
// "56789".
const std::string kData = "0123456789";
// The tag includes its quotes, exactly as it appears in a header. Keep this below kData, which has
// to be initialized first.
const EmbeddedFile kScript{"assets/app-1a2b.js", kData, "\"v1\""};

// The rows fix the order of the checks. If-Match comes first and fails with 412, then
// If-None-Match gives 304 for GET and HEAD but 412 for POST, and Range is looked at last.
// If-None-Match accepts a weak tag as equal, while If-Match and If-Range do not.
TEST(ServeEmbeddedFile, ConditionalAndRangeRequests) {
  const std::string whole = kData;
  // With 10 bytes, a suffix of 3 starts at 10 - 3 = 7, and a suffix of 50 is cut to the whole
  // content but still answered with 206. A start of 10 is one past the last byte and gives 416, as
  // does a suffix of 0. Reversed, malformed or multiple ranges are not errors: the whole content
  // is sent with 200.
  const std::vector<ServeCase> cases = {
      {"plain GET", "GET", {}, 200, whole, ""},
      {"HEAD", "HEAD", {}, 200, whole, ""},
      {"If-None-Match equal", "GET", {{"If-None-Match", "\"v1\""}}, 304, "", ""},
      {"If-None-Match weak equal", "GET", {{"If-None-Match", "W/\"v1\""}}, 304, "", ""},
      {"If-None-Match in a list", "GET", {{"If-None-Match", "\"a\", W/\"b\",\"v1\""}}, 304, "", ""},
      {"If-None-Match star", "GET", {{"If-None-Match", "*"}}, 304, "", ""},
      {"If-None-Match on HEAD", "HEAD", {{"If-None-Match", "\"v1\""}}, 304, "", ""},
      {"If-None-Match other", "GET", {{"If-None-Match", "\"v2\""}}, 200, whole, ""},
      {"If-None-Match unquoted", "GET", {{"If-None-Match", "v1"}}, 200, whole, ""},
      {"If-None-Match equal on POST", "POST", {{"If-None-Match", "\"v1\""}}, 412, "Precondition Failed\n", ""},
      {"If-Match equal", "GET", {{"If-Match", "\"v1\""}}, 200, whole, ""},
      {"If-Match in a list", "GET", {{"If-Match", "\"x\", \"v1\""}}, 200, whole, ""},
      {"If-Match star", "GET", {{"If-Match", "*"}}, 200, whole, ""},
      {"If-Match other", "GET", {{"If-Match", "\"v2\""}}, 412, "Precondition Failed\n", ""},
      {"If-Match weak is not strong", "GET", {{"If-Match", "W/\"v1\""}}, 412, "Precondition Failed\n", ""},
      {"If-Match fails before If-None-Match", "GET", {{"If-Match", "\"x\""}, {"If-None-Match", "\"v1\""}}, 412,
       "Precondition Failed\n", ""},
      {"single range", "GET", {{"Range", "bytes=0-4"}}, 206, "01234", "bytes 0-4/10"},
      {"one byte", "GET", {{"Range", "bytes=9-9"}}, 206, "9", "bytes 9-9/10"},
      {"suffix range", "GET", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {"open-ended range", "GET", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"range past the end is cut", "GET", {{"Range", "bytes=5-999"}}, 206, "56789", "bytes 5-9/10"},
      {"suffix longer than the content", "GET", {{"Range", "bytes=-50"}}, 206, whole, "bytes 0-9/10"},
      {"range on HEAD", "HEAD", {{"Range", "bytes=1-2"}}, 206, "12", "bytes 1-2/10"},
      {"start at the end", "GET", {{"Range", "bytes=10-"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"start past the end", "GET", {{"Range", "bytes=20-30"}}, 416, "invalid range: failed to overlap\n",
       "bytes */10"},
      {"empty suffix", "GET", {{"Range", "bytes=-0"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"several ranges give the whole", "GET", {{"Range", "bytes=0-1,3-4"}}, 200, whole, ""},
      {"reversed range is ignored", "GET", {{"Range", "bytes=5-2"}}, 200, whole, ""},
      {"other unit is ignored", "GET", {{"Range", "items=0-1"}}, 200, whole, ""},
      {"malformed range is ignored", "GET", {{"Range", "bytes=a-b"}}, 200, whole, ""},
      {"range on POST is ignored", "POST", {{"Range", "bytes=0-1"}}, 200, whole, ""},
      {"If-Range fresh", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}, 206, "01", "bytes 0-1/10"},
      {"If-Range stale", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"v0\""}}, 200, whole, ""},
      {"If-Range weak never fresh", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "W/\"v1\""}}, 200, whole, ""},
      {"If-Range date without a date validator", "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "Fri, 02 Jan 2026 03:04:05 GMT"}}, 200, whole, ""},
      {"If-Range stale also for an unsatisfiable range", "GET", {{"Range", "bytes=50-"}, {"If-Range", "\"v0\""}}, 200,
       whole, ""},
  };
  for (const auto& c : cases) {
    Request req = makeRequest(c.method, c.headers);
    Response resp;
    ServeEmbeddedFile(req, resp, kScript);
    expectServed(c, resp, "text/javascript; charset=utf-8");
    // The tag is expected on every response, including 304, 412 and 416.
    EXPECT_EQ(resp.headers.Get("ETag"), "\"v1\"") << c.name;
    // Embedded files have no date, which is why an If-Range date can never match and gives the
    // whole content.
    EXPECT_FALSE(resp.headers.Has("Last-Modified")) << c.name;
  }
}

// A type already set on the response wins, then the one known for the name's extension, and only
// then is the content examined. "LICENSE.ja" has an extension that is not known, so its text
// decides.
TEST(ServeEmbeddedFile, ContentTypeFromNameOrContent) {
  struct Case {
    std::string path, data, presetType, want;
  };
  // Strings with a NUL byte are built with an explicit length, as the plain literal would end at
  // the NUL. An unfinished UTF-8 sequence at the very end still counts as text, but a byte that
  // cannot occur in UTF-8, such as 0xff, makes the content binary.
  const std::vector<Case> cases = {
      {"index.html", "<!doctype html>", "", "text/html; charset=utf-8"},
      {"room.webmanifest", "{}", "", "application/manifest+json"},
      {"assets/sprites.WEBP", "RIFF....WEBP", "", "image/webp"},
      {"pdf/cmaps/78-H.bcmap", "\x01\x02", "", "application/octet-stream"},
      {"pdf/wasm/openjpeg.wasm", std::string("\0asm", 4), "", "application/wasm"},
      {"LICENSE", "MIT License\nCopyright\n", "", "text/plain; charset=utf-8"},
      {"LICENSE.ja", "ライセンス\n", "", "text/plain; charset=utf-8"},
      // Only the first 512 bytes are looked at; a character cut there does not make it binary.
      {"notes", [] {
         // Each character takes 3 bytes, so this is 600 bytes. 512 is 170 * 3 + 2, so the examined
         // part ends after two bytes of the 171st character.
         std::string s;
         for (int i = 0; i < 200; ++i) s += "あ";
         return s;
       }(), "", "text/plain; charset=utf-8"},
      {"truncated-at-the-end", "abc\xe3\x81", "", "text/plain; charset=utf-8"},
      {"invalid-at-the-end", "abc\xff", "", "application/octet-stream"},
      {"overlong-tail", "abc\xc3\x80\x80", "", "application/octet-stream"},
      {"picture", "\x89PNG\r\n\x1a\n....", "", "image/png"},
      {"photo", "\xff\xd8\xff\xe0....", "", "image/jpeg"},
      {"document", "%PDF-1.7\n", "", "application/pdf"},
      {"blob", std::string("ab\0cd", 5), "", "application/octet-stream"},
      {"latin1", "caf\xe9 au lait", "", "application/octet-stream"},
      {"empty", "", "", "text/plain; charset=utf-8"},
      {"preset.png", "x", "image/x-preset", "image/x-preset"},
  };
  for (const auto& c : cases) {
    EmbeddedFile f{c.path, c.data, "\"t\""};
    Request req = makeRequest("GET", {});
    Response resp;
    // Has to happen before the call, since the function decides by what is already on the
    // response.
    if (!c.presetType.empty()) resp.headers.Set("Content-Type", c.presetType);
    ServeEmbeddedFile(req, resp, f);
    EXPECT_EQ(resp.status, 200) << c.path;
    EXPECT_EQ(resp.headers.Values("Content-Type"), std::vector<std::string_view>{c.want}) << c.path;
    EXPECT_EQ(bodyText(resp), c.data) << c.path;
  }
}

// Only what follows the last dot of the last path component counts, in any letter case. So
// "archive.tar.gz" is looked up as gz, which is unknown, the dot in "dir.d/noext" is ignored, and
// ".html" alone is enough. An empty result means that the name does not tell the type.
TEST(ContentTypeByName, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.html", "text/html; charset=utf-8"},
      {"A.HTM", "text/html; charset=utf-8"},
      {"x/y/app.js", "text/javascript; charset=utf-8"},
      {"worker.mjs", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"map.json", "application/json"},
      {"bg.svg", "image/svg+xml"},
      {"bg.png", "image/png"},
      {"bg.jpg", "image/jpeg"},
      {"bg.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.avif", "image/avif"},
      {"a.ico", "image/vnd.microsoft.icon"},
      {"exhibit.pdf", "application/pdf"},
      {"f.woff2", "font/woff2"},
      {"f.ttf", "font/ttf"},
      {"f.otf", "font/otf"},
      {"d.wasm", "application/wasm"},
      {"room.webmanifest", "application/manifest+json"},
      {".html", "text/html; charset=utf-8"},
      {"archive.tar.gz", ""},
      {"noext", ""},
      {"dir.d/noext", ""},
      {"trailing.", ""},
      {"", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ContentTypeByName(name), want) << name;
}

TEST(HTTPDate, FormatAndParse) {
  // Built from calendar parts, so the expected value depends neither on the parser nor on the
  // local time zone.
  const sys_seconds t = sys_days{2026y / 1 / 2} + 3h + 4min + 5s;
  EXPECT_EQ(FormatHTTPDate(t), "Fri, 02 Jan 2026 03:04:05 GMT");
  EXPECT_EQ(ParseHTTPDate("Fri, 02 Jan 2026 03:04:05 GMT"), std::optional<sys_seconds>(t));
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"),
            std::optional<sys_seconds>(sys_days{1994y / 11 / 6} + 8h + 49min + 37s));
  // The whole text has to match: a missing zone, trailing text, a five-digit year or a day or hour
  // out of range gives no value. The last entry would roll over into the year 10000, which four
  // digits cannot express.
  for (std::string bad : {"", "garbage", "Fri, 02 Jan 2026 03:04:05", "Fri, 02 Jan 2026 03:04:05 GMT junk",
                          "Fri, 02 Foo 2026 03:04:05 GMT", "2026-01-02T03:04:05Z", "Fri, 02 Jan 10000 03:04:05 GMT",
                          "Fri, 32 Jan 2026 03:04:05 GMT", "Fri, 02 Jan 2026 25:04:05 GMT",
                          "Fri, 31 Dec 9999 23:59:60 GMT"}) {
    EXPECT_FALSE(ParseHTTPDate(bad).has_value()) << bad;
  }
}

// Dates far outside a nanosecond clock (1677 to 2262) are read exactly, to the second.
TEST(HTTPDate, TheFarEndsOfTheFourDigitYears) {
  struct Case {
    const char* text;
    sys_seconds want;
  };
  // The rows before 1970 are negative counts of seconds. Year 0 is valid here because the chrono
  // calendar extends the Gregorian rules backwards.
  const Case cases[] = {
      {"Fri, 31 Dec 9999 23:59:59 GMT", sys_days{9999y / 12 / 31} + 23h + 59min + 59s},
      {"Thu, 01 Jan 2263 00:00:00 GMT", sys_days{2263y / 1 / 1}},
      {"Thu, 01 Jan 1970 00:00:00 GMT", sys_seconds{}},
      {"Sat, 01 Jan 1600 00:00:00 GMT", sys_days{1600y / 1 / 1}},
      {"Sat, 01 Jan 0000 00:00:00 GMT", sys_days{0y / 1 / 1}},
  };
  // Checks both directions, so the formatter also has to compute the weekday shown in each text.
  for (const Case& c : cases) {
    EXPECT_EQ(ParseHTTPDate(c.text), std::optional<sys_seconds>(c.want)) << c.text;
    EXPECT_EQ(FormatHTTPDate(c.want), c.text);
  }
}

// A directory with files whose modification time is known.
class DiskFiles : public ::testing::Test {
 protected:
  // The secret directory lies beside root, not in it, so a name that climbs out of root would find
  // a real file there and the refusal tests cannot pass merely because the target is missing.
  void SetUp() override {
    root = tmp / "root";
    tmp.Write("root/doc.pdf", kPdf);
    tmp.Write("root/sub/b.txt", "beneath");
    tmp.Write("root/empty.txt", "");
    tmp.Write("secret/s.txt", "outside");
    setMtime(root + "/doc.pdf", modified + 700ms);  // sub-second part is not part of the validator
  }

  // Splits the time into whole seconds and the nanoseconds left over, and sets access and
  // modification time alike. Use it only for times from 1970 on: before that the remainder can be
  // negative, which utimensat does not accept. Dates beyond 2262 do not fit the nanosecond count,
  // so the test for far dates fills its timespec values directly.
  static void setMtime(const std::string& path, Clock::time_point t) {
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  // The OpenedFile is destroyed on return, so the response must keep the descriptor open by
  // itself. The check is an EXPECT because ASSERT macros return without a value and cannot be used
  // in a function that returns one; if opening fails, an untouched Response comes back.
  Response serveDoc(const std::string& method, const HeaderList& headers) {
    auto file = OpenBeneath(root, "doc.pdf");
    EXPECT_TRUE(file.has_value());
    Request req = makeRequest(method, headers);
    Response resp;
    if (file) ServeOpenedFile(req, resp, "doc.pdf", *file);
    return resp;
  }

  // The range rows count positions in this text: 4-7 is "-1.4", 9-12 is "fake" and 18-19 is the
  // final "..". Changing it means changing those rows and the totals of 20.
  const std::string kPdf = "%PDF-1.4 fake body..";  // 20 bytes
  // Must name the same second as lastModified below. SetUp gives the file this time plus 700 ms.
  const Clock::time_point modified = sys_days{2026y / 1 / 2} + 3h + 4min + 5s;
  const std::string lastModified = "Fri, 02 Jan 2026 03:04:05 GMT";
  TempDir tmp;
  std::string root;
};

// Files on disk have no entity tag, so If-Match with any tag fails with 412 and If-None-Match with
// a tag never matches. The presence of either header also switches off its date counterpart:
// If-Match star gives 200 although the If-Unmodified-Since beside it would fail.
TEST_F(DiskFiles, ConditionalAndRangeRequestsByDate) {
  // One second to either side of the file's time, the smallest step an HTTP date can express. The
  // file's real time is 05.7 s, so the "equal" rows work only if the fraction is dropped before
  // comparing; otherwise the file would look newer than its own Last-Modified.
  const std::string later = "Fri, 02 Jan 2026 03:04:06 GMT";
  const std::string earlier = "Fri, 02 Jan 2026 03:04:04 GMT";
  const std::string pf = "Precondition Failed\n";
  const std::vector<ServeCase> cases = {
      {"plain GET", "GET", {}, 200, kPdf, ""},
      {"HEAD", "HEAD", {}, 200, kPdf, ""},
      {"If-Modified-Since equal", "GET", {{"If-Modified-Since", lastModified}}, 304, "", ""},
      {"If-Modified-Since later", "GET", {{"If-Modified-Since", later}}, 304, "", ""},
      {"If-Modified-Since on HEAD", "HEAD", {{"If-Modified-Since", lastModified}}, 304, "", ""},
      {"If-Modified-Since earlier", "GET", {{"If-Modified-Since", earlier}}, 200, kPdf, ""},
      {"If-Modified-Since garbage", "GET", {{"If-Modified-Since", "yesterday"}}, 200, kPdf, ""},
      {"If-Modified-Since ignored on POST", "POST", {{"If-Modified-Since", later}}, 200, kPdf, ""},
      {"If-None-Match wins over If-Modified-Since", "GET",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", later}}, 200, kPdf, ""},
      {"If-None-Match star on an existing file", "GET", {{"If-None-Match", "*"}}, 304, "", ""},
      {"If-Unmodified-Since earlier", "GET", {{"If-Unmodified-Since", earlier}}, 412, pf, ""},
      {"If-Unmodified-Since equal", "GET", {{"If-Unmodified-Since", lastModified}}, 200, kPdf, ""},
      {"If-Unmodified-Since garbage", "GET", {{"If-Unmodified-Since", "never"}}, 200, kPdf, ""},
      {"If-Match without an entity tag", "GET", {{"If-Match", "\"x\""}}, 412, pf, ""},
      {"If-Match star", "GET", {{"If-Match", "*"}, {"If-Unmodified-Since", earlier}}, 200, kPdf, ""},
      {"range", "GET", {{"Range", "bytes=4-7"}}, 206, "-1.4", "bytes 4-7/20"},
      {"suffix range", "GET", {{"Range", "bytes=-2"}}, 206, "..", "bytes 18-19/20"},
      {"open-ended range", "GET", {{"Range", "bytes=15-"}}, 206, "ody..", "bytes 15-19/20"},
      {"unsatisfiable", "GET", {{"Range", "bytes=20-"}}, 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"several ranges", "GET", {{"Range", "bytes=0-0,2-3"}}, 200, kPdf, ""},
      {"If-Range date fresh", "GET", {{"Range", "bytes=0-3"}, {"If-Range", lastModified}}, 206, "%PDF",
       "bytes 0-3/20"},
      {"If-Range date stale", "GET", {{"Range", "bytes=0-3"}, {"If-Range", earlier}}, 200, kPdf, ""},
      {"If-Range entity tag without one", "GET", {{"Range", "bytes=0-3"}, {"If-Range", "\"v1\""}}, 200, kPdf, ""},
      // Far-future and far-past dates that clients send for "always" and "never".
      {"If-Modified-Since year 9999", "GET", {{"If-Modified-Since", "Fri, 31 Dec 9999 23:59:59 GMT"}}, 304, "", ""},
      {"If-Unmodified-Since year 9999", "GET", {{"If-Unmodified-Since", "Fri, 31 Dec 9999 23:59:59 GMT"}}, 200,
       kPdf, ""},
      {"If-Unmodified-Since year 1", "GET", {{"If-Unmodified-Since", "Mon, 01 Jan 0001 00:00:00 GMT"}}, 412, pf, ""},
  };
  // Every row opens the file anew, so no row depends on the one before.
  for (const auto& c : cases) {
    Response resp = serveDoc(c.method, c.headers);
    expectServed(c, resp, "application/pdf");
    // The date goes out with every status, also with 304, 412 and 416.
    EXPECT_EQ(resp.headers.Get("Last-Modified"), lastModified) << c.name;
    EXPECT_FALSE(resp.headers.Has("ETag")) << c.name;
  }
}

// A file may carry a date that a nanosecond clock cannot hold: it is compared in seconds.
TEST_F(DiskFiles, FarModificationTimes) {
  // The time is a raw timespec because the fixture's clock cannot represent these years.
  struct Case {
    const char* name;
    timespec mtime;
    std::string lastModified;  // empty: no validator by date
    std::string ifModifiedSince;
    int status;
  };
  // In nanoseconds this is about 1.04e19, more than the 9.22e18 that a signed 64-bit count can
  // hold.
  constexpr std::int64_t k2300 = 10413792000;  // 2300-01-01T00:00:00Z
  constexpr std::int64_t k9999 = 253402300799;  // 9999-12-31T23:59:59Z
  // One second past k9999 is the year 10000, which an HTTP date cannot write, and -86400 is one
  // day before 1970. Both leave the file without a Last-Modified, so If-Modified-Since has nothing
  // to compare with and the file is sent with 200.
  const Case cases[] = {
      {"2300, asked since 2299", {k2300, 0}, "Mon, 01 Jan 2300 00:00:00 GMT", "Sun, 31 Dec 2299 23:59:59 GMT", 200},
      {"2300, asked since then", {k2300, 0}, "Mon, 01 Jan 2300 00:00:00 GMT", "Mon, 01 Jan 2300 00:00:00 GMT", 304},
      {"2300, asked since 9999", {k2300, 0}, "Mon, 01 Jan 2300 00:00:00 GMT", "Fri, 31 Dec 9999 23:59:59 GMT", 304},
      {"the last second of 9999", {k9999, 0}, "Fri, 31 Dec 9999 23:59:59 GMT", "Fri, 31 Dec 9999 23:59:58 GMT", 200},
      {"past 9999 has no HTTP date", {k9999 + 1, 0}, "", "Fri, 31 Dec 9999 23:59:59 GMT", 200},
      {"before 1970 counts as unknown", {-86400, 0}, "", "Thu, 01 Jan 1970 00:00:00 GMT", 200},
  };
  // tmpfs holds any 64-bit time; ext4 stops in 2446.
  velmora::testing::SmallDisk disk(1 << 20);
  // Without the mounted disk the far dates might not be stored, so the test is skipped instead of
  // failing.
  if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
  const std::string path = disk / "doc.pdf";
  { std::ofstream(path) << kPdf; }
  for (const Case& c : cases) {
    const timespec times[2] = {c.mtime, c.mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << c.name;
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Makes sure the time was stored as given. A file system that clamps it would let the row test
    // a different date than its name says.
    ASSERT_EQ(st.st_mtim.tv_sec, c.mtime.tv_sec) << c.name << ": the file system did not keep the time";
    // Opened only after the time was changed, so that the new time is the one read.
    auto file = OpenBeneath(disk.str(), "doc.pdf");
    ASSERT_TRUE(file.has_value()) << c.name;
    Request req = makeRequest("GET", {{"If-Modified-Since", c.ifModifiedSince}});
    Response resp;
    ServeOpenedFile(req, resp, "doc.pdf", *file);
    EXPECT_EQ(resp.status, c.status) << c.name;
    EXPECT_EQ(resp.headers.Get("Last-Modified"), c.lastModified) << c.name;
  }
}

// Both ends of a range are included, so 9-12 is an offset of 9 and a length of 12 - 9 + 1 = 4.
TEST_F(DiskFiles, BodyIsASliceOfTheOpenFile) {
  Response resp = serveDoc("GET", {{"Range", "bytes=9-12"}});
  ASSERT_EQ(resp.status, 206);
  const FileSlice& slice = std::get<FileSlice>(resp.body);
  EXPECT_EQ(slice.offset, 9u);
  EXPECT_EQ(slice.length, 4u);
  EXPECT_EQ(resp.BodySize(), 4u);
  EXPECT_EQ(bodyText(resp), "fake");

  // The descriptor stays usable after the OpenedFile is gone and is closed with the last slice.
  int fd = *slice.fd;
  // F_GETFD succeeds only on an open descriptor, so it tells whether the number is still in use
  // without touching the file.
  EXPECT_GE(::fcntl(fd, F_GETFD), 0);
  // Replacing the body destroys the slice that the reference above points to. From here on only
  // the copied descriptor number may be used.
  resp.body = std::string();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "descriptor still open";
}

// Without any bytes no range can be satisfied, not even a suffix, so both ranges give 416 with a
// total of 0. The same opened file is served three times, which shows that serving does not use it
// up.
TEST_F(DiskFiles, EmptyFile) {
  auto file = OpenBeneath(root, "empty.txt");
  ASSERT_TRUE(file.has_value());
  const std::vector<std::pair<std::string, int>> cases = {{"", 200}, {"bytes=0-", 416}, {"bytes=-1", 416}};
  for (const auto& [range, status] : cases) {
    // The first row sends no Range header at all, not an empty one.
    Request req = makeRequest("GET", range.empty() ? HeaderList{} : HeaderList{{"Range", range}});
    Response resp;
    ServeOpenedFile(req, resp, "empty.txt", *file);
    EXPECT_EQ(resp.status, status) << range;
    EXPECT_EQ(resp.headers.Get("Content-Range"), status == 416 ? "bytes */0" : "") << range;
    if (status == 200) {
      EXPECT_EQ(bodyText(resp), "");
    }
  }
}

// Names are resolved relative to the root: a leading slash is ignored, and ".." or a symbolic link
// is fine as long as the path stays inside. The empty name and "/" both mean the root directory
// itself.
TEST_F(DiskFiles, OpenBeneathOpensFilesInsideTheRoot) {
  ASSERT_EQ(::symlink("sub/b.txt", (root + "/inner-link").c_str()), 0);
  struct Case {
    std::string name;
    bool directory;
    std::uint64_t size;
  };
  // The size of 0 given for directories is a filler and is not compared.
  const std::vector<Case> cases = {
      {"doc.pdf", false, 20},  {"/doc.pdf", false, 20},      {"sub/b.txt", false, 7}, {"sub/../doc.pdf", false, 20},
      {"./sub/b.txt", false, 7}, {"inner-link", false, 7}, {"sub", true, 0},         {"", true, 0},
      {"/", true, 0},
  };
  for (const auto& c : cases) {
    auto f = OpenBeneath(root, c.name);
    ASSERT_TRUE(f.has_value()) << c.name << ": " << f.error().what();
    EXPECT_EQ(f->directory, c.directory) << c.name;
    if (!c.directory) {
      EXPECT_EQ(f->whole.length, c.size) << c.name;
      EXPECT_EQ(f->whole.offset, 0u) << c.name;
    }
  }
  auto doc = OpenBeneath(root, "doc.pdf");
  ASSERT_TRUE(doc.has_value());
  // The file was stamped 700 ms later than this, so equality shows that the opened file reports
  // whole seconds.
  EXPECT_EQ(doc->modified, modified);
}

// Covers the ways out of the root: "..", absolute links, and relative links that climb. A name
// with a leading slash is no way out but is looked up beneath the root, so "/etc/passwd" fails
// because no etc directory exists there.
TEST_F(DiskFiles, OpenBeneathRefusesNamesOutsideTheRoot) {
  ASSERT_EQ(::symlink("/etc/passwd", (root + "/passwd").c_str()), 0);
  ASSERT_EQ(::symlink("../secret", (root + "/sibling").c_str()), 0);
  // Points to a file that does exist, so the refusal must come from where the link leads.
  ASSERT_EQ(::symlink((tmp / "secret/s.txt").c_str(), (root + "/absolute").c_str()), 0);
  ASSERT_EQ(::symlink("/", (root + "/slash").c_str()), 0);
  // The last name contains a NUL after "doc.pdf", and its length of 13 keeps the part behind it.
  // Handed on as a C string it would be cut to "doc.pdf" and open that file, so it has to be
  // refused before that.
  for (std::string name : std::vector<std::string>{"../secret/s.txt", "sub/../../secret/s.txt", "..", "passwd", "sibling/s.txt", "sibling",
                           "absolute", "slash/etc/passwd", "/etc/passwd", "//etc/passwd", "nope",
                           std::string("doc.pdf\0/../x", 13)}) {
    auto f = OpenBeneath(root, name);
    EXPECT_FALSE(f.has_value()) << name;
    if (!f) {
      EXPECT_TRUE(f.error().what().starts_with("open ")) << f.error().what();
    }
  }
  // The message repeats the name that was asked for. If the root itself is missing, it names the
  // root's path instead, as the next check shows.
  EXPECT_EQ(OpenBeneath(root, "nope").error().what(), "open nope: no such file or directory");
  EXPECT_EQ(OpenBeneath(tmp / "missing-root", "a").error().what(),
            "open " + (tmp / "missing-root") + ": no such file or directory");
}

// Opening a named pipe for reading normally waits until a writer appears, which would hang a
// server thread, so the pipe must be refused at once.
TEST_F(DiskFiles, OpenBeneathRefusesSpecialFilesWithoutBlocking) {
  const std::string fifo = root + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Runs on another thread so that a blocking open becomes a timeout instead of a hang. The
  // future's destructor waits for the task, so the timeout branch cannot simply return; it has to
  // release the open first.
  auto pending = std::async(std::launch::async, [&] { return OpenBeneath(root, "pipe"); });
  if (pending.wait_for(10s) != std::future_status::ready) {
    // Opening a pipe without a writer blocks; release it so that the test can end.
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ADD_FAILURE() << "opening a named pipe blocked";
    // Waits for the released open to finish while the write end is still held.
    auto result = pending.get();
    // With O_NONBLOCK a write-only open fails if nobody has the pipe open for reading, so there
    // may be no descriptor to close.
    if (w >= 0) ::close(w);
    return;
  }
  auto result = pending.get();
  ASSERT_FALSE(result.has_value());
  // The mode 0644 lets the owner read the pipe, so this error comes from the refusal of special
  // files and not from the file's permissions.
  EXPECT_EQ(result.error().what(), "open pipe: permission denied");
}

}  // namespace
}  // namespace velmora::http
