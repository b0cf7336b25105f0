// The page a window shows in place of a site whose certificate was refused:
// French, naming the host and what the check found, with no script and
// nothing loaded from elsewhere.
#pragma once

#include <string>
#include <string_view>

namespace velmora::platform {

// `host` and `problem` are shown as text, whatever they hold.
[[nodiscard]] std::string tls_failure_page(std::string_view host, std::string_view problem);

}  // namespace velmora::platform
