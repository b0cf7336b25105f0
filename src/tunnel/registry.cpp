#include "tunnel/registry.h"

#include "util/base64.h"
#include "util/log.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace velmora::tunnel {

namespace {

std::string id_of(const Json& message) { return json_string(message, "id").value_or(""); }

// A member of an object: its map node (links and colour) and its key.
constexpr std::size_t member_bytes = 4 * sizeof(void*) + sizeof(std::string);

}  // namespace

std::size_t held_bytes(const Json& value) {
  std::size_t total = 0;
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json& v = *pending.back();
    pending.pop_back();
    total += sizeof(Json);
    switch (v.type()) {
      case Json::value_t::object:
        total += sizeof(Json::object_t);
        for (auto it = v.begin(); it != v.end(); ++it) {
          total += member_bytes + it.key().size();
          pending.push_back(&it.value());
        }
        break;
      case Json::value_t::array:
        total += sizeof(Json::array_t);
        for (const auto& element : v) pending.push_back(&element);
        break;
      case Json::value_t::string: total += sizeof(std::string) + v.get_ref<const std::string&>().size(); break;
      case Json::value_t::binary: total += sizeof(Json::binary_t) + v.get_binary().size(); break;
      default: break;
    }
  }
  return total;
}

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

std::size_t Registry::held_locked() const {
  std::size_t held = 0;
  for (const auto& [id, entry] : requests_) held += entry.bytes;
  for (const auto& [generation, entry] : replaced_) held += entry.bytes;
  return held;
}

bool Registry::room_for_request(std::size_t bytes) const {
  if (requests_.size() + replaced_.size() >= max_held_requests) return false;
  return held_locked() + bytes <= max_held_request_bytes;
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
  // The task keeps the whole message, whatever its keys.
  const std::size_t bytes = held_bytes(message);
  bool held = false;
  {
    std::lock_guard lock(requests_mutex_);
    if (room_for_request(bytes)) {
      held = true;
      Running entry{json_string(message, "svc").value_or(""), AbortHandle{}, generation, bytes};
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
  const std::uint64_t generation = next_generation_++;
  std::vector<AbortHandle> replaced;
  bool room = false;
  {
    std::lock_guard lock(relays_mutex_);
    std::erase_if(relay_tasks_, [](const auto& entry) { return entry.second.handle.finished(); });
    // The relay under this id so far ends: out of reach of "ws_msg" and
    // "ws_close" from now on, it would hold its connection for nothing.
    std::vector<std::uint64_t> same_id;
    for (const auto& [earlier, task] : relay_tasks_)
      if (task.id == id) same_id.push_back(earlier);
    for (auto earlier : same_id) replaced.push_back(take_relay(earlier));
    if (relay_tasks_.size() < max_relays) {
      room = true;
      relay_tasks_.emplace(generation, RelayTask{id, AbortHandle{}});  // counted while its starter runs
    }
  }
  for (const auto& handle : replaced) handle.abort();
  if (!room) {
    if (starters_.refuse_relay) starters_.refuse_relay(id);
    return;
  }
  // Started without the lock held: the relay may run inline up to its end.
  auto handle = starters_.open_relay(TunnelCall{shared_from_this(), id, message, generation});
  std::lock_guard lock(relays_mutex_);
  auto it = relay_tasks_.find(generation);
  if (it != relay_tasks_.end()) {
    it->second.handle = std::move(handle);
    return;
  }
  // Gone already: the relay has ended, or was ended (by its session's end or
  // a later "ws_open" under its id) before its handle was there.
  handle.abort();
}

AbortHandle Registry::take_relay(std::uint64_t generation) {
  AbortHandle handle;
  auto task = relay_tasks_.find(generation);
  if (task == relay_tasks_.end()) return handle;
  auto channel = relays_.find(task->second.id);
  if (channel != relays_.end() && channel->second.generation == generation) relays_.erase(channel);
  handle = std::move(task->second.handle);
  relay_tasks_.erase(task);
  return handle;
}

void Registry::on_ws_msg(const Json& message) {
  std::string id = id_of(message);
  RelayFrame frame;
  if (auto text = json_string(message, "text")) {
    frame = RelayFrame{RelayFrame::Kind::text, std::move(*text)};
  } else {
    auto b64 = json_string(message, "b64");
    auto bytes = b64 ? base64_decode(*b64) : std::nullopt;
    frame = RelayFrame{RelayFrame::Kind::binary, bytes.value_or("")};
  }
  AbortHandle ended;
  {
    std::lock_guard lock(relays_mutex_);
    auto it = relays_.find(id);
    if (it == relays_.end()) return;
    const std::size_t queued = it->second.channel.queued_bytes();
    if (queued == 0 || queued + frame.size() <= relay_queue_limit) {
      (void)it->second.channel.send(std::move(frame));
      return;
    }
    const std::uint64_t generation = it->second.generation;
    relays_.erase(it);
    ended = take_relay(generation);
  }
  // Its task is aborted (which closes the service's socket), so the registry
  // tells the hub, as the relay would have at its end.
  ended.abort();
  if (starters_.relay_ended) starters_.relay_ended(id);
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
  std::map<std::uint64_t, RelayTask> relays;
  {
    std::lock_guard lock(relays_mutex_);
    relays.swap(relay_tasks_);
    relays_ended_below_ = next_generation_.load();
  }
  for (const auto& [generation, task] : relays) task.handle.abort();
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
                                                [](const auto& entry) { return !entry.second.handle.finished(); }));
}

std::size_t Registry::held_request_bytes() const {
  std::lock_guard lock(requests_mutex_);
  return held_locked();
}

}  // namespace velmora::tunnel
