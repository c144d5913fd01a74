/*
 * Checks the message types without a network: header fields, query and cookie lookup on a request,
 * and the body and error helpers of a response. The query and cookie tests are table driven, with
 * a fresh Request per row. The header and error tests change one object step by step, so their
 * expectations depend on that order.
 */
#include "http/message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::http {
namespace {

TEST(Headers, NamesIgnoreCaseAndKeepOrder) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("content-type", "text/plain");
  h.Add("SET-COOKIE", "b=2");
  EXPECT_EQ(h.Get("set-cookie"), "a=1");
  EXPECT_EQ(h.Get("Content-Type"), "text/plain");
  EXPECT_TRUE(h.Has("CONTENT-TYPE"));
  EXPECT_FALSE(h.Has("Content-Length"));
  EXPECT_EQ(h.Get("Content-Length"), "");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));

  h.Set("set-cookie", "c=3");  // replaces both
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string_view>{"c=3"}));
  h.Del("Content-type");
  EXPECT_FALSE(h.Has("content-type"));
  // One field left means Set removed both old cookies. The name is spelled as in the Set call, not
  // as first added.
  ASSERT_EQ(h.Fields().size(), 1u);
  EXPECT_EQ(h.Fields()[0].first, "set-cookie");

  EXPECT_TRUE(EqualFold("X-Frame-Options", "x-frame-options"));
  EXPECT_FALSE(EqualFold("X-Frame-Option", "X-Frame-Options"));
  EXPECT_FALSE(EqualFold("a-b", "a_b"));
  EXPECT_FALSE(EqualFold("\xc3\x84", "\xc3\xa4"));  // only ASCII letters fold
}

struct QueryCase {
  std::string rawQuery;
  std::string key;
  std::string want;
};

TEST(RequestQuery, FirstValueOfTheParameter) {
  // Pairs are split before they are decoded, so a%2Bb%26c%3Dd stays one value, a+b&c=d. The first
  // = separates, hence 1=2. A broken escape in a value gives an empty result; one in a key, as in
  // %zz=1&map=ok, does not hide the later pair.
  const std::vector<QueryCase> cases = {
      {"map=01-round", "map", "01-round"},
      {"map=a&map=b", "map", "a"},
      {"x=1&map=b", "map", "b"},
      {"mapx=1&xmap=2&map=3", "map", "3"},
      {"", "map", ""},
      {"other=1", "map", ""},
      {"map", "map", ""},
      {"map=", "map", ""},
      {"map=&map=b", "map", ""},
      {"&&map=c&", "map", "c"},
      {"map=a+b%20c", "map", "a b c"},
      {"map=%E4%BC%9A", "map", "会"},
      {"map=a%2Bb%26c%3Dd", "map", "a+b&c=d"},
      {"map=1=2", "map", "1=2"},
      {"m%61p=encoded-key", "map", "encoded-key"},
      {"preview=login", "preview", "login"},
      {"map=%zz", "map", ""},
      {"map=%4", "map", ""},
      {"%zz=1&map=ok", "map", "ok"},
      {"a+b=space", "a b", "space"},
  };
  for (const auto& c : cases) {
    Request req;
    req.rawQuery = c.rawQuery;
    EXPECT_EQ(req.Query(c.key), c.want) << c.rawQuery << " [" << c.key << "]";
  }
}

struct CookieCase {
  std::vector<std::string> headers;
  std::string name;
  // nullopt means no such cookie, an empty string a cookie with an empty value: vr_id= gives the
  // second, a bare vr_id the first.
  std::optional<std::string> want;
};

TEST(RequestCookie, Table) {
  // Quotes are removed only as a pair, so a lone one stays in the value. Unlike header names,
  // cookie names match by exact case.
  const std::vector<CookieCase> cases = {
      {{"vr_id=ABC"}, "vr_id", "ABC"},
      {{"a=1; vr_id=XYZ; b=2"}, "vr_id", "XYZ"},
      {{"a=1;vr_id=XYZ"}, "vr_id", "XYZ"},
      {{"  a=1 ;\tvr_id=XYZ\t ;  "}, "vr_id", "XYZ"},
      {{"vr_id=\"quoted value\""}, "vr_id", "quoted value"},
      {{"vr_id=\"\""}, "vr_id", ""},
      {{"vr_id="}, "vr_id", ""},
      {{"vr_id=\""}, "vr_id", "\""},
      {{"vr_id=a=b"}, "vr_id", "a=b"},
      {{"xvr_id=1; vr_idx=2"}, "vr_id", std::nullopt},
      {{"vr_id"}, "vr_id", std::nullopt},
      {{"VR_ID=1"}, "vr_id", std::nullopt},
      {{"vr_id=first; vr_id=second"}, "vr_id", "first"},
      {{"a=1", "vr_id=second-header"}, "vr_id", "second-header"},
      {{"vr_id=one", "vr_id=two"}, "vr_id", "one"},
      {{}, "vr_id", std::nullopt},
      {{""}, "vr_id", std::nullopt},
  };
  for (const auto& c : cases) {
    Request req;
    // The alternating spelling makes a second header arrive as cookie after Cookie, and the lookup
    // must search both in order.
    for (std::size_t i = 0; i < c.headers.size(); ++i) req.headers.Add(i % 2 ? "cookie" : "Cookie", c.headers[i]);
    EXPECT_EQ(req.Cookie(c.name), c.want) << (c.headers.empty() ? "" : c.headers[0]);
  }
}

TEST(RequestPathValue, EmptyWhenAbsent) {
  Request req;
  req.pathValues["name"] = "a.png";
  EXPECT_EQ(req.PathValue("name"), "a.png");
  EXPECT_EQ(req.PathValue("other"), "");
}

TEST(WriteError, PlainTextWithLineFeed) {
  Response resp;
  resp.headers.Set("Content-Type", "image/png");
  resp.headers.Set("Content-Length", "1234");
  resp.headers.Set("Cache-Control", "private, no-store");
  resp.headers.Set("X-Content-Type-Options", "other");
  resp.body = std::string_view("previous body");
  WriteError(resp, 403, "forbidden");
  EXPECT_EQ(resp.status, 403);
  // std::get throws if the body still holds the string_view set above, so this also shows that an
  // owned string replaced it.
  EXPECT_EQ(std::get<std::string>(resp.body), "forbidden\n");
  EXPECT_EQ(resp.BodySize(), 10u);
  EXPECT_EQ(resp.headers.Values("Content-Type"), std::vector<std::string_view>{"text/plain; charset=utf-8"});
  EXPECT_EQ(resp.headers.Values("X-Content-Type-Options"), std::vector<std::string_view>{"nosniff"});
  EXPECT_FALSE(resp.headers.Has("Content-Length"));
  // Headers set before the error (the cache rules of a handler) stay.
  EXPECT_EQ(resp.headers.Get("Cache-Control"), "private, no-store");

  Response japanese;
  WriteError(japanese, 400, "名前を入力してください");
  EXPECT_EQ(std::get<std::string>(japanese.body), "名前を入力してください\n");
}

TEST(Response, BodySizeOfEveryBodyKind) {
  Response resp;
  EXPECT_EQ(resp.BodySize(), 0u);
  resp.body = std::string("abc");
  EXPECT_EQ(resp.BodySize(), 3u);
  resp.body = std::string_view("abcdef");
  EXPECT_EQ(resp.BodySize(), 6u);
  // The size is the slice's last member, 42, not the 100 before it, and the null first member is
  // not needed for it.
  resp.body = FileSlice{nullptr, 100, 42};
  EXPECT_EQ(resp.BodySize(), 42u);
}

}  // namespace
}  // namespace velmora::http
