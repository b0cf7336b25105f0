#include "app/acl.h"

#include "platform/desktop.h"
#include "util/url.h"
#include "velmora/config.h"

#include <fmt/format.h>

namespace velmora::app {

namespace {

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
    table[cmd] = {Grant{{"app-*"}, std::nullopt}, Grant{{"app-*"}, RemotePattern{domain, true}},
                  Grant{{"app-*"}, RemotePattern{domain, false}}};
  }
  return table;
}

}  // namespace

const GrantTable& builtin_grants() {
  static const GrantTable table = make_grants();
  return table;
}

bool is_facility_command(std::string_view command) { return command.find(':') != std::string_view::npos; }

bool is_local_content(const Caller& caller) { return caller.local_page && platform::is_local_address(caller.page_url); }

bool url_pattern_matches(const RemotePattern& pattern, std::string_view url) {
  auto parsed = Url::parse(url);
  if (!parsed || parsed->scheme() != "https" || parsed->port()) return false;
  auto host = parsed->host();
  if (!host || parsed->host_kind() != HostKind::domain) return false;
  if (!pattern.subdomains) return *host == pattern.host;
  return host->size() > pattern.host.size() + 1 && host->ends_with(pattern.host) &&
         (*host)[host->size() - pattern.host.size() - 1] == '.';
}

Status check_call(const GrantTable& grants, std::string_view command, const Caller& caller) {
  const bool local = is_local_content(caller);
  auto refused = [&] { return fail(fmt::format("Command {} not allowed by ACL", command)); };
  if (!is_facility_command(command)) {
    if (local) return {};
    return refused();  // the program's own commands have no grant for remote content
  }
  auto it = grants.find(command);
  if (it == grants.end()) return refused();
  for (const auto& grant : it->second) {
    bool window_ok = false;
    for (const auto& w : grant.windows) window_ok = window_ok || window_matches(w, caller.window_label);
    if (!window_ok) continue;
    if (!grant.remote ? local : (!local && url_pattern_matches(*grant.remote, caller.page_url))) return {};
  }
  return refused();
}

}  // namespace velmora::app
