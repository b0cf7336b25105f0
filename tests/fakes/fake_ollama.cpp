#include "fakes/fake_ollama.h"

#include <algorithm>

namespace velmora::fakes {

using devhub::Reply;
using devhub::Request;

Reply echo_reply(const Request& request) {
  Json headers = Json::object();
  for (const auto& [name, value] : request.headers) headers[name] = value;
  return Reply::json(
      200, Json{{"method", request.method}, {"path", request.target}, {"headers", headers}, {"body", request.body}});
}

Result<std::unique_ptr<FakeOllama>> FakeOllama::start(std::uint16_t port) {
  std::unique_ptr<FakeOllama> fake(new FakeOllama());
  auto server =
      devhub::Server::start(devhub::Server::Options{port, std::nullopt},
                            devhub::Handlers{.http = [f = fake.get()](const Request& r) { return f->handle(r); }});
  if (!server) return fail(server.error());
  fake->server_ = std::move(*server);
  return fake;
}

FakeOllama::~FakeOllama() { server_.reset(); }

std::uint16_t FakeOllama::port() const { return server_->port(); }
std::string FakeOllama::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeOllama::set_ready(bool ready) {
  std::lock_guard lock(mutex_);
  ready_ = ready;
}

void FakeOllama::set_models(std::vector<std::string> names) {
  std::lock_guard lock(mutex_);
  models_ = std::move(names);
}

std::vector<std::string> FakeOllama::models() const {
  std::lock_guard lock(mutex_);
  return models_;
}

void FakeOllama::set_pull_chunks(const std::string& model, std::vector<std::string> chunks) {
  std::lock_guard lock(mutex_);
  pull_chunks_[model] = std::move(chunks);
}

void FakeOllama::fail_pull(const std::string& model, const std::string& error) {
  set_pull_chunks(model, {R"({"status":"pulling manifest"})"
                          "\n"
                          R"({"status":"downloading","total":1000,"completed":100})"
                          "\n",
                          dump_compact(Json{{"error", error}}) + "\n"});
}

std::vector<std::string> FakeOllama::default_pull_chunks([[maybe_unused]] const std::string& model) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  return {R"({"status":"pulling manifest"})"
          "\n"
          R"({"status":"downloading )" +
              digest + R"(","digest":")" + digest + R"(","total":4000,"comp)",
          R"(leted":1000})"
          "\n",
          R"({"status":"downloading )" + digest + R"(","digest":")" + digest +
              R"(","total":4000,"completed":4000})"
              "\n"
              R"({"status":"verifying sha256 digest"})"
              "\n",
          R"({"status":"success"})"
          "\n"};
}

Reply FakeOllama::handle(const Request& request) {
  recorder_.change([&](devhub::Journal& j) { j.requests.push_back(request); });
  if (auto scripted = script_.find(request)) return *scripted;
  const std::string path = request.path();
  std::lock_guard lock(mutex_);
  if (request.method == "GET" && path == "/api/version") {
    if (!ready_) return Reply::json(503, Json{{"error", "starting"}});
    return Reply::json(200, Json{{"version", "0.0.0-fake"}});
  }
  if (request.method == "GET" && path == "/api/tags") {
    Json models = Json::array();
    for (const auto& name : models_) {
      models.push_back(Json{{"name", name}, {"model", name}, {"size", 1000}, {"digest", std::string(64, 'a')}});
    }
    return Reply::json(200, Json{{"models", models}});
  }
  auto body = parse_json(request.body);
  auto model = body && body->is_object() ? json_string(*body, "model") : std::nullopt;
  if (request.method == "DELETE" && path == "/api/delete") {
    if (!model) return Reply::json(400, Json{{"error", "model is required"}});
    auto it = std::find(models_.begin(), models_.end(), *model);
    if (it == models_.end()) return Reply::json(404, Json{{"error", "model '" + *model + "' not found"}});
    models_.erase(it);
    return Reply::json(200, Json::object());
  }
  if (request.method == "POST" && path == "/api/pull") {
    if (!model) return Reply::json(400, Json{{"error", "model is required"}});
    auto scripted = pull_chunks_.find(*model);
    Reply reply;
    reply.headers.emplace_back("Content-Type", "application/x-ndjson");
    reply.chunks = scripted != pull_chunks_.end() ? scripted->second : default_pull_chunks(*model);
    std::string whole;
    for (const auto& c : reply.chunks) whole += c;
    bool success = whole.find(R"("status":"success")") != std::string::npos;
    if (success && std::find(models_.begin(), models_.end(), *model) == models_.end()) models_.push_back(*model);
    return reply;
  }
  return echo_reply(request);
}

}  // namespace velmora::fakes
