#include "hub/tunnel_link.h"

#include "util/base64.h"
#include "util/log.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace velmora::hub {

namespace {

std::string id_of(const Json& message) { return json_string(message, "id").value_or(""); }

}  // namespace

void TunnelLink::on_req(const std::shared_ptr<Core>& core, const Json& message) {
  std::string id = id_of(message);
  if (!starters_.start_request) {
    log::hub()->debug("requête du tunnel {} ignorée : tunnel absent", id);
    return;
  }
  // The entry is stored before the task starts, so that a task that ends at
  // once still finds its own entry to remove. The lock is not held while the
  // task starts: it may run inline up to its end.
  const std::uint64_t generation = next_generation_++;
  {
    std::lock_guard lock(requests_mutex_);
    Running entry{json_string(message, "svc").value_or(""), AbortHandle{}, generation};
    auto [it, inserted] = requests_.try_emplace(id, std::move(entry));
    if (!inserted) {
      // The earlier request runs on, out of reach of "cancel", until it ends
      // or its session does.
      replaced_.emplace(it->second.generation, std::move(it->second));
      it->second = std::move(entry);
    }
  }
  auto handle = starters_.start_request(TunnelCall{shared_from_this(), core, id, message, generation});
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

void TunnelLink::on_cancel(const Json& message) {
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

void TunnelLink::on_ws_open(const std::shared_ptr<Core>& core, const Json& message) {
  std::string id = id_of(message);
  if (!starters_.open_relay) {
    log::hub()->debug("relais WebSocket {} ignoré : tunnel absent", id);
    return;
  }
  // Started without the lock held: the relay may run inline up to its end.
  const std::uint64_t generation = next_generation_++;
  auto handle = starters_.open_relay(TunnelCall{shared_from_this(), core, id, message, generation});
  std::lock_guard lock(relays_mutex_);
  std::erase_if(relay_tasks_, [](const auto& entry) { return entry.second.finished(); });
  if (!handle.finished()) relay_tasks_[generation] = std::move(handle);
}

void TunnelLink::on_ws_msg(const Json& message) {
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

void TunnelLink::on_ws_close(const Json& message) {
  std::lock_guard lock(relays_mutex_);
  auto it = relays_.find(id_of(message));
  if (it == relays_.end()) return;
  (void)it->second.channel.send(RelayFrame{RelayFrame::Kind::close, {}});
  relays_.erase(it);
}

bool matches_service_filter(const std::optional<std::string>& filter, const std::string& svc) {
  return !filter || *filter == svc;
}

void TunnelLink::abort_tunnel_requests(const std::optional<std::string>& filter) {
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

void TunnelLink::end_session() {
  abort_tunnel_requests();
  std::map<std::uint64_t, AbortHandle> relays;
  {
    std::lock_guard lock(relays_mutex_);
    relays.swap(relay_tasks_);
    relays_ended_below_ = next_generation_.load();
  }
  for (const auto& [generation, handle] : relays) handle.abort();
}

void TunnelLink::remove_request(const std::string& id, std::uint64_t generation) {
  std::lock_guard lock(requests_mutex_);
  auto it = requests_.find(id);
  if (it != requests_.end() && it->second.generation == generation)
    requests_.erase(it);
  else
    replaced_.erase(generation);
}

bool TunnelLink::put_relay(const std::string& id, std::uint64_t generation, ChannelSender<RelayFrame> channel) {
  std::lock_guard lock(relays_mutex_);
  if (generation < relays_ended_below_) return false;
  relays_[id] = Relay{std::move(channel), generation};
  return true;
}

void TunnelLink::remove_relay(const std::string& id, std::uint64_t generation) {
  std::optional<Relay> dropped;
  std::lock_guard lock(relays_mutex_);
  relay_tasks_.erase(generation);
  auto it = relays_.find(id);
  if (it != relays_.end() && it->second.generation == generation) {
    dropped = std::move(it->second);
    relays_.erase(it);
  }
}

std::size_t TunnelLink::running_requests() const {
  std::lock_guard lock(requests_mutex_);
  return requests_.size();
}

std::size_t TunnelLink::replaced_requests() const {
  std::lock_guard lock(requests_mutex_);
  return replaced_.size();
}

std::size_t TunnelLink::open_relays() const {
  std::lock_guard lock(relays_mutex_);
  return relays_.size();
}

std::size_t TunnelLink::relay_tasks() const {
  std::lock_guard lock(relays_mutex_);
  return static_cast<std::size_t>(std::count_if(relay_tasks_.begin(), relay_tasks_.end(),
                                                [](const auto& entry) { return !entry.second.finished(); }));
}

namespace {

struct SpareBuffers {
  std::mutex mutex;
  std::vector<std::string> buffers;  // by capacity, smallest first
  std::size_t bytes = 0;             // their capacities
  bool taken = false;                // since the last trim
};

SpareBuffers& spare_buffers() {
  static SpareBuffers spares;
  return spares;
}

}  // namespace

std::string take_message_buffer(std::size_t size) {
  std::string buffer;
  // Small messages are cheap to allocate, and would hold a large spare.
  if (size < message_buffer_step) {
    buffer.reserve(size);
    return buffer;
  }
  SpareBuffers& spares = spare_buffers();
  {
    std::lock_guard lock(spares.mutex);
    spares.taken = true;
    auto it = std::ranges::find_if(spares.buffers, [&](const std::string& b) { return b.capacity() >= size; });
    if (it != spares.buffers.end()) {
      buffer = std::move(*it);
      spares.buffers.erase(it);
      spares.bytes -= buffer.capacity();
      return buffer;
    }
  }
  buffer.reserve((size + message_buffer_step - 1) / message_buffer_step * message_buffer_step);
  return buffer;
}

void give_back_message_buffer(std::string buffer) {
  // Small ones are never taken from the spares; large ones would hold memory for long.
  if (buffer.capacity() < message_buffer_step || buffer.capacity() > spare_message_capacity) return;
  buffer.clear();
  SpareBuffers& spares = spare_buffers();
  std::lock_guard lock(spares.mutex);
  if (spares.bytes + buffer.capacity() > spare_message_bytes) return;
  spares.bytes += buffer.capacity();
  auto at = std::ranges::upper_bound(spares.buffers, buffer.capacity(), {},
                                     [](const std::string& b) { return b.capacity(); });
  spares.buffers.insert(at, std::move(buffer));
}

void trim_idle_message_buffers() {
  std::vector<std::string> dropped;  // freed after the lock
  SpareBuffers& spares = spare_buffers();
  std::lock_guard lock(spares.mutex);
  if (std::exchange(spares.taken, false)) return;
  dropped.swap(spares.buffers);
  spares.bytes = 0;
}

std::size_t spare_message_buffer_bytes() {
  SpareBuffers& spares = spare_buffers();
  std::lock_guard lock(spares.mutex);
  return spares.bytes;
}

namespace {
constexpr std::string_view data_head = R"({"b64":")";
constexpr std::string_view data_middle = R"(","id":)";
constexpr std::string_view data_tail = R"(,"t":"data"})";
}  // namespace

std::size_t data_message_size(std::string_view id_json, std::size_t chunk_size) {
  return data_head.size() + base64_encoded_size(chunk_size) + data_middle.size() + id_json.size() + data_tail.size();
}

void write_data_message(std::string& out, std::string_view id_json, std::string_view chunk) {
  const std::size_t size = data_message_size(id_json, chunk.size());
  // The size is returned from here: g++ 12's library hands the callback the
  // new capacity, which can be larger than the size asked for.
  out.resize_and_overwrite(size, [&](char* at, std::size_t) {
    at = std::copy(data_head.begin(), data_head.end(), at);
    at = base64_encode_to(chunk, at);
    at = std::copy(data_middle.begin(), data_middle.end(), at);
    at = std::copy(id_json.begin(), id_json.end(), at);
    std::copy(data_tail.begin(), data_tail.end(), at);
    return size;
  });
}

}  // namespace velmora::hub
