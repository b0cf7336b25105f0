// The one settings writer: overlapping page saves and tray toggles must end
// with the file, the settings in force and the last call's intent all equal.
#include "state/core.h"
#include "support/temp_dir.h"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

using namespace velmora;
namespace fs = std::filesystem;

namespace {

using velmora::testing::TempDir;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::shared_ptr<Core> make_core(Runtime& rt, const fs::path& data_dir) {
  CoreParts parts;
  parts.data_dir = data_dir;
  parts.executor = rt.executor();
  parts.blocking_executor = rt.blocking_executor();
  return Core::create(std::move(parts));
}

// What enregistrer_reglages asks: the page's whole record.
Settings page_settings(int writer, int n) {
  Settings s;
  s.voix.niveau = static_cast<std::uint32_t>(writer * 1000 + n);
  s.stockage.dossier = "dossier-" + std::to_string(writer) + "-" + std::to_string(n);
  s.gpu.actif = n % 2 == 0;
  return s;
}

// The edits in the order the writer applied them (edits run under its lock).
struct AppliedLog {
  std::mutex mutex;
  std::vector<SettingsChange> changes;
  void add(const Settings& old_settings, const Settings& new_settings) {
    std::lock_guard lock(mutex);
    changes.push_back({old_settings, new_settings});
  }
};

void expect_file_equals_memory(Core& core, const Settings& expected) {
  EXPECT_EQ(core.current_settings.get(), expected);
  EXPECT_EQ(load_settings(core.data_dir), expected);
  EXPECT_EQ(read_all(core.data_dir / "reglages.json"), serialize_settings_pretty(expected));
}

}  // namespace

TEST(UpdateSettings, OverlappingSavesAndTogglesEndEqualToTheLastCall) {
  TempDir dir;
  Runtime rt(4, 4);
  auto core = make_core(rt, dir.path / "roaming");
  AppliedLog log;

  auto replace = [&](Settings wanted) {
    return core->update_settings([&log, wanted](const Settings& old) {
      log.add(old, wanted);
      return wanted;
    });
  };
  auto toggle = [&]() {
    return core->update_settings([&log](const Settings& old) {
      Settings s = old;
      s.gpu.actif = !s.gpu.actif;
      log.add(old, s);
      return s;
    });
  };

  constexpr int coroutines = 6, threads = 3, calls = 20;
  std::vector<std::future<bool>> done;
  // Page saves and toggles from tasks of the runtime, none waiting for another.
  for (int w = 0; w < coroutines; ++w) {
    done.push_back(asio::co_spawn(
        rt.executor(),
        [&, w]() -> Task<bool> {
          bool ok = true;
          for (int n = 0; n < calls; ++n) {
            Result<SettingsChange> r;
            if (n % 3 == 0)
              r = co_await toggle();
            else
              r = co_await replace(page_settings(w, n));
            ok = ok && r.has_value();
          }
          co_return ok;
        },
        asio::use_future));
  }
  // Tray toggles from threads outside the runtime, each waiting for its answer.
  std::vector<std::thread> togglers;
  std::vector<int> thread_ok(threads, 1);
  for (int t = 0; t < threads; ++t) {
    togglers.emplace_back([&, t] {
      for (int n = 0; n < calls; ++n) {
        auto r = asio::co_spawn(rt.executor(), toggle(), asio::use_future).get();
        if (!r) thread_ok[static_cast<std::size_t>(t)] = 0;
      }
    });
  }
  for (auto& d : done) EXPECT_TRUE(d.get());
  for (auto& t : togglers) t.join();
  for (int ok : thread_ok) EXPECT_TRUE(ok);

  // Each edit saw exactly the result of the one before it: nothing interleaved
  // and no toggle was lost.
  ASSERT_EQ(log.changes.size(), static_cast<std::size_t>(coroutines * calls + threads * calls));
  EXPECT_EQ(log.changes.front().old_settings, Settings{});
  for (std::size_t k = 1; k < log.changes.size(); ++k)
    ASSERT_EQ(log.changes[k].old_settings, log.changes[k - 1].new_settings) << "edit " << k;

  expect_file_equals_memory(*core, log.changes.back().new_settings);
  EXPECT_FALSE(fs::exists(core->data_dir / "reglages.json.tmp"));
}

TEST(UpdateSettings, CallsApplyInTheOrderTheyArrive) {
  TempDir dir;
  Runtime rt(1, 2);
  auto core = make_core(rt, dir.path);
  AppliedLog log;

  // Hold the writer busy so that the following calls queue up behind it.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> holding;
  auto first = asio::co_spawn(rt.executor(), core->update_settings([&](const Settings& old) {
    holding.set_value();
    released.wait();
    Settings s = old;
    s.voix.micro = "premier";
    log.add(old, s);
    return s;
  }),
                              asio::use_future);
  holding.get_future().wait();

  constexpr int queued = 12;
  std::vector<std::future<Result<SettingsChange>>> calls;
  for (int n = 0; n < queued; ++n) {
    Settings wanted = page_settings(0, n);
    calls.push_back(asio::co_spawn(rt.executor(), core->update_settings([&log, wanted](const Settings& old) {
      log.add(old, wanted);
      return wanted;
    }),
                                   asio::use_future));
  }
  // The single runtime thread runs each call up to the writer's queue before
  // it runs this marker.
  std::promise<void> marker;
  asio::post(rt.executor(), [&] { marker.set_value(); });
  marker.get_future().wait();
  release.set_value();

  ASSERT_TRUE(first.get().has_value());
  for (auto& c : calls) ASSERT_TRUE(c.get().has_value());
  ASSERT_EQ(log.changes.size(), static_cast<std::size_t>(queued + 1));
  EXPECT_EQ(log.changes[0].new_settings.voix.micro, "premier");
  for (int n = 0; n < queued; ++n)
    EXPECT_EQ(log.changes[static_cast<std::size_t>(n + 1)].new_settings, page_settings(0, n));
  expect_file_equals_memory(*core, page_settings(0, queued - 1));
}

TEST(UpdateSettings, SaveErrorLeavesFileAndMemoryUnchanged) {
  TempDir dir;
  Runtime rt(2, 2);
  auto core = make_core(rt, dir.path);
  auto update = [&](Settings wanted) {
    return asio::co_spawn(rt.executor(), core->update_settings([wanted](const Settings&) { return wanted; }),
                          asio::use_future)
        .get();
  };

  auto first = update(page_settings(1, 1));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->old_settings, Settings{});
  EXPECT_EQ(first->new_settings, page_settings(1, 1));

  // The temporary file cannot be written while a folder holds its name.
  fs::create_directory(dir.path / "reglages.json.tmp");
  auto failed = update(page_settings(2, 2));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
  expect_file_equals_memory(*core, page_settings(1, 1));

  fs::remove(dir.path / "reglages.json.tmp");
  auto again = update(page_settings(3, 3));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->old_settings, page_settings(1, 1));
  expect_file_equals_memory(*core, page_settings(3, 3));
}
