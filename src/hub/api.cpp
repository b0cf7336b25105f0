#include "hub/api.h"

#include "net/http_client.h"
#include "net/http_status.h"

namespace velmora::hub {

Task<Result<Json>> hub_request(Core& core, std::string method, std::string path, std::optional<Json> body) {
  const std::string hub = current_hub_url(core);
  auto authorization = bearer_header(core, hub);
  if (!authorization) co_return fail("non connecté");

  net::Request request;
  request.method = std::move(method);
  request.url = hub + path;
  request.headers.emplace_back("Authorization", std::move(*authorization));
  if (body) net::set_json_body(request, *body);
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(hub_request_timeout);
  request.max_body = hub_answer_cap;
  // The hub is reached over https only: a redirect off it is refused before
  // anything is sent in the clear.
  request.https_only = true;

  auto response = co_await core.http_client->send(std::move(request));
  if (!response) co_return fail(response.error());
  const unsigned status = response->head().status;
  // A body that fails to arrive (cut off, time-out, past the cap) is a failure:
  // reading it as null would hand the page an empty answer and zero the
  // unread count.
  auto text = co_await response->read_all();
  if (!text) co_return fail(text.error());
  Json value = parse_json(*text).value_or(Json(nullptr));
  if (status >= 200 && status <= 299) co_return value;
  if (auto message = json_string(value, "erreur")) co_return fail(*message);
  co_return fail("HTTP " + net::status_line_text(status));
}

std::uint32_t count_unread(const Json& answer) {
  if (!answer.is_object()) return 0;
  auto list = answer.find("notifications");
  if (list == answer.end() || !list->is_array()) return 0;
  std::uint32_t count = 0;
  for (const auto& entry : *list)
    if (json_bool(entry, "lu") == false) ++count;
  return count;
}

Task<void> refresh_unread_count(std::shared_ptr<Core> core) {
  // Named arguments: g++ 12 may destroy a temporary of a co_await expression twice.
  std::string method = "GET";
  std::string path = "/api/notifications";
  std::optional<Json> no_body;
  auto answer = co_await hub_request(*core, std::move(method), std::move(path), std::move(no_body));
  if (!answer) co_return;
  const auto count = count_unread(*answer);
  update_snapshot(*core, [count](Snapshot& s) { s.non_lues = count; });
}

}  // namespace velmora::hub
