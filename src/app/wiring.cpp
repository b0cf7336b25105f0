#include "app/wiring.h"

#include "auth/login.h"
#include "hub/api.h"
#include "hub/session.h"

namespace velmora::app {

// Each subsystem fills its members here as it lands; until then its commands
// answer not_available() and its task is not started.
Services make_services() {
  Services services;

  // Platform link: the token lives in the Secret Service. The links are read
  // when the supervisor starts, so the storage and tunnel hand-offs may be
  // filled in below before that.
  auto auth = std::make_shared<auth::Auth>(auth::secret_service_store());
  auto hub_links = std::make_shared<hub::HubLinks>();
  hub_links->auth = auth;
  hub_links->tunnel = std::make_shared<hub::TunnelLink>();
  services.hub_supervisor = [hub_links](CoreRef core) { return hub::hub_supervisor(std::move(core), *hub_links); };
  services.device_login = [auth](CoreRef core) { return auth::device_login(std::move(core), auth); };
  services.logout = [auth](CoreRef core) { return auth::logout(std::move(core), auth); };
  services.hub_request = [](CoreRef core, std::string method, std::string path,
                            std::optional<Json> body) -> Task<Result<Json>> {
    co_return co_await hub::hub_request(*core, std::move(method), std::move(path), std::move(body));
  };
  services.refresh_unread_count = [](CoreRef core) { return hub::refresh_unread_count(std::move(core)); };

  return services;
}

}  // namespace velmora::app
