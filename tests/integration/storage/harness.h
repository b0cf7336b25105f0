// A real runtime, the shared HTTP client trusting the development hub's
// throwaway CA, and a Storage signed in to that hub; shared by the
// integration tests and the fetch child process.
#pragma once

#include "net/http_client.h"
#include "storage/storage.h"
#include "support/storage_host.h"

#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>

namespace velmora::storage::testing {

struct Harness {
  Harness(const std::string& hub_url, const std::string& ca_pem, const std::filesystem::path& dossier,
          std::chrono::seconds stall_limit = transfer_stall_limit) {
    net::ClientOptions options;
    options.extra_roots.push_back(ca_pem);
    auto made = net::HttpClient::create(runtime.executor(), options);
    if (!made) throw std::runtime_error(made.error());
    client = *made;
    host.hub_url = hub_url;
    host.authorization = "Bearer vlm_jeton-de-test";
    host.settings = {true, dossier.string(), 100};
    StorageOptions storage_options;
    storage_options.http = make_http_transfer(client, stall_limit);
    // The host's disk must not decide: a volume of the test's choosing, which
    // loses what the chosen folder holds.
    storage_options.free_space = [this, dossier](const std::filesystem::path&) -> std::optional<std::uint64_t> {
      const auto held = velmora::testing::bytes_under(dossier);
      auto most = most_held.load();
      while (held > most && !most_held.compare_exchange_weak(most, held)) {}
      const auto free = volume_free.load();
      return free > held ? free - held : 0;
    };
    storage = Storage::create(host.links(runtime.executor(), runtime.blocking_executor(), system_clock()),
                              std::move(storage_options));
  }
  ~Harness() {
    storage.reset();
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

  std::vector<Json> sent() { return host.take_sent(); }

  // The volume's free bytes with nothing in the chosen folder, and the most
  // that folder held at a reading of it.
  std::atomic<std::uint64_t> volume_free{std::uint64_t(1) << 40};
  std::atomic<std::uint64_t> most_held{0};
  Runtime runtime{2, 2};
  std::shared_ptr<net::HttpClient> client;
  velmora::testing::StorageHost host;
  std::shared_ptr<Storage> storage;
};

}  // namespace velmora::storage::testing
