// The store on one io_context (which also stands in for the blocking pool, so
// that every step runs when the test settles the loop), a temporary chosen
// folder, the rest of the program in memory (settings, hub session, page), an
// injectable free space, and a scriptable HTTP transfer.
#pragma once

#include "storage/internal.h"
#include "storage/storage.h"
#include "support/storage_host.h"
#include "support/temp_dir.h"
#include "util/channel.h"
#include "util/clock.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

namespace velmora::storage::testing {

namespace fs = std::filesystem;

inline std::string sha256_hex(std::string_view data) {
  Sha256 d;
  d.update(data.data(), data.size());
  return d.hex_digest();
}

inline std::string hex64(char c) { return std::string(64, c); }

using velmora::testing::TempDir;

inline void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One scripted answer of the fake transfer.
struct FakeAnswer {
  unsigned status = 200;
  std::vector<std::string> chunks;
  std::optional<std::string> error_at_end;  // the body stream fails after the chunks
  std::optional<std::string> send_error;    // the request itself fails
  bool stall = false;                       // after the chunks, the body waits until cancelled
};

struct FakeRequest {
  std::string method, url, authorization;
  std::uint64_t length = 0;
  std::string body;
};

// Each read yields to the loop first, so concurrent transfers interleave.
class FakeTransfer final : public BlobTransfer {
 public:
  std::map<std::string, std::deque<FakeAnswer>> answers;  // by URL, consumed in order
  std::vector<FakeRequest> requests;
  unsigned post_status = 200;
  int reading = 0, most_reading = 0;

  Task<Result<DownloadStart>> get(const std::string& url, const std::string& authorization) override {
    requests.push_back({"GET", url, authorization, 0, {}});
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    auto& queue = answers[url];
    if (queue.empty()) co_return DownloadStart{404, std::make_unique<Reader>(this, FakeAnswer{404, {}, {}, {}})};
    auto answer = std::move(queue.front());
    queue.pop_front();
    if (answer.send_error) co_return fail(*answer.send_error);
    auto status = answer.status;
    co_return DownloadStart{status, std::make_unique<Reader>(this, std::move(answer))};
  }

  Task<Result<unsigned>> post(const std::string& url, const std::string& authorization, std::uint64_t length,
                              const BodySource& body) override {
    requests.push_back({"POST", url, authorization, length, {}});
    const auto index = requests.size() - 1;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      auto n = co_await body(buffer);
      if (!n) co_return fail(n.error());
      if (*n == 0) break;
      requests[index].body.append(buffer.data(), *n);
    }
    co_return post_status;
  }

 private:
  class Reader final : public BodyReader {
   public:
    Reader(FakeTransfer* owner, FakeAnswer answer) : owner_(owner), answer_(std::move(answer)) {
      owner_->most_reading = std::max(owner_->most_reading, ++owner_->reading);
    }
    ~Reader() override { --owner_->reading; }
    Task<Result<std::size_t>> read(std::span<char> buffer) override {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      while (next_ < answer_.chunks.size()) {
        auto& chunk = answer_.chunks[next_];
        if (offset_ == chunk.size()) {
          ++next_;
          offset_ = 0;
          continue;
        }
        auto n = std::min(buffer.size(), chunk.size() - offset_);
        std::copy_n(chunk.data() + offset_, n, buffer.data());
        offset_ += n;
        co_return n;
      }
      if (answer_.error_at_end) co_return fail(*answer_.error_at_end);
      if (answer_.stall) {
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await never.async_wait(asio::use_awaitable);
      }
      co_return std::size_t{0};
    }

   private:
    FakeTransfer* owner_;
    FakeAnswer answer_;
    std::size_t next_ = 0, offset_ = 0;
  };
};

class StorageTest : public ::testing::Test {
 protected:
  StorageTest() {
    http = std::make_shared<FakeTransfer>();
    StorageOptions options;
    options.free_space = [this](const fs::path&) -> std::optional<std::uint64_t> {
      ++free_space_calls;
      if (on_free_space) on_free_space();
      if (!free_bytes || !volume_fills) return free_bytes;
      const auto held = velmora::testing::bytes_under(tmp.path);
      most_held = std::max(most_held, held);
      return *free_bytes > held ? *free_bytes - held : 0;
    };
    options.http = http;
    storage = Storage::create(host.links(io.get_executor(), io.get_executor(), clock), std::move(options));
  }

  fs::path chosen() const { return tmp.path / "choisi"; }
  fs::path store() const { return chosen() / "Velmora-sauvegarde"; }

  void set_storage(bool actif, std::string dossier, std::uint64_t quota_go = 100) {
    host.settings = {actif, std::move(dossier), quota_go};
  }
  void enable(std::uint64_t quota_go = 100) { set_storage(true, chosen().string(), quota_go); }
  // Signed in to the hub in force.
  void log_in() { host.authorization = "Bearer vlm_jeton"; }
  void log_out() { host.authorization.reset(); }

  // Runs the loop until nothing is ready.
  void settle() { ManualClock::settle(io); }

  template <class T>
  T run(Task<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
    settle();
    EXPECT_TRUE(out.has_value()) << "the task did not finish";
    return out ? std::move(*out) : T{};
  }
  void run(Task<void> task) {
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    settle();
    EXPECT_TRUE(done) << "the task did not finish";
  }

  // Runs one hub request to its end.
  void request(Json message) {
    spawn_storage_request(storage, std::move(message));
    settle();
  }

  // Every hub message sent since the last call.
  std::vector<Json> sent() { return host.take_sent(); }
  static std::vector<std::string> kinds(const std::vector<Json>& messages) {
    std::vector<std::string> out;
    for (auto& m : messages) out.push_back(m.value("t", ""));
    return out;
  }

  StorageStatus status() { return host.shown; }

  TempDir tmp;
  asio::io_context io;
  ManualClock clock;
  velmora::testing::StorageHost host;
  std::shared_ptr<FakeTransfer> http;
  std::optional<std::uint64_t> free_bytes = 100'000'000'000ULL;
  // The volume loses what the files under the test's folder hold: free_bytes is
  // then its free space with none of them, and most_held the most they held
  // at a reading.
  bool volume_fills = false;
  std::uint64_t most_held = 0;
  std::function<void()> on_free_space;
  int free_space_calls = 0;
  std::shared_ptr<Storage> storage;
};

}  // namespace velmora::storage::testing
