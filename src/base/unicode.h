#pragma once
// Text helpers shared by every part that limits or cleans user text. Limits count Unicode
// code points; invalid UTF-8 bytes count as one code point each (as U+FFFD would).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; advances i by its length (1 for an invalid byte, which
// yields kReplacement).
char32_t DecodeAt(std::string_view s, std::size_t& i);
void AppendUTF8(std::string& out, char32_t cp);

bool IsValidUTF8(std::string_view s);
// Replaces every invalid byte sequence with U+FFFD.
std::string ToValidUTF8(std::string_view s);

std::size_t CodePointCount(std::string_view s);

// White space as Unicode defines it (ASCII blanks, NEL, NBSP, the U+2000 block, U+3000...).
bool IsSpace(char32_t cp);
std::string_view TrimSpace(std::string_view s);
bool IsBlank(std::string_view s);

// Characters that change how the text around them is laid out without showing anything:
// bidirectional embeddings, overrides, isolates and marks, line and paragraph separators,
// the byte order mark, deprecated format controls and interlinear annotation marks. In a
// name they could reverse or hide the text shown beside it. Joiners and variation
// selectors are not among them: emoji need them.
bool IsLayoutControl(char32_t cp);

enum class Controls { cc, ccAndLayout };
// Removes control characters (general category Cc, and with ccAndLayout the layout
// controls too); invalid bytes become U+FFFD.
std::string RemoveControl(std::string_view s, Controls which = Controls::cc);

// Double-quoted form with escapes, for error messages that quote a value: printable
// characters stay, others become \n, \t, \xNN, \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);

}  // namespace velmora::unicode
