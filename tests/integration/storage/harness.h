// A real runtime, the shared HTTP client trusting the development hub's
// throwaway CA, a Core pointed at that hub and a Storage over both; shared by
// the integration tests and the fetch child process.
#pragma once

#include "net/http_client.h"
#include "state/core.h"
#include "storage/storage.h"

#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <future>
#include <stdexcept>

namespace velmora::storage::testing {

struct Harness {
  Harness(const std::filesystem::path& roaming, const std::string& hub_url, const std::string& ca_pem,
          const std::filesystem::path& dossier) {
    net::ClientOptions options;
    options.extra_roots.push_back(ca_pem);
    auto made = net::HttpClient::create(runtime.executor(), options);
    if (!made) throw std::runtime_error(made.error());
    client = *made;
    auto [sender, receiver] = make_channel<std::string>();
    hub_messages = std::move(receiver);
    CoreParts parts;
    parts.data_dir = roaming;
    parts.local_dir = roaming;
    parts.http_client = client;
    parts.executor = runtime.executor();
    parts.blocking_executor = runtime.blocking_executor();
    core = Core::create(std::move(parts));
    core->hub_sender.set(sender);
    core->current_settings.write([&](Settings& s) {
      s.hub_url = hub_url;
      s.stockage = {true, dossier.string(), 100};
    });
    core->token.set(DeviceToken{"vlm_jeton-de-test", hub_origin(hub_url)});
    storage = Storage::create(core);
  }
  ~Harness() {
    storage.reset();
    core.reset();
    client.reset();  // before the runtime stops
    runtime.stop();
  }

  // Runs a task to its end on the runtime; a guard of a minute against a hang.
  template <class T>
  T run(Task<T> task) {
    auto done = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
    if (done.wait_for(std::chrono::minutes(1)) != std::future_status::ready) throw std::runtime_error("hung");
    return done.get();
  }

  void request(const Json& message) {
    run(storage_request_task(storage, message.value("t", ""), message.value("blob", ""), message));
  }

  std::vector<Json> sent() {
    std::vector<Json> out;
    while (auto m = hub_messages.try_receive()) out.push_back(Json::parse(*m));
    return out;
  }

  Runtime runtime{2, 2};
  std::shared_ptr<net::HttpClient> client;
  ChannelReceiver<std::string> hub_messages;
  std::shared_ptr<Core> core;
  std::shared_ptr<Storage> storage;
};

}  // namespace velmora::storage::testing
