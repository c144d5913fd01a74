#pragma once
// Base64 in both alphabets. Decoding is strict: only the alphabet's characters, no white
// space, and padding exactly as the chosen form says. Unused low bits of a last partial
// group are ignored, as most encoders leave them zero anyway.
#include <optional>
#include <string>
#include <string_view>

namespace velmora::base64 {

enum class Alphabet {
  standard,  // A-Z a-z 0-9 + /
  url,       // A-Z a-z 0-9 - _
};

enum class Padding {
  none,      // no "=" at all; a length of 4n+1 cannot be decoded
  required,  // whole groups of four, with one or two "=" only at the very end
};

std::string Encode(std::string_view in, Alphabet alphabet, Padding padding);
// nullopt for any character outside the alphabet, or padding or length that the form forbids.
std::optional<std::string> Decode(std::string_view in, Alphabet alphabet, Padding padding);

}  // namespace velmora::base64
