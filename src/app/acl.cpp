#include "app/acl.h"

#include "app/config.h"
#include "util/text.h"
#include "velmora/config.h"

#include <fmt/format.h>

namespace velmora::app {

namespace {

struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<ParsedUrl> parse_origin(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  ParsedUrl out;
  out.scheme = ascii_lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = ascii_lower(authority.substr(0, close + 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() == ':') out.port = std::string(authority.substr(1));
  } else {
    auto p = authority.find(':');
    out.host = ascii_lower(authority.substr(0, p));
    if (p != std::string_view::npos) out.port = std::string(authority.substr(p + 1));
  }
  if (out.host.empty()) return std::nullopt;
  return out;
}

bool window_matches(const std::string& pattern, std::string_view label) {
  if (pattern.ends_with('*')) return label.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
  return pattern == label;
}

GrantTable make_grants() {
  GrantTable table;
  table["dialog:open"] = {Grant{{"main"}, std::nullopt}};
  const std::string domain = config::platform_domain;
  for (const char* cmd :
       {"notification:is_permission_granted", "notification:notify", "notification:request_permission"}) {
    table[cmd] = {Grant{{"app-*"}, std::nullopt}, Grant{{"app-*"}, "https://*." + domain + "/*"},
                  Grant{{"app-*"}, "https://" + domain + "/*"}};
  }
  return table;
}

}  // namespace

const GrantTable& builtin_grants() {
  static const GrantTable table = make_grants();
  return table;
}

bool is_facility_command(std::string_view command) { return command.find(':') != std::string_view::npos; }

bool is_local_content(std::string_view page_url) {
  auto origin = parse_origin(page_url);
  return origin && origin->scheme == "velmora" && origin->host == "localhost" && origin->port.empty();
}

bool url_pattern_matches(std::string_view pattern, std::string_view url) {
  auto want = parse_origin(pattern);
  auto got = parse_origin(url);
  if (!want || !got) return false;
  if (want->scheme != got->scheme) return false;
  if (!(got->port.empty() || (got->scheme == "https" && got->port == "443"))) return false;
  if (want->host.starts_with("*.")) {
    std::string_view suffix = std::string_view(want->host).substr(1);  // ".domain"
    return got->host.size() > suffix.size() && got->host.ends_with(suffix);
  }
  return got->host == want->host;
}

Status check_call(const GrantTable& grants, std::string_view command, std::string_view window_label,
                  std::string_view /*webview_label*/, std::string_view page_url) {
  const bool local = is_local_content(page_url);
  auto refused = [&] { return fail(fmt::format("Command {} not allowed by ACL", command)); };
  if (!is_facility_command(command)) {
    if (local) return {};
    return refused();  // the program's own commands have no grant for remote content
  }
  auto it = grants.find(command);
  if (it == grants.end()) return refused();
  for (const auto& grant : it->second) {
    bool window_ok = false;
    for (const auto& w : grant.windows) window_ok = window_ok || window_matches(w, window_label);
    if (!window_ok) continue;
    if (!grant.remote_pattern ? local : (!local && url_pattern_matches(*grant.remote_pattern, page_url))) return {};
  }
  return refused();
}

}  // namespace velmora::app
