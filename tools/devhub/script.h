// What tests use to steer and observe the development hub and the fakes:
// per-route scripted answers and a journal of everything received. Both are
// safe to use from the test thread while the server thread runs.
#pragma once

#include "devhub/server.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::devhub {

// Answers that take precedence over a server's own, by method and path (the
// target without its query). An empty method matches every method.
class RouteScript {
 public:
  using Handler = std::function<Reply(const Request&)>;

  void on(std::string method, std::string path, Reply reply);
  void on(std::string method, std::string path, Handler handler);
  // Each request gets the next reply; the last one then repeats.
  void on_sequence(std::string method, std::string path, std::vector<Reply> replies);
  // "status N times, then `then`" — e.g. 428 three times, then the hub's own 200.
  // Without `then` the route falls back to the server's own answer afterwards.
  void on_times(std::string method, std::string path, Reply reply, unsigned times);
  void remove(const std::string& method, const std::string& path);
  void clear();

  // The scripted answer for this request, if any (consumes a sequence step).
  std::optional<Reply> find(const Request& request);

 private:
  struct Route {
    Handler handler;
    std::deque<Reply> sequence;
    bool repeat_last = true;
  };
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
};

// Everything a server received, in order.
struct Journal {
  struct WsMessage {
    std::string path;  // the upgrade's target
    WsFrame frame;
  };
  std::vector<Request> requests;
  std::vector<WsMessage> ws_messages;
  std::size_t ws_opens = 0;
  std::size_t ws_closes = 0;
  std::size_t ws_pings = 0;  // pings received
  std::size_t ws_pongs = 0;  // pongs received (answers to the server's pings)

  // The requests whose path (without query) is `path`.
  [[nodiscard]] std::vector<Request> requests_to(std::string_view path) const;
  // The text frames that parse as JSON objects, in order.
  [[nodiscard]] std::vector<Json> json_messages() const;
  // Those whose "t" is `kind`.
  [[nodiscard]] std::vector<Json> messages_of(std::string_view kind) const;
};

class Recorder {
 public:
  void change(const std::function<void(Journal&)>& edit);
  [[nodiscard]] Journal journal() const;
  // Blocks the calling (test) thread until `done` holds or the time-out passes;
  // never call it from a thread that the observed exchange needs.
  bool wait_until(const std::function<bool(const Journal&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Journal journal_;
};

}  // namespace velmora::devhub
