/*
 * Serves a fake Ollama through LocalServiceFake. handle() lets a reply found by record_and_find
 * win, then answers the version, tags, delete and pull routes from models_ and pull_chunks_ under
 * mutex_, and echoes everything else. Pull bodies are sent as listed chunks, either scripted per
 * model or taken from default_pull_chunks(). A pull whose body contains the success status adds
 * the model to models_.
 */
#include "fakes/fake_ollama.h"

#include <algorithm>

namespace velmora::fakes {

using devhub::Reply;
using devhub::Request;

Result<std::unique_ptr<FakeOllama>> FakeOllama::start(std::uint16_t port) {
  // Built with new because the constructor is private. The handler captures the raw pointer.
  std::unique_ptr<FakeOllama> fake(new FakeOllama());
  auto served = fake->serve(port, devhub::Handlers{.http = [f = fake.get()](const Request& r) { return f->handle(r); }});
  if (!served) return fail(served.error());
  return fake;
}

FakeOllama::~FakeOllama() { server_.reset(); }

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
  // A script stays until replaced: handle() looks it up without removing it, so every later pull
  // of that model gets the same body.
  pull_chunks_[model] = std::move(chunks);
}

void FakeOllama::fail_pull(const std::string& model, const std::string& error) {
  // This gives two chunks: the first holds the manifest line and a 100-of-1000 progress line, the
  // second the error line. With no success status, the model is never added.
  set_pull_chunks(model, {R"({"status":"pulling manifest"})"
                          "\n"
                          R"({"status":"downloading","total":1000,"completed":100})"
                          "\n",
                          dump_compact(Json{{"error", error}}) + "\n"});
}

std::vector<std::string> FakeOllama::default_pull_chunks([[maybe_unused]] const std::string& model) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  // This gives four chunks. The first ends inside the key "completed" of the second line, and the
  // second chunk finishes it, so a reader must join chunks before splitting lines.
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
  if (auto scripted = record_and_find(request)) return *scripted;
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
  // model is set only when the body parses to an object with a "model" string. Otherwise the
  // delete and pull routes answer 400.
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
    // The marker is searched in the joined chunks, so it is found even when split across chunks.
    // The model is added when the reply is built, before any chunk is sent, and never twice.
    bool success = whole.find(R"("status":"success")") != std::string::npos;
    if (success && std::find(models_.begin(), models_.end(), *model) == models_.end()) models_.push_back(*model);
    return reply;
  }
  return echo_reply(request);
}

}  // namespace velmora::fakes
