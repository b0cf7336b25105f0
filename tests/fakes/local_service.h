// What the fake local services share: a server on 127.0.0.1 (plain HTTP), the
// routes a test scripts, a journal of everything received, and the readiness
// switch. Each fake derives from it and stops the server in its own
// destructor, before the members its handlers use go.
#pragma once

#include "devhub/script.h"
#include "devhub/server.h"
#include "util/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace velmora::fakes {

class LocalServiceFake {
 public:
  LocalServiceFake(const LocalServiceFake&) = delete;
  LocalServiceFake& operator=(const LocalServiceFake&) = delete;

  std::uint16_t port() const { return server_->port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  devhub::RouteScript& script() { return script_; }
  devhub::Journal journal() const { return recorder_.journal(); }
  bool wait_until(const std::function<bool(const devhub::Journal&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return recorder_.wait_until(done, timeout);
  }
  // While not ready the service's readiness route answers 503.
  void set_ready(bool ready) {
    std::lock_guard lock(mutex_);
    ready_ = ready;
  }

 protected:
  LocalServiceFake() = default;
  ~LocalServiceFake() = default;
  // Starts the server on `port` (0: any free one) with `handlers`.
  [[nodiscard]] Status serve(std::uint16_t port, devhub::Handlers handlers);
  // Journals the request; a scripted answer when the test gave one for it.
  std::optional<devhub::Reply> record_and_find(const devhub::Request& request);

  mutable std::mutex mutex_;
  bool ready_ = true;
  devhub::RouteScript script_;
  devhub::Recorder recorder_;
  std::unique_ptr<devhub::Server> server_;
};

// The echo answer the fakes give to requests they do not serve: method,
// target, headers and body as JSON.
devhub::Reply echo_reply(const devhub::Request& request);

}  // namespace velmora::fakes
