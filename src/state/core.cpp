#include "state/core.h"

#include "util/log.h"
#include "util/url.h"

namespace velmora {

std::shared_ptr<Core> Core::create(CoreParts parts) { return std::shared_ptr<Core>(new Core(std::move(parts))); }

Core::Core(CoreParts parts)
    : app_handle(std::move(parts.app)),
      events(std::move(parts.events)),
      data_dir(std::move(parts.data_dir)),
      local_dir(std::move(parts.local_dir)),
      http_client(std::move(parts.http_client)),
      executor(parts.executor),
      blocking_executor(parts.blocking_executor),
      clock(parts.clock ? *parts.clock : system_clock()),
      current_settings(load_settings(data_dir)),
      snapshot(initial_snapshot()),
      settings_strand_(asio::make_strand(parts.blocking_executor)) {}

Task<Result<SettingsChange>> Core::update_settings(std::function<Settings(const Settings&)> edit) {
  // A strand of the blocking pool runs the updates one after another in their
  // order of arrival; the mutex also covers callers outside the strand.
  // The task is a named local, not a temporary of the co_await expression:
  // g++ 12 may destroy such a temporary twice.
  auto apply = [this, edit = std::move(edit)]() -> Task<Result<SettingsChange>> {
    std::lock_guard lock(settings_write_mutex_);
    SettingsChange change{current_settings.get(), {}};
    change.new_settings = edit(change.old_settings);
    if (auto saved = save_settings(data_dir, change.new_settings); !saved) co_return fail(saved.error());
    current_settings.set(change.new_settings);
    co_return change;
  };
  auto result = co_await run_on<Result<SettingsChange>>(settings_strand_, apply());
  co_return result;
}

std::string hub_origin(std::string_view hub_url) {
  auto url = Url::parse(hub_url);
  if (!url) return {};
  auto origin = url->origin();
  return origin == "null" ? std::string() : origin;
}

std::optional<std::string> bearer_header(const Core& core, std::string_view hub_url) {
  const auto origin = hub_origin(hub_url);
  return core.token.read([&](const std::optional<DeviceToken>& t) -> std::optional<std::string> {
    if (!t || origin.empty() || t->origin != origin) return std::nullopt;
    return "Bearer " + t->value;
  });
}

bool holds_token_for_current_hub(const Core& core) { return bearer_header(core, current_hub_url(core)).has_value(); }

std::string current_hub_url(const Core& core) {
  return core.current_settings.read([](const Settings& s) { return normalize_hub_url(s.hub_url); });
}

namespace {

bool queue_for_hub(Core& core, const Json& message, bool ahead) {
  return core.hub_sender.read([&](const std::optional<HubSender>& sender) {
    if (!sender) return false;
    return ahead ? sender->send_ahead(dump_compact(message)) : sender->send(dump_compact(message));
  });
}

}  // namespace

bool send_to_hub(Core& core, const Json& message) { return queue_for_hub(core, message, false); }

bool send_to_hub_ahead(Core& core, const Json& message) { return queue_for_hub(core, message, true); }

void publish_state(Core& core) {
  if (!core.events) return;
  auto copy = core.snapshot.get();
  try {
    core.events->emit("etat", to_json(copy));
  } catch (const std::exception& e) {
    log::main()->debug("etat non émis : {}", e.what());
  }
}

void update_snapshot(Core& core, const std::function<void(Snapshot&)>& change) {
  core.snapshot.write([&](Snapshot& s) { change(s); });
  publish_state(core);
}

}  // namespace velmora
