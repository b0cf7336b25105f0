#include "fakes/local_service.h"

namespace velmora::fakes {

Status LocalServiceFake::serve(std::uint16_t port, devhub::Handlers handlers) {
  auto server = devhub::Server::start(devhub::Server::Options{port, std::nullopt}, std::move(handlers));
  if (!server) return fail(server.error());
  server_ = std::move(*server);
  return {};
}

std::optional<devhub::Reply> LocalServiceFake::record_and_find(const devhub::Request& request) {
  recorder_.change([&](devhub::Journal& j) { j.requests.push_back(request); });
  return script_.find(request);
}

devhub::Reply echo_reply(const devhub::Request& request) {
  Json headers = Json::object();
  for (const auto& [name, value] : request.headers) headers[name] = value;
  return devhub::Reply::json(
      200, Json{{"method", request.method}, {"path", request.target}, {"headers", headers}, {"body", request.body}});
}

}  // namespace velmora::fakes
