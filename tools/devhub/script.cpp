/*
 * Implements the scripted routes and the journal that tests use to steer and watch a server.
 * RouteScript maps a method and path pair to either a handler or a queue of replies, all under one
 * mutex; find consumes a step each time a request matches. Recorder keeps one Journal behind a
 * mutex and a condition variable. change applies an edit and wakes the waiters, journal returns a
 * copy, and wait_until sleeps until a predicate on the journal holds.
 */
#include "devhub/script.h"

namespace velmora::devhub {

void RouteScript::on(std::string method, std::string path, Reply reply) {
  // A single reply is a one-step sequence that repeats, so it answers every matching request.
  on_sequence(std::move(method), std::move(path), {std::move(reply)});
}

void RouteScript::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  // Registering a route replaces any earlier one for the same method and path.
  routes_[{std::move(method), std::move(path)}] = Route{std::move(handler), {}, true};
}

void RouteScript::on_sequence(std::string method, std::string path, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  routes_[{std::move(method), std::move(path)}] =
      Route{nullptr, std::deque<Reply>(replies.begin(), replies.end()), true};
}

void RouteScript::on_times(std::string method, std::string path, Reply reply, unsigned times) {
  std::lock_guard lock(mutex_);
  // With repeat_last false, every match pops a reply. After times matches the queue is empty, and
  // find then erases the route so the server answers itself. With times 0 the route is removed on
  // its first match.
  routes_[{std::move(method), std::move(path)}] = Route{nullptr, std::deque<Reply>(times, reply), false};
}

void RouteScript::remove(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  routes_.erase({method, path});
}

void RouteScript::clear() {
  std::lock_guard lock(mutex_);
  routes_.clear();
}

std::optional<Reply> RouteScript::find(const Request& request) {
  std::lock_guard lock(mutex_);
  const std::string path = request.path();
  auto it = routes_.find({request.method, path});
  // Falls back to the entry registered with an empty method, so a route for a specific method wins
  // over the catch-all.
  if (it == routes_.end()) it = routes_.find({"", path});
  if (it == routes_.end()) return std::nullopt;
  Route& route = it->second;
  // The handler runs with mutex_ held, so it must not call back into this RouteScript.
  if (route.handler) return route.handler(request);
  if (route.sequence.empty()) {
    routes_.erase(it);
    return std::nullopt;
  }
  Reply reply = route.sequence.front();
  // Pops unless this is the last step of a repeating sequence. Replies {A, B} give A, B, B, B, and
  // so on.
  if (route.sequence.size() > 1 || !route.repeat_last) route.sequence.pop_front();
  return reply;
}

std::vector<Request> Journal::requests_to(std::string_view path) const {
  std::vector<Request> out;
  for (const auto& r : requests) {
    if (r.path() == path) out.push_back(r);
  }
  return out;
}

std::vector<Json> Journal::json_messages() const {
  std::vector<Json> out;
  for (const auto& m : ws_messages) {
    if (m.frame.kind != WsFrame::Kind::text) continue;
    auto value = parse_json(m.frame.data);
    if (value && value->is_object()) out.push_back(std::move(*value));
  }
  return out;
}

std::vector<Json> Journal::messages_of(std::string_view kind) const {
  std::vector<Json> out;
  for (auto& m : json_messages()) {
    // Messages without a string "t" compare as nullopt and are left out.
    if (json_string(m, "t") == std::optional<std::string>(std::string(kind))) out.push_back(std::move(m));
  }
  return out;
}

void Recorder::change(const std::function<void(Journal&)>& edit) {
  {
    std::lock_guard lock(mutex_);
    edit(journal_);
  }
  // Notifies after releasing the lock, so woken waiters do not block on it straight away.
  changed_.notify_all();
}

Journal Recorder::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

bool Recorder::wait_until(const std::function<bool(const Journal&)>& done, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked before any wait, so a condition that already holds returns at once. A
  // false result means the time-out passed.
  return changed_.wait_for(lock, timeout, [&] { return done(journal_); });
}

void Recorder::clear() {
  std::lock_guard lock(mutex_);
  journal_ = Journal{};
}

}  // namespace velmora::devhub
