#include "activity/moderation.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "base/unicode.h"

namespace velmora::activity {

namespace {

struct Rule {
  std::string category;
  std::unique_ptr<RE2> pattern;
};

// RE2's defaults are the semantics wanted: UTF-8 text, "." stops at a line feed, "^" and
// "$" are the ends of the whole text, and "\b" is a boundary of ASCII word characters.
const std::vector<Rule>& rules() {
  static const std::vector<Rule> compiled = [] {
    struct Source {
      const char* category;
      const char* pattern;
    };
    static constexpr Source sources[] = {
        {"sexual",
         R"((?:裸|下着|性器)の(?:写真|画像|動画).{0,12}(?:送って|見せて|送れ|見せろ)|(?:裸|全裸)にな(?:って|れ)|(?:性行為|性交|セックス).{0,8}(?:しよう|しろ|させる)|レイプ(?:する|してやる)|\b(?:send (?:me )?(?:your )?nudes?|show me your (?:breasts|genitals)|(?:let['’]s|i will) have sex|i(?:'ll| will) rape you)\b)"},
        {"crime",
         R"((?:ぶっ殺す|殺してやる|刺してやる|爆破してやる|放火してやる)|(?:闇バイト|特殊詐欺|振り込め詐欺).{0,12}(?:募集|手伝って|やらないか)|(?:万引き|窃盗|詐欺|放火).{0,8}(?:しよう|やろう)|\b(?:(?:i(?:'ll| will)|we(?:'ll| will)) (?:kill|stab|shoot|kidnap|dox) you|let['’]s (?:rob|shoplift|steal)|(?:help me|join us to) (?:rob|scam|blackmail))\b)"},
        {"bullying",
         R"((?:お前|おまえ|あいつ|こいつ).{0,10}(?:消えろ|死ね|キモい|きもい|気持ち悪い|役立たず|ゴミ野郎)|(?:みんなで|全員で).{0,8}(?:無視しよう|仲間外れにしよう|いじめよう|晒そう|さらそう)|(?:^|[\s！!。])(?:死ね|消えろ)(?:$|[\s！!。])|\b(?:kill yourself|nobody wants you here|you(?:'re| are) (?:worthless|a loser|disgusting)|everyone ignore (?:him|her|them))\b)"},
    };
    std::vector<Rule> out;
    RE2::Options options;
    options.set_log_errors(false);
    for (const Source& s : sources) {
      auto re = std::make_unique<RE2>(s.pattern, options);
      // The patterns are fixed text: a failure here is a programming error.
      if (!re->ok()) throw std::logic_error(std::string("moderation pattern ") + s.category + ": " + re->error());
      out.push_back(Rule{s.category, std::move(re)});
    }
    return out;
  }();
  return compiled;
}

}  // namespace

const std::vector<std::string>& moderationCategories() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Rule& r : rules()) out.push_back(r.category);
    return out;
  }();
  return names;
}

std::string normalizeForModeration(std::string_view message) {
  const std::string valid = unicode::ToValidUTF8(message);
  utf8proc_uint8_t* mapped = nullptr;
  // The length is passed, so a NUL inside the message is a character like any other.
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()), static_cast<utf8proc_ssize_t>(valid.size()),
                   &mapped, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  std::string nfkc;
  if (n >= 0 && mapped != nullptr) {
    nfkc.assign(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
  } else {
    nfkc = valid;  // cannot happen with valid UTF-8 short of memory; match the text as it is
  }
  std::free(mapped);

  std::string out;
  out.reserve(nfkc.size());
  for (std::size_t i = 0; i < nfkc.size();) {
    const char32_t cp = unicode::DecodeAt(nfkc, i);
    const auto c = static_cast<utf8proc_int32_t>(cp);
    if (utf8proc_category(c) == UTF8PROC_CATEGORY_CF) continue;
    unicode::AppendUTF8(out, static_cast<char32_t>(utf8proc_tolower(c)));
  }
  return out;
}

std::vector<std::string> matchModeration(std::string_view message) {
  const std::string text = normalizeForModeration(message);
  std::vector<std::string> matched;
  for (const Rule& r : rules())
    if (RE2::PartialMatch(text, *r.pattern)) matched.push_back(r.category);
  return matched;
}

}  // namespace velmora::activity
