/*
 * Serves a fake ComfyUI through LocalServiceFake. Plain requests go to handle(), where a reply
 * found by record_and_find wins over the built-in routes and anything unmatched is echoed.
 * WebSocket peers stay in peers_ from open to close, guarded by mutex_, so push() and
 * close_sockets() reach exactly the sockets open at that moment. Upgrades, messages, pings, opens
 * and closes are each written to the journal through recorder_.
 */
#include "fakes/fake_comfy.h"

#include <algorithm>

namespace velmora::fakes {

using devhub::Reply;
using devhub::Request;
using devhub::WsFrame;
using devhub::WsPeer;

Result<std::unique_ptr<FakeComfy>> FakeComfy::start(std::uint16_t port) {
  // The constructor is private, so the object is built with new here rather than with
  // std::make_unique.
  std::unique_ptr<FakeComfy> fake(new FakeComfy());
  // The handlers capture this raw pointer, not the unique_ptr, and the destructor stops the server
  // before the fake's members go.
  FakeComfy* f = fake.get();
  auto served = fake->serve(
      port,
      devhub::Handlers{
          .http = [f](const Request& r) { return f->handle(r); },
          .upgrade = [f](const Request& r) -> std::optional<Reply> {
            f->recorder_.change([&](devhub::Journal& j) { j.requests.push_back(r); });
            // The request is journaled first, so refused upgrades are recorded too. Any path but
            // "/ws" gets a JSON 404 instead of a WebSocket.
            if (r.path() != "/ws") return Reply::json(404, Json{{"error", "not found"}});
            return std::nullopt;
          },
          .ws_open =
              [f](const std::shared_ptr<WsPeer>& peer) {
                {
                  std::lock_guard lock(f->mutex_);
                  f->peers_.push_back(peer);
                  // The greeting is sent while holding the lock that push() also takes, so a
                  // pushed frame never lands between a new peer's greeting frames.
                  for (const auto& frame : f->greeting_) {
                    frame.kind == WsFrame::Kind::text ? peer->send_text(frame.data) : peer->send_binary(frame.data);
                  }
                }
                f->recorder_.change([](devhub::Journal& j) { ++j.ws_opens; });
              },
          .ws_message =
              [f](const std::shared_ptr<WsPeer>& peer, const WsFrame& frame) {
                f->recorder_.change([&](devhub::Journal& j) {
                  // The upgrade target is kept with each frame, so a test can tell which "/ws"
                  // query a message arrived on.
                  j.ws_messages.push_back({peer->upgrade().target, frame});
                });
                // Each frame is echoed back with its own kind: text as text, binary as binary.
                frame.kind == WsFrame::Kind::text ? peer->send_text(frame.data) : peer->send_binary(frame.data);
              },
          .ws_ping =
              [f](const std::shared_ptr<WsPeer>&) { f->recorder_.change([](devhub::Journal& j) { ++j.ws_pings; }); },
          .ws_closed =
              [f](const std::shared_ptr<WsPeer>& peer) {
                {
                  std::lock_guard lock(f->mutex_);
                  std::erase(f->peers_, peer);
                }
                f->recorder_.change([](devhub::Journal& j) { ++j.ws_closes; });
              },
      });
  if (!served) return fail(served.error());
  return fake;
}

FakeComfy::~FakeComfy() {
  server_->stop();
  {
    // Peers hold channels of the server's io_context: drop them before it goes.
    std::lock_guard lock(mutex_);
    peers_.clear();
  }
  server_.reset();
}

void FakeComfy::set_nodes(std::vector<std::string> node_classes) {
  std::lock_guard lock(mutex_);
  nodes_ = std::move(node_classes);
}

void FakeComfy::set_greeting(std::vector<WsFrame> frames) {
  std::lock_guard lock(mutex_);
  greeting_ = std::move(frames);
}

void FakeComfy::push(const WsFrame& frame) {
  std::lock_guard lock(mutex_);
  for (const auto& peer : peers_) {
    frame.kind == WsFrame::Kind::text ? peer->send_text(frame.data) : peer->send_binary(frame.data);
  }
}

void FakeComfy::close_sockets() {
  std::lock_guard lock(mutex_);
  // close() only starts the close. A peer leaves peers_ when ws_closed runs, so open_sockets() may
  // still count it just after this returns.
  for (const auto& peer : peers_) peer->close();
}

std::size_t FakeComfy::open_sockets() const {
  std::lock_guard lock(mutex_);
  return peers_.size();
}

Reply FakeComfy::handle(const Request& request) {
  // A scripted reply found by record_and_find takes precedence over every route below.
  if (auto scripted = record_and_find(request)) return *scripted;
  const std::string path = request.path();
  std::lock_guard lock(mutex_);
  if (request.method == "GET" && path == "/system_stats") {
    if (!ready_) return Reply::json(503, Json{{"error", "starting"}});
    return Reply::json(200, Json{{"system", {{"os", "posix"}, {"comfyui_version", "0.0.0-fake"}}},
                                 {"devices", Json::array({Json{{"name", "cuda:0 fake"}, {"type", "cuda"}}})}});
  }
  if (request.method == "GET" && path == "/object_info") {
    Json info = Json::object();
    // The result has one key per node class, so the five defaults give five keys. A repeated name
    // collapses into one key, and an empty list gives {}.
    for (const auto& node : nodes_) info[node] = Json{{"name", node}, {"category", "fake"}};
    return Reply::json(200, info);
  }
  return echo_reply(request);
}

}  // namespace velmora::fakes
