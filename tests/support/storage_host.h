// The rest of the program as the backup store sees it, in memory: the
// settings in force, the hub session, the page's view. Single-threaded tests
// use it from their one io_context; the integration harness from its runtime,
// hence the lock.
#pragma once

#include "storage/storage.h"
#include "util/channel.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

// Bytes held by the regular files under `dir`: what a test volume of its own
// choosing has lost to them. Files may come and go meanwhile.
inline std::uint64_t bytes_under(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code size_error;
    if (it->is_regular_file(size_error)) {
      const auto size = it->file_size(size_error);
      if (!size_error) total += size;
    }
  }
  return total;
}

// The "stored" replies among hub messages: how many said ok, and the texts of the others.
struct StoredReplies {
  std::uint64_t ok = 0;
  std::vector<std::string> refusals;
};
inline StoredReplies stored_replies(const std::vector<Json>& messages) {
  StoredReplies replies;
  for (const auto& m : messages) {
    if (m.value("t", "") != "stored") continue;
    if (m.value("ok", false)) {
      ++replies.ok;
    } else {
      replies.refusals.push_back(m.value("msg", ""));
    }
  }
  return replies;
}

class StorageHost {
  template <class F>
  auto locked(F&& f) -> decltype(f()) {
    std::lock_guard lock(mutex_);
    return f();
  }

 public:
  StorageSettings settings;
  std::string hub_url = "https://hub.example";
  std::optional<std::string> authorization;  // "Bearer …" while signed in
  bool session_open = true;                  // a hub session takes messages
  std::optional<std::string> switch_off_fails;
  std::optional<Json> remembered;  // the last status kept for the next session
  StorageStatus shown;             // the page's "stockage"
  int shows = 0;                   // pushes to the page
  StorageSettings saved;           // what the settings writer saved last
  WakeSignal wake;

  storage::StorageLinks links(Executor executor, Executor blocking, Clock& clock) {
    storage::StorageLinks l;
    l.executor = executor;
    l.blocking = blocking;
    l.clock = &clock;
    l.wake = &wake;
    l.settings = [this] { return locked([&] { return settings; }); };
    l.switch_off = [this]() -> Task<Result<StorageSettings>> {
      co_return locked([&]() -> Result<StorageSettings> {
        if (switch_off_fails) return fail(*switch_off_fails);
        auto before = settings;
        settings.actif = false;
        saved = settings;
        return before;
      });
    };
    l.hub = [this] { return locked([&] { return storage::HubCredentials{hub_url, authorization}; }); };
    l.send = [this](Json message) {
      return locked([&] {
        if (!session_open) return false;
        sent_.push_back(std::move(message));
        return true;
      });
    };
    l.remember_status = [this](const Json& message) { locked([&] { remembered = message; }); };
    l.show = [this](const StorageStatus& status) {
      locked([&] {
        auto erreur = std::move(shown.erreur);
        shown = status;
        shown.erreur = std::move(erreur);
        ++shows;
      });
    };
    l.show_error = [this](const std::string& error) {
      locked([&] {
        shown.erreur = error;
        ++shows;
      });
    };
    return l;
  }

  // The hub messages sent since the last call.
  std::vector<Json> take_sent() {
    return locked([&] { return std::exchange(sent_, {}); });
  }

 private:
  std::mutex mutex_;
  std::vector<Json> sent_;
};

}  // namespace velmora::testing
