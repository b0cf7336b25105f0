// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Removes Unicode White_Space (the 25 code points) at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);

// True when `text` starts with `prefix` (byte-exact).
inline bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

// One of the 25 code points of Unicode's White_Space property.
bool is_unicode_white_space(char32_t c);

// The value of a hexadecimal digit (either case), -1 for any other byte.
int hex_digit_value(char c);

// Decodes every "%XX" escape into its byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace velmora
