// The hub's own web pages: the login page whose « Autoriser » confirms a device code,
// the administration page of the development world, the demo applications and
// their icons. Every text that comes from outside is escaped here.
#pragma once

#include "util/html.h"
#include "util/json.h"

#include <array>
#include <map>
#include <string>
#include <string_view>

namespace velmora::devhub {

using velmora::html_escape;
// "a=1&b=x+y" (application/x-www-form-urlencoded) into its fields.
std::map<std::string, std::string> parse_form(std::string_view body);

std::string home_page();
// The page of a waiting code, as signed in to the account `utilisateur`.
std::string login_page(const std::string& code, const std::string& machine, const std::string& utilisateur);
std::string login_done_page(const std::string& machine);
std::string login_unknown_page();
// `view` is what devhub.cpp gathers under its lock (see admin_view there).
std::string admin_page(const Json& view);
// The web applications of the sample catalogue, each served at the root of
// an origin of its own with its icon at "/icone.svg".
inline constexpr std::array<std::string_view, 2> demo_apps{"notes", "tableau"};
// The name a demo application goes by ("Notes" for "notes"), as the catalogue gives it.
std::string_view demo_app_title(std::string_view name);
std::string demo_app_page(std::string_view name);

// The SVG icon of a sample application; empty for an unknown name.
std::string sample_icon_svg(std::string_view name);
std::string sample_icon_data_url(std::string_view name);

}  // namespace velmora::devhub
