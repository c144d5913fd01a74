#pragma once
// Request paths: percent-decoding and lexical cleaning (".", "..", repeated slashes).
#include <optional>
#include <string>
#include <string_view>

namespace velmora::http {

// Decodes %XX escapes; nullopt for a malformed escape. "+" stays "+" (paths, not forms).
std::optional<std::string> PercentDecode(std::string_view s);
// Query-component decoding: like PercentDecode, but "+" is a blank.
std::optional<std::string> QueryUnescape(std::string_view s);

// Percent-encodes a decoded path for use in a URL (a Location header): "/" and the other
// characters that may stand in a path stay, everything else (blanks, "?", "#", "%", controls,
// non-ASCII bytes) becomes %XX.
std::string EscapePath(std::string_view path);

// Lexical path cleaning in the manner of URL routers: the result begins with "/", has no
// "." or ".." elements and no repeated slashes; ".." never climbs above the root. A trailing
// slash of the input is kept (it marks a directory request).
std::string CleanPath(std::string_view path);

}  // namespace velmora::http
