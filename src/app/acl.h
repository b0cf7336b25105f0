// Which window, showing which content, may call what. The program's own
// commands are answered only for the program's own content; the few facility
// commands ("dialog:open", "notification:…") need a grant of the table.
#pragma once

#include "util/result.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::app {

struct Grant {
  std::vector<std::string> windows;           // "main", or a prefix pattern such as "app-*"
  std::optional<std::string> remote_pattern;  // none: local content only
};

using GrantTable = std::map<std::string, std::vector<Grant>, std::less<>>;

// The main window's folder dialog, and the application windows' three
// notification commands (local content and https pages of the platform's
// domain and its subdomains).
const GrantTable& builtin_grants();

// A facility command is named "<facility>:<command>"; everything else is one
// of the program's own names.
bool is_facility_command(std::string_view command);

// True for addresses of the program's own origin.
bool is_local_content(std::string_view page_url);

// Allowed, or refused with "Command {} not allowed by ACL".
Status check_call(const GrantTable& grants, std::string_view command, std::string_view window_label,
                  std::string_view webview_label, std::string_view page_url);

// The subset of URL patterns used by the table: "https://host/*" and
// "https://*.host/*" (any path; default port only).
bool url_pattern_matches(std::string_view pattern, std::string_view url);

}  // namespace velmora::app
