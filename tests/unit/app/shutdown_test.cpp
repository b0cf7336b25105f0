#include "app/shutdown.h"
#include "shell_fixture.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>

using namespace velmora;
using namespace velmora::app;
using velmora::testing::ShellFixture;
using namespace std::chrono_literals;

namespace {

const std::string shutdown_report = R"({"reason":"launcher fermé","state":"off","t":"gpu"})";

// A long-lived task that never ends by itself, as the hub supervisor.
Task<void> forever() {
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

struct Ending {
  explicit Ending(ShellFixture& f) : f(f) {
    for (int i = 0; i < 2; ++i) f.shell->long_lived.push_back(spawn_abortable(f.io.get_executor(), "tâche", forever()));
  }
  void start() {
    asio::co_spawn(f.io, shutdown.wind_down(f.shell), [this](std::exception_ptr e) {
      EXPECT_FALSE(e);
      ended = true;
    });
  }
  bool tasks_ended() const {
    return std::ranges::all_of(f.shell->long_lived, [](const AbortHandle& t) { return t.finished(); });
  }
  ShellFixture& f;
  Shutdown shutdown;
  bool ended = false;
};

}  // namespace

// The report that the session's writer takes at once ends the wait at once:
// no virtual time passes before the tasks are aborted.
TEST(Shutdown, ADrainedReportEndsTheWaitAndTheTasksAreAborted) {
  ShellFixture f;
  auto [tx, rx] = make_channel<std::string>();
  f.shell->core->hub_sender.set(std::move(tx));
  Ending e(f);
  e.shutdown.begin(f.shell);
  EXPECT_TRUE(e.shutdown.closing());
  e.shutdown.begin(f.shell);  // a second exit request queues nothing more
  EXPECT_EQ(rx.try_receive(), shutdown_report);
  EXPECT_FALSE(rx.try_receive());

  e.start();
  f.drive([&] { return e.ended; });
  EXPECT_TRUE(e.tasks_ended());
  EXPECT_EQ(f.clock.now(), SteadyTime{});
}

// A queue full of the tunnel's data does not hold the report: it goes first,
// and the end waits for it alone, not for the data behind it.
TEST(Shutdown, TheReportLeavesAheadOfQueuedData) {
  ShellFixture f;
  auto [tx, rx] = make_channel<std::string>();
  f.shell->core->hub_sender.set(tx);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(std::string(1u << 20, 'd')));
  Ending e(f);
  e.shutdown.begin(f.shell);
  EXPECT_EQ(rx.try_receive(), shutdown_report);
  e.start();
  f.drive([&] { return e.ended; });
  EXPECT_TRUE(e.tasks_ended());
  EXPECT_EQ(f.clock.now(), SteadyTime{}) << "no wait for the data";
  EXPECT_EQ(tx.queued(), 3u);
}

// A writer that never sends holds the end for the drain limit, no longer.
TEST(Shutdown, AStuckWriterHoldsTheEndForTheDrainLimitOnly) {
  ShellFixture f;
  auto [tx, rx] = make_channel<std::string>();
  f.shell->core->hub_sender.set(std::move(tx));
  Ending e(f);
  e.shutdown.begin(f.shell);
  e.start();
  f.drive([&] { return f.clock.sleepers() == 1; });
  f.clock.advance(f.io, 295ms);
  EXPECT_FALSE(e.tasks_ended()) << "aborted before the drain limit";
  f.clock.advance(f.io, 5ms);
  f.drive([&] { return e.ended; });
  EXPECT_TRUE(e.tasks_ended());
  EXPECT_EQ(f.clock.now(), SteadyTime{} + 300ms);
}

// Without a session there is nothing to drain.
TEST(Shutdown, WithoutASessionTheTasksAreAbortedAtOnce) {
  ShellFixture f;
  Ending e(f);
  e.shutdown.begin(f.shell);
  e.start();
  f.drive([&] { return e.ended; });
  EXPECT_TRUE(e.tasks_ended());
  EXPECT_EQ(f.clock.now(), SteadyTime{});
}
