#include "auth/login.h"
#include "velmora/config.h"

namespace velmora::auth {

std::chrono::seconds login_interval(const Json& answer) {
  auto value = answer.is_object() && answer.contains("intervalle") ? json_u64(answer["intervalle"]) : std::nullopt;
  if (!value) return std::chrono::seconds(2);
  return std::chrono::seconds(std::clamp<std::uint64_t>(*value, 1, 10));
}

std::chrono::seconds login_validity(const Json& answer) {
  auto value = answer.is_object() && answer.contains("expire_dans") ? json_u64(answer["expire_dans"]) : std::nullopt;
  if (!value) return std::chrono::seconds(600);
  // Far beyond any login, and safe from overflow in the clock's arithmetic.
  constexpr std::uint64_t cap = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(*value, cap)));
}

Result<Url> check_login_url(std::string_view hub_url, const Json& url_value) {
  const std::string text = url_value.is_string() ? url_value.get<std::string>() : std::string();
  auto url = Url::parse(text);
  if (!url) return fail("adresse de connexion invalide");
  // A plain prefix test would let "https://hub.x.evil.example" or
  // "https://hub.x@evil.example" through: the address must end right after
  // the hub's authority or go on with a path, query or fragment.
  const bool prefix = std::string_view(text).starts_with(hub_url);
  const std::string_view rest = prefix ? std::string_view(text).substr(hub_url.size()) : std::string_view();
  const bool boundary = rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
  if (!prefix || !boundary || !url->username().empty() || !url->password().empty())
    return fail("adresse de connexion inattendue");
  return url;
}

bool token_is_header_safe(std::string_view token) {
  for (unsigned char c : token)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

bool has_token_prefix(std::string_view token) { return token.starts_with(config::token_prefix); }

}  // namespace velmora::auth
