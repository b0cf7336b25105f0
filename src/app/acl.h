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

// https pages on `host`, or with `subdomains` on any host ending in "." and
// `host`; any path, default port only.
struct RemotePattern {
  std::string host;
  bool subdomains = false;
};

struct Grant {
  std::vector<std::string> windows;     // "main", or a prefix pattern such as "app-*"
  std::optional<RemotePattern> remote;  // none: local content only
};

using GrantTable = std::map<std::string, std::vector<Grant>, std::less<>>;

// The main window's folder dialog, and the application windows' three
// notification commands (local content and https pages of the platform's
// domain and its subdomains).
const GrantTable& builtin_grants();

// A facility command is named "<facility>:<command>"; everything else is one
// of the program's own names.
bool is_facility_command(std::string_view command);

// Who calls: the window and its view, whether that view was created to show
// the built-in page, and the address of the calling document.
struct Caller {
  std::string_view window_label;
  std::string_view webview_label;
  bool local_page = false;
  std::string_view page_url;
};

// Local content is a document of the program's origin in the view made for
// the built-in page: an address alone never makes a caller local.
bool is_local_content(const Caller& caller);

// Allowed, or refused with "Command {} not allowed by ACL".
Status check_call(const GrantTable& grants, std::string_view command, const Caller& caller);

bool url_pattern_matches(const RemotePattern& pattern, std::string_view url);

}  // namespace velmora::app
