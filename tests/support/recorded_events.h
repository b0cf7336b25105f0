// What the code under test pushes to the page, in order, from any thread.
#pragma once

#include "state/core.h"
#include "util/json.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing {

struct RecordedEvent {
  std::string name;
  OrderedJson payload;
  // The payload as the page receives it.
  [[nodiscard]] std::string text() const { return dump_compact(payload); }
};

class RecordedEvents final : public EventSink {
 public:
  void emit(std::string_view event, const OrderedJson& payload) override {
    if (throw_on_emit) throw std::runtime_error("fenêtre fermée");
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }

  [[nodiscard]] std::vector<RecordedEvent> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  [[nodiscard]] std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.name);
    return out;
  }
  // The payloads of the events called `name`.
  [[nodiscard]] std::vector<Json> named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(Json::parse(e.payload.dump()));
    return out;
  }
  [[nodiscard]] bool empty() const {
    std::lock_guard lock(mutex_);
    return events_.empty();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  // Makes emit() fail, as a closed window does.
  std::atomic<bool> throw_on_emit{false};

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace velmora::testing
