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

}  // namespace velmora
