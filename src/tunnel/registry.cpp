#include "tunnel/registry.h"

#include "util/base64.h"
#include "util/log.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace velmora::tunnel {

namespace {

std::string id_of(const Json& message) { return json_string(message, "id").value_or(""); }

}  // namespace

void Registry::on_message(std::string_view kind, const Json& message) {
  if (kind == "req")
    on_req(message);
  else if (kind == "cancel")
    on_cancel(message);
  else if (kind == "ws_open")
    on_ws_open(message);
  else if (kind == "ws_msg")
    on_ws_msg(message);
  else if (kind == "ws_close")
    on_ws_close(message);
}

bool Registry::room_for_request(std::size_t body_bytes) const {
  if (requests_.size() + replaced_.size() >= max_held_requests) return false;
  std::size_t held = body_bytes;
  for (const auto& [id, entry] : requests_) held += entry.body_bytes;
  for (const auto& [generation, entry] : replaced_) held += entry.body_bytes;
  return held <= max_held_request_bytes;
}

void Registry::on_req(const Json& message) {
  std::string id = id_of(message);
  if (!starters_.start_request) {
    log::hub()->debug("requête du tunnel {} ignorée : tunnel absent", id);
    return;
  }
  // The entry is stored before the task starts, so that a task that ends at
  // once still finds its own entry to remove. The lock is not held while the
  // task starts: it may run inline up to its end.
  const std::uint64_t generation = next_generation_++;
  const auto body = message.find("body");
  const std::size_t body_bytes =
      body != message.end() && body->is_string() ? body->get_ref<const std::string&>().size() : 0;
  bool held = false;
  {
    std::lock_guard lock(requests_mutex_);
    if (room_for_request(body_bytes)) {
      held = true;
      Running entry{json_string(message, "svc").value_or(""), AbortHandle{}, generation, body_bytes};
      auto [it, inserted] = requests_.try_emplace(id, std::move(entry));
      if (!inserted) {
        // The earlier request runs on, out of reach of "cancel", until it ends
        // or its session does.
        replaced_.emplace(it->second.generation, std::move(it->second));
        it->second = std::move(entry);
      }
    }
  }
  if (!held) {
    if (starters_.refuse_request) starters_.refuse_request(id);
    return;
  }
  auto handle = starters_.start_request(TunnelCall{shared_from_this(), id, message, generation});
  std::lock_guard lock(requests_mutex_);
  auto it = requests_.find(id);
  if (it != requests_.end() && it->second.generation == generation) {
    it->second.handle = std::move(handle);
    return;
  }
  // Gone already: the task has ended (aborting it changes nothing), or an
  // abort of every request took the entry before its handle was there.
  handle.abort();
}

void Registry::on_cancel(const Json& message) {
  std::optional<Running> running;
  {
    std::lock_guard lock(requests_mutex_);
    auto it = requests_.find(id_of(message));
    if (it == requests_.end()) return;
    running = std::move(it->second);
    requests_.erase(it);
  }
  running->handle.abort();
}

void Registry::on_ws_open(const Json& message) {
  std::string id = id_of(message);
  if (!starters_.open_relay) {
    log::hub()->debug("relais WebSocket {} ignoré : tunnel absent", id);
    return;
  }
  // Started without the lock held: the relay may run inline up to its end.
  const std::uint64_t generation = next_generation_++;
  auto handle = starters_.open_relay(TunnelCall{shared_from_this(), id, message, generation});
  std::lock_guard lock(relays_mutex_);
  std::erase_if(relay_tasks_, [](const auto& entry) { return entry.second.finished(); });
  if (!handle.finished()) relay_tasks_[generation] = std::move(handle);
}

void Registry::on_ws_msg(const Json& message) {
  std::lock_guard lock(relays_mutex_);
  auto it = relays_.find(id_of(message));
  if (it == relays_.end()) return;
  if (auto text = json_string(message, "text")) {
    (void)it->second.channel.send(RelayFrame{RelayFrame::Kind::text, std::move(*text)});
    return;
  }
  auto b64 = json_string(message, "b64");
  auto bytes = b64 ? base64_decode(*b64) : std::nullopt;
  (void)it->second.channel.send(RelayFrame{RelayFrame::Kind::binary, bytes.value_or("")});
}

void Registry::on_ws_close(const Json& message) {
  std::lock_guard lock(relays_mutex_);
  auto it = relays_.find(id_of(message));
  if (it == relays_.end()) return;
  (void)it->second.channel.send(RelayFrame{RelayFrame::Kind::close, {}});
  relays_.erase(it);
}

bool matches_service_filter(const std::optional<std::string>& filter, const std::string& svc) {
  return !filter || *filter == svc;
}

void Registry::abort_tunnel_requests(const std::optional<std::string>& filter) {
  std::vector<AbortHandle> stopped;
  std::map<std::string, Relay> dropped;  // senders released after the locks
  auto take_matching = [&](auto& entries) {
    for (auto it = entries.begin(); it != entries.end();) {
      if (!matches_service_filter(filter, it->second.svc)) {
        ++it;
        continue;
      }
      stopped.push_back(std::move(it->second.handle));
      it = entries.erase(it);
    }
  };
  {
    std::lock_guard lock(requests_mutex_);
    take_matching(requests_);
    take_matching(replaced_);
    if (!filter || *filter == "comfy") {
      std::lock_guard relays_lock(relays_mutex_);
      dropped.swap(relays_);
    }
  }
  for (const auto& handle : stopped) handle.abort();
}

void Registry::end_session() {
  abort_tunnel_requests();
  std::map<std::uint64_t, AbortHandle> relays;
  {
    std::lock_guard lock(relays_mutex_);
    relays.swap(relay_tasks_);
    relays_ended_below_ = next_generation_.load();
  }
  for (const auto& [generation, handle] : relays) handle.abort();
}

void Registry::remove_request(const std::string& id, std::uint64_t generation) {
  std::lock_guard lock(requests_mutex_);
  auto it = requests_.find(id);
  if (it != requests_.end() && it->second.generation == generation)
    requests_.erase(it);
  else
    replaced_.erase(generation);
}

bool Registry::put_relay(const std::string& id, std::uint64_t generation, ChannelSender<RelayFrame> channel) {
  std::lock_guard lock(relays_mutex_);
  if (generation < relays_ended_below_) return false;
  relays_[id] = Relay{std::move(channel), generation};
  return true;
}

void Registry::remove_relay(const std::string& id, std::uint64_t generation) {
  std::optional<Relay> dropped;
  std::lock_guard lock(relays_mutex_);
  relay_tasks_.erase(generation);
  auto it = relays_.find(id);
  if (it != relays_.end() && it->second.generation == generation) {
    dropped = std::move(it->second);
    relays_.erase(it);
  }
}

std::size_t Registry::running_requests() const {
  std::lock_guard lock(requests_mutex_);
  return requests_.size();
}

std::size_t Registry::replaced_requests() const {
  std::lock_guard lock(requests_mutex_);
  return replaced_.size();
}

std::size_t Registry::open_relays() const {
  std::lock_guard lock(relays_mutex_);
  return relays_.size();
}

std::size_t Registry::relay_tasks() const {
  std::lock_guard lock(relays_mutex_);
  return static_cast<std::size_t>(std::count_if(relay_tasks_.begin(), relay_tasks_.end(),
                                                [](const auto& entry) { return !entry.second.finished(); }));
}

}  // namespace velmora::tunnel
