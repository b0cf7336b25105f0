// Text placed in an HTML document.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// `text` as HTML character data or a quoted attribute value: "&", "<", ">",
// '"' and "'" become references.
std::string html_escape(std::string_view text);

}  // namespace velmora
