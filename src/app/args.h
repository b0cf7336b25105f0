// The command line: "--cache" (start hidden) and "--appli <id>" (open that
// installed application). Each option is compared with a whole argument,
// exactly and case-sensitively.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::app {

// True when any argument, the program path included, is "--cache".
bool has_cache_flag(const std::vector<std::string>& args);

// The id after the first "--appli", reduced by slug_chars; none when there is
// no "--appli" or it is the last argument.
std::optional<std::string> appli_argument(const std::vector<std::string>& args);

}  // namespace velmora::app
