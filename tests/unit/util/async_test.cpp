#include "util/async.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/wake_signal.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

using namespace velmora;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

struct Loop {
  asio::io_context io;
  ManualClock clock;
  template <class A>
  void spawn(A task) {
    asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  void settle() { ManualClock::settle(io); }
};

}  // namespace

TEST(WakeSignal, RaisesDuringAStepGiveExactlyOneExtraTurn) {
  Loop loop;
  WakeSignal wake(loop.io.get_executor());
  int turns = 0;
  bool in_step = false;
  loop.spawn([&]() -> Task<void> {
    for (;;) {
      co_await wake.wait();
      ++turns;
      in_step = true;
      co_await loop.clock.sleep_for(1s);  // the step
      in_step = false;
    }
  });
  loop.settle();
  wake.raise();
  loop.settle();
  ASSERT_EQ(turns, 1);
  ASSERT_TRUE(in_step);
  wake.raise();
  wake.raise();
  wake.raise();
  loop.clock.advance(loop.io, 1s);
  EXPECT_EQ(turns, 2);  // the three raises made one pending wake
  loop.clock.advance(loop.io, 1s);
  EXPECT_EQ(turns, 2);
  EXPECT_FALSE(in_step);
}

TEST(WakeSignal, RaiseWithNobodyWaitingIsKept) {
  Loop loop;
  WakeSignal wake(loop.io.get_executor());
  wake.raise();
  wake.raise();
  bool woke = false;
  loop.spawn([&]() -> Task<void> {
    co_await wake.wait();
    woke = true;
  });
  loop.settle();
  EXPECT_TRUE(woke);
  EXPECT_FALSE(wake.try_consume());
}

TEST(WakeSignal, TimerRacingRaisesLosesNone) {
  Loop loop;
  WakeSignal wake(loop.io.get_executor());
  int by_wake = 0, by_timer = 0;
  loop.spawn([&]() -> Task<void> {
    for (int i = 0; i < 6; ++i) {
      auto r = co_await (wake.wait() || loop.clock.sleep_for(3s));
      (r.index() == 0 ? by_wake : by_timer)++;
    }
  });
  loop.settle();
  wake.raise();  // wakes the waiter
  loop.settle();
  loop.clock.advance(loop.io, 3s);  // timer turn
  wake.raise();
  loop.clock.advance(loop.io, 3s);  // the raise came first: a wake turn, then a timer turn
  wake.raise();
  loop.settle();
  EXPECT_EQ(by_wake, 3);
  EXPECT_EQ(by_timer, 2);
}

TEST(WakeSignal, ACancelledWaitLeavesTheSignalWorking) {
  Loop loop;
  WakeSignal wake(loop.io.get_executor());
  auto waiter = spawn_abortable(loop.io.get_executor(), "test", [&]() -> Task<void> { co_await wake.wait(); });
  loop.settle();
  waiter.abort();
  loop.settle();
  ASSERT_TRUE(waiter.finished());
  wake.raise();  // nobody waits any more: the wake is kept
  EXPECT_TRUE(wake.try_consume());
  bool woke = false;
  loop.spawn([&]() -> Task<void> {
    co_await wake.wait();
    woke = true;
  });
  loop.settle();
  wake.raise();
  loop.settle();
  EXPECT_TRUE(woke);
}

TEST(Channel, ACancelledReceiveLosesNoValue) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(io.get_executor());
  auto waiter = spawn_abortable(io.get_executor(), "test", [&rx = rx]() -> Task<void> { (void)co_await rx.receive(); });
  ManualClock::settle(io);
  waiter.abort();
  ManualClock::settle(io);
  ASSERT_TRUE(waiter.finished());
  EXPECT_TRUE(tx.send(7));
  EXPECT_EQ(rx.try_receive(), 7);
}

TEST(Channel, SendReportsAClosedReceiver) {
  asio::io_context io;
  auto [tx, rx] = make_channel<std::string>(io.get_executor());
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(tx.send("b"));
  EXPECT_EQ(rx.try_receive(), "a");
  {
    auto gone = std::move(rx);
  }
  EXPECT_FALSE(tx.send("c"));
  EXPECT_TRUE(tx.closed());
}

TEST(Channel, ManyQueuedValuesArriveInOrder) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(io.get_executor());
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(i));
  std::vector<int> got;
  asio::co_spawn(io, [&, r = std::move(rx)]() mutable -> Task<void> {
    while (got.size() < 10000) got.push_back(*co_await r.receive());
  }, asio::detached);
  io.run();
  ASSERT_EQ(got.size(), 10000u);
  EXPECT_EQ(got.front(), 0);
  EXPECT_EQ(got.back(), 9999);
}

TEST(AbortHandle, AbortStopsAWaitingTask) {
  asio::io_context io;
  ManualClock clock;
  bool finished_normally = false;
  auto handle = spawn_abortable(io.get_executor(), "test", [&]() -> Task<void> {
    co_await clock.sleep_for(1h);
    finished_normally = true;
  });
  ManualClock::settle(io);
  EXPECT_FALSE(handle.finished());
  handle.abort();
  ManualClock::settle(io);
  EXPECT_TRUE(handle.finished());
  EXPECT_FALSE(finished_normally);
  EXPECT_EQ(clock.sleepers(), 0u);
  handle.abort();  // harmless after the end
}

TEST(RunBlocking, RunsOnThePoolAndReturnsToTheCaller) {
  Runtime rt(1, 1);
  std::promise<std::pair<bool, int>> done;
  asio::co_spawn(rt.executor(), [&]() -> Task<void> {
    auto caller = std::this_thread::get_id();
    auto [value, pool_thread] = co_await run_blocking(rt.blocking_executor(), [] {
      return std::pair{42, std::this_thread::get_id()};
    });
    done.set_value({pool_thread != caller && std::this_thread::get_id() == caller, value});
  }, asio::detached);
  auto [ok, value] = done.get_future().get();
  EXPECT_TRUE(ok);
  EXPECT_EQ(value, 42);
}

// g++ 12 destroys a capturing closure twice when it is a temporary of a
// co_await expression; run_blocking must not create one of its own.
TEST(RunBlocking, CapturedStateIsDestroyedOnce) {
  Runtime rt(1, 1);
  std::promise<std::size_t> done;
  asio::co_spawn(rt.executor(), [&]() -> Task<void> {
    std::string text(100, 'x');  // on the heap: a double free shows under ASan
    auto fn = [text] { return text.size(); };
    done.set_value(co_await run_blocking(rt.blocking_executor(), std::move(fn)));
  }, asio::detached);
  EXPECT_EQ(done.get_future().get(), 100u);
}
