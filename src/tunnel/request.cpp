#include "net/http_client.h"
#include "tunnel/tunnel.h"
#include "util/base64.h"
#include "util/text.h"

#include <algorithm>

namespace velmora::tunnel {

namespace {

struct Service {
  gpu::GpuMode mode;
  const std::atomic<bool>* ready;
  const std::atomic<bool>* offered;
  std::uint16_t port;
};

std::optional<Service> service_named(const TunnelLinks& links, std::string_view svc) {
  const gpu::GpuShared& g = *links.gpu;
  if (svc == "ollama") return Service{gpu::GpuMode::llm, &g.llm_ready, &g.text_offered, links.ollama_port};
  if (svc == "comfy") return Service{gpu::GpuMode::image, &g.image_ready, &g.image_offered, links.comfy_port};
  return std::nullopt;
}

std::string base_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

bool hop_by_hop(std::string_view lower_name) {
  return std::find(HOP_BY_HOP_HEADERS.begin(), HOP_BY_HOP_HEADERS.end(), lower_name) != HOP_BY_HOP_HEADERS.end();
}

// TAB and visible ASCII only.
bool plain_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

net::Request build_request(const std::string& base, const std::string& path, const Json& message) {
  net::Request request(json_string(message, "method").value_or("GET"), base + path);
  if (auto headers = message.find("headers"); headers != message.end() && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      if (hop_by_hop(ascii_lower(name)) || !value.is_string()) continue;
      request.headers.emplace_back(name, value.get<std::string>());
    }
  }
  auto body = base64_decode(json_string(message, "body").value_or(""));
  if (body && !body->empty()) request.body = std::move(*body);
  return request;
}

Json response_headers(const net::Headers& headers) {
  Json out = Json::object();
  for (const auto& [name, value] : headers) {
    std::string lower = ascii_lower(name);
    if (hop_by_hop(lower) || !plain_header_value(value)) continue;
    out[lower] = value;  // a repeated name keeps its last value
  }
  return out;
}

constexpr std::string_view data_head = R"({"b64":")";
constexpr std::string_view data_middle = R"(","id":)";
constexpr std::string_view data_tail = R"(,"t":"data"})";

}  // namespace

bool valid_request_path(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  return path.size() == 1 || path[1] != '/';
}

bool valid_relay_path(std::string_view path) {
  return valid_request_path(path) && std::none_of(path.begin(), path.end(), [](char c) {
           const auto b = static_cast<unsigned char>(c);
           return b <= 32 || b == 127;
         });
}

std::size_t data_message_size(std::string_view id_json, std::size_t chunk_size) {
  return data_head.size() + base64_encoded_size(chunk_size) + data_middle.size() + id_json.size() + data_tail.size();
}

std::string DataFrames::start(std::size_t body_size) {
  std::string chunk = take_message_buffer(net::frame_header_room + data_message_size(id_json_, body_size));
  if (!frame_.start(chunk)) failed_ = true;
  carry_size_ = 0;
  frame_.append(chunk, data_head);
  return chunk;
}

void DataFrames::append(std::string& chunk, std::string_view body) {
  if (carry_size_ > 0) {
    while (carry_size_ < 3 && !body.empty()) {
      carry_[carry_size_++] = body.front();
      body.remove_prefix(1);
    }
    if (carry_size_ < 3) return;
    frame_.append_base64(chunk, std::string_view(carry_.data(), 3));
    carry_size_ = 0;
  }
  const std::string_view whole = body.substr(0, body.size() / 3 * 3);
  frame_.append_base64(chunk, whole);
  for (char c : body.substr(whole.size())) carry_[carry_size_++] = c;
}

void DataFrames::finish(std::string& chunk) {
  frame_.append_base64(chunk, std::string_view(carry_.data(), carry_size_));
  carry_size_ = 0;
  frame_.append(chunk, data_middle);
  frame_.append(chunk, id_json_);
  frame_.append(chunk, data_tail);
  frame_.finish(chunk);
}

bool DataFrames::deliver(std::string& chunk) {
  if (failed_) return false;  // the request sees it in its own queue and fails
  std::lock_guard lock(mutex_);
  if (closed_) {
    give_back_message_buffer(std::move(chunk));
  } else if (!open_) {
    waiting_.push_back(std::move(chunk));
  } else {
    (void)send_(std::move(chunk));  // under the lock: frames leave in order, none after close()
  }
  return true;
}

bool DataFrames::full() const {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  // Before "res" has left (it may wait long for room) one frame waits at most.
  if (!open_) return !waiting_.empty();
  return queued_bytes_ && queued_bytes_() > hub_queue_limit;
}

Task<void> DataFrames::wait_for_room() {
  std::function<Task<void>(std::size_t)> wait;
  {
    std::lock_guard lock(mutex_);
    if (open_) wait = wait_for_room_;
  }
  if (wait) co_await wait(hub_queue_resume);
}

void DataFrames::open(const TunnelLinks& links) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  send_ = links.send;
  queued_bytes_ = links.queued_bytes;
  wait_for_room_ = links.wait_for_room;
  for (auto& frame : waiting_) (void)send_(std::move(frame));
  waiting_.clear();
  open_ = true;
}

void DataFrames::close() {
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(waiting_);
  }
  for (auto& frame : dropped) give_back_message_buffer(std::move(frame));
}

bool send_to_hub(const TunnelLinks& links, const Json& message) { return links.send(dump_compact(message)); }

// Back-pressure towards the hub: waits while the session's outgoing queue holds
// more than hub_queue_limit bytes; the session's writer wakes the wait as it
// takes messages. Without a session replies are dropped, so nothing waits.
Task<void> wait_for_hub_room(const TunnelLinks& links) { return links.wait_for_room(hub_queue_limit); }

Task<void> send_when_room(const TunnelLinks& links, Json message) {
  co_await wait_for_hub_room(links);
  (void)send_to_hub(links, message);
}

Task<std::optional<std::string>> wait_for_service(const TunnelLinks& links, std::string_view svc) {
  const auto service = service_named(links, svc);
  if (!service) co_return std::nullopt;
  if (service->ready->load()) co_return base_url(service->port);
  const gpu::GpuShared& g = *links.gpu;
  if (!service->offered->load() || !g.sharing_active.load()) co_return std::nullopt;

  links.gpu->set_wanted_mode(service->mode);
  links.wake_gpu();
  Clock& clock = *links.clock;
  const SteadyTime start = clock.now();
  for (;;) {
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start);
    if (waited > gate_limit) co_return std::nullopt;
    if (service->ready->load()) co_return base_url(service->port);
    if (!g.sharing_active.load() || !service->offered->load()) co_return std::nullopt;
    co_await clock.sleep_for(gate_poll);
  }
}

Task<Status> proxy_request(const std::string& id, const TunnelLinks& links, const Json& message) {
  const std::string svc = json_string(message, "svc").value_or("");
  auto base = co_await wait_for_service(links, svc);
  if (!base) co_return fail(not_shared_text);

  // Released on every way out, an abort at a suspension point included.
  InFlight counted(links.gpu->in_flight);
  const std::string path = json_string(message, "path").value_or("/");
  if (!valid_request_path(path)) co_return fail(bad_path_text);
  net::Request request = build_request(*base, path, message);
  auto frames = std::make_shared<DataFrames>(dump_compact(Json(id)));
  request.chunk_writer = frames;
  // However the request ends (an abort included), no frame of it follows.
  struct Closing {
    DataFrames& frames;
    ~Closing() { frames.close(); }
  } closing{*frames};

  // Held until the body is done with (declared before it, so dropped after it).
  // Waiting for it is cancellable like every other wait here.
  auto turn = co_await links.turns->acquire();
  // Method, header names and values are checked by the client before sending.
  auto sent = co_await links.http->send(std::move(request));
  if (!sent) co_return fail(sent.error());
  net::ResponseStream body = std::move(*sent);
  Json res{
      {"t", "res"}, {"id", id}, {"status", body.head().status}, {"headers", response_headers(body.head().headers)}};
  co_await send_when_room(links, std::move(res));
  frames->open(links);

  // The frames go to the session from the client's thread; this only waits
  // for the body's end, and for room in the session's queue when it is full.
  // A chunk comes here only when its frame could not be built.
  for (;;) {
    auto frame = co_await body.next_chunk();
    if (!frame) co_return fail(frame.error());
    if (!*frame) break;
    if (frames->failed()) co_return fail(no_mask_key_text);
  }
  Json end{{"t", "end"}, {"id", id}};
  co_await send_when_room(links, std::move(end));
  co_return Status{};
}

Task<void> tunnel_request_task(TunnelCall call, TunnelLinks links) {
  // Whatever the outcome, an abort included, the task's own entry goes; an
  // entry of a later request under the same id stays.
  struct Removal {
    TunnelCall& call;
    ~Removal() { call.registry->remove_request(call.id, call.generation); }
  } removal{call};
  auto outcome = co_await proxy_request(call.id, links, call.message);
  if (outcome) co_return;
  Json error{{"t", "error"}, {"id", call.id}, {"msg", outcome.error()}};
  co_await send_when_room(links, std::move(error));
}

Registry::Starters tunnel_starters(TunnelLinks links) {
  if (!links.turns) links.turns = std::make_shared<AsyncSemaphore>(max_running_requests);
  Registry::Starters starters;
  starters.start_request = [links](TunnelCall call) {
    return spawn_abortable(links.executor, "requête du tunnel", tunnel_request_task(std::move(call), links));
  };
  starters.open_relay = [links](TunnelCall call) {
    return spawn_abortable(links.executor, "relais WebSocket", tunnel_ws_relay(std::move(call), links));
  };
  // Answered from the session's dispatch, without waiting for room: the
  // session reads one message at a time and none while its queue is full, so
  // these answers are as bounded as the messages it reads.
  starters.refuse_request = [links](const std::string& id) {
    (void)send_to_hub(links, Json{{"t", "error"}, {"id", id}, {"msg", not_shared_text}});
  };
  starters.refuse_relay = [links](const std::string& id) {
    (void)send_to_hub(links, Json{{"t", "error"}, {"id", id}, {"msg", comfy_not_shared_text}});
  };
  starters.relay_ended = [links](const std::string& id) {
    (void)send_to_hub(links, Json{{"t", "ws_close"}, {"id", id}});
  };
  return starters;
}

std::shared_ptr<Registry> make_registry(TunnelLinks links) {
  return std::make_shared<Registry>(tunnel_starters(std::move(links)));
}

}  // namespace velmora::tunnel
