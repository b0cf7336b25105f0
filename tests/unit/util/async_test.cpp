#include "util/async.h"
#include "support/log_capture.h"
#include "util/async_mutex.h"
#include "util/async_semaphore.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/wake_signal.h"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>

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
  WakeSignal wake;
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
  WakeSignal wake;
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
  WakeSignal wake;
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
  WakeSignal wake;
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

// The abort is queued first, then the raise wakes the waiter: the waiter
// resumes woken but cancelled, and must hand the wake on rather than eat it.
TEST(WakeSignal, AWaiterCancelledAsItIsWokenPassesTheWakeOn) {
  Loop loop;
  WakeSignal wake;
  auto first = spawn_abortable(loop.io.get_executor(), "test", [&]() -> Task<void> { co_await wake.wait(); });
  bool second_woke = false;
  loop.spawn([&]() -> Task<void> {
    co_await wake.wait();
    second_woke = true;
  });
  loop.settle();
  first.abort();
  wake.raise();
  loop.settle();
  EXPECT_TRUE(first.finished());
  EXPECT_TRUE(second_woke);

  auto alone = spawn_abortable(loop.io.get_executor(), "test", [&]() -> Task<void> { co_await wake.wait(); });
  loop.settle();
  alone.abort();
  wake.raise();
  loop.settle();
  EXPECT_TRUE(alone.finished());
  EXPECT_TRUE(wake.try_consume());
}

TEST(Channel, ACancelledReceiveLosesNoValue) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>();
  auto receive = [&rx = rx]() -> Task<void> { (void)co_await rx.receive(); };
  auto waiter = spawn_abortable(io.get_executor(), "test", receive());
  ManualClock::settle(io);
  waiter.abort();
  ManualClock::settle(io);
  ASSERT_TRUE(waiter.finished());
  EXPECT_TRUE(tx.send(7));
  EXPECT_EQ(rx.try_receive(), 7);

  // Cancelled while the value is being handed to it: the value stays queued.
  auto racing = spawn_abortable(io.get_executor(), "test", receive());
  ManualClock::settle(io);
  racing.abort();
  EXPECT_TRUE(tx.send(8));
  ManualClock::settle(io);
  ASSERT_TRUE(racing.finished());
  EXPECT_EQ(rx.try_receive(), 8);
}

TEST(Channel, SendReportsAClosedReceiver) {
  asio::io_context io;
  auto [tx, rx] = make_channel<std::string>();
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(tx.send("b"));
  EXPECT_EQ(rx.try_receive(), "a");
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send("c"));
  EXPECT_TRUE(tx.closed());
}

// A producer that bounds the queue parks while it holds more than its limit;
// the take that makes room for it wakes it (no clock is involved), one with a
// lower limit waits on, and the receiver's end releases every waiter.
TEST(Channel, WaitForRoomIsWokenByTheTakeThatMakesRoom) {
  asio::io_context io;
  auto [tx, rx] = make_channel<std::string>();
  for (char c : std::string("abc")) ASSERT_TRUE(tx.send(std::string(4, c)));
  int roomy = 0, strict = 0;
  auto wait = [&tx = tx](std::size_t limit, int& woken) -> Task<void> {
    co_await tx.wait_for_room(limit);
    ++woken;
  };
  auto first = spawn_abortable(io.get_executor(), "test", wait(8, roomy));
  auto second = spawn_abortable(io.get_executor(), "test", wait(0, strict));
  ManualClock::settle(io);
  EXPECT_EQ(tx.waiting_for_room(), 2u);
  EXPECT_EQ(roomy + strict, 0);

  EXPECT_EQ(rx.try_receive(), "aaaa");  // 8 bytes left: room for the first only
  ManualClock::settle(io);
  EXPECT_EQ(roomy, 1);
  EXPECT_EQ(strict, 0);
  EXPECT_EQ(tx.waiting_for_room(), 1u);

  asio::co_spawn(
      io, [&rx = rx]() -> Task<void> { (void)co_await rx.receive(); }, asio::detached);
  ManualClock::settle(io);
  EXPECT_EQ(strict, 0) << "4 bytes still queued";
  { auto gone = std::move(rx); }
  ManualClock::settle(io);
  EXPECT_EQ(strict, 1) << "a closed channel has room for everyone";
  EXPECT_TRUE(first.finished());
  EXPECT_TRUE(second.finished());

  // Room already there: no wait at all.
  auto [tx2, rx2] = make_channel<std::string>();
  ASSERT_TRUE(tx2.send("abcd"));
  auto wait_roomy = [&tx2 = tx2]() -> Task<void> { co_await tx2.wait_for_room(4); };
  auto at_once = spawn_abortable(io.get_executor(), "test", wait_roomy());
  ManualClock::settle(io);
  EXPECT_TRUE(at_once.finished());
}

TEST(Channel, ACancelledWaitForRoomLeavesNoWaiter) {
  asio::io_context io;
  auto [tx, rx] = make_channel<std::string>();
  ASSERT_TRUE(tx.send("abcd"));
  bool returned = false;
  auto wait = [&tx = tx, &returned]() -> Task<void> {
    co_await tx.wait_for_room(0);
    returned = true;
  };
  auto waiter = spawn_abortable(io.get_executor(), "test", wait());
  ManualClock::settle(io);
  ASSERT_EQ(tx.waiting_for_room(), 1u);
  waiter.abort();
  ManualClock::settle(io);
  EXPECT_TRUE(waiter.finished());
  EXPECT_FALSE(returned);
  EXPECT_EQ(tx.waiting_for_room(), 0u);
  EXPECT_EQ(rx.try_receive(), "abcd");
}

// Values sent ahead leave before the data queued earlier, in their own order,
// and count in the bytes that bound the data.
TEST(Channel, ValuesSentAheadPassTheQueuedData) {
  auto [tx, rx] = make_channel<std::string>();
  ASSERT_TRUE(tx.send("data1"));
  ASSERT_TRUE(tx.send("data2"));
  ASSERT_TRUE(tx.send_ahead("ping"));
  ASSERT_TRUE(tx.send_ahead("gpu"));
  EXPECT_EQ(tx.queued_ahead(), 2u);
  EXPECT_EQ(tx.queued_bytes(), 17u);
  EXPECT_EQ(rx.try_receive(), "ping");
  ASSERT_TRUE(tx.send("data3"));
  ASSERT_TRUE(tx.send_ahead("fin"));
  EXPECT_EQ(tx.queued_ahead(), 2u);
  std::vector<std::string> order;
  while (auto value = rx.try_receive()) order.push_back(*value);
  EXPECT_EQ(order, (std::vector<std::string>{"gpu", "fin", "data1", "data2", "data3"}));
  EXPECT_EQ(tx.queued_ahead(), 0u);
  EXPECT_EQ(tx.queued_bytes(), 0u);
  ASSERT_TRUE(tx.send_ahead("seul"));
  rx.close();
  EXPECT_EQ(tx.queued_ahead(), 0u) << "a closed channel holds nothing";
  EXPECT_FALSE(tx.send_ahead("tard"));
}

TEST(Channel, ManyQueuedValuesArriveInOrder) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(i));
  std::vector<int> got;
  asio::co_spawn(
      io,
      [&, r = std::move(rx)]() mutable -> Task<void> {
        while (got.size() < 10000) got.push_back(*co_await r.receive());
      },
      asio::detached);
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

namespace {

std::exception_ptr aborted() {
  return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}
// What Asio's awaitable operators throw when every side failed.
std::exception_ptr gathered(std::exception_ptr first) {
  return std::make_exception_ptr(asio::multiple_exceptions(std::move(first)));
}

}  // namespace

// Decided on the error's structure: a text that reads like a cancellation is a failure.
TEST(IsCancellation, TheCancellationAloneOrFirstOfTheGatheredExceptions) {
  const auto refused = std::make_exception_ptr(boost::system::system_error(asio::error::connection_refused));
  const auto full = std::make_exception_ptr(std::runtime_error("disque plein"));
  struct Case {
    const char* what;
    std::exception_ptr error;
    bool cancellation;
  };
  const Case cases[] = {
      {"operation_aborted", aborted(), true},
      {"an `a || b` wait cancelled", gathered(aborted()), true},
      {"chained operators cancelled", gathered(gathered(aborted())), true},
      {"a real error first", gathered(full), false},
      {"a real error first, chained", gathered(gathered(refused)), false},
      {"a real error", full, false},
      {"another system error", refused, false},
      {"a cancellation's text only", std::make_exception_ptr(std::runtime_error("Operation canceled")), false},
      {"nothing gathered", gathered(nullptr), false},
      {"not a std::exception", std::make_exception_ptr(42), false},
      {"no exception", nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_cancellation(c.error), c.cancellation) << c.what;
}

// A task aborted while parked in an awaitable operator's wait ends quietly; a
// real failure is logged with its own text, also when an operator gathered it.
TEST(AbortHandle, AnAbortedTaskLogsNothingAndAFailureItsOwnText) {
  struct Case {
    const char* what;
    std::function<Task<void>(WakeSignal&, ManualClock&)> body;
    std::vector<std::string> lines;
  };
  const auto refuse = []() -> Task<void> {
    throw std::runtime_error("disque plein");
    co_return;
  };
  const Case cases[] = {
      {"parked in a || b",
       [](WakeSignal& w, ManualClock& c) -> Task<void> { co_await (w.wait() || c.sleep_for(1h)); },
       {}},
      {"parked in (a || b) || c",
       [](WakeSignal& w, ManualClock& c) -> Task<void> { co_await (w.wait() || c.sleep_for(1h) || c.sleep_for(2h)); },
       {}},
      {"parked in a && b",
       [](WakeSignal& w, ManualClock& c) -> Task<void> { co_await (w.wait() && c.sleep_for(1h)); },
       {}},
      {"one side failed, the other parked",
       [refuse](WakeSignal&, ManualClock& c) -> Task<void> { co_await (refuse() || c.sleep_for(1h)); },
       {"error tâche test : disque plein"}},
      {"failed by itself",
       [refuse](WakeSignal&, ManualClock&) -> Task<void> { co_await refuse(); },
       {"error tâche test : disque plein"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log(log::main());
    asio::io_context io;
    ManualClock clock;
    WakeSignal wake;
    auto handle = spawn_abortable(io.get_executor(), "test", c.body(wake, clock));
    ManualClock::settle(io);
    handle.abort();
    ManualClock::settle(io);
    EXPECT_TRUE(handle.finished());
    EXPECT_EQ(log.lines(), c.lines);
  }
}

TEST(RunBlocking, RunsOnThePoolAndReturnsToTheCaller) {
  Runtime rt(1, 1);
  std::promise<std::pair<bool, int>> done;
  asio::co_spawn(
      rt.executor(),
      [&]() -> Task<void> {
        auto caller = std::this_thread::get_id();
        auto [value, pool_thread] = co_await run_blocking(rt.blocking_executor(), [] {
          return std::pair{42, std::this_thread::get_id()};
        });
        done.set_value({pool_thread != caller && std::this_thread::get_id() == caller, value});
      },
      asio::detached);
  auto [ok, value] = done.get_future().get();
  EXPECT_TRUE(ok);
  EXPECT_EQ(value, 42);
}

// g++ 12 destroys a capturing closure twice when it is a temporary of a
// co_await expression; run_blocking must not create one of its own.
TEST(RunBlocking, CapturedStateIsDestroyedOnce) {
  Runtime rt(1, 1);
  std::promise<std::size_t> done;
  asio::co_spawn(
      rt.executor(),
      [&]() -> Task<void> {
        std::string text(100, 'x');  // on the heap: a double free shows under ASan
        auto fn = [text] { return text.size(); };
        done.set_value(co_await run_blocking(rt.blocking_executor(), std::move(fn)));
      },
      asio::detached);
  EXPECT_EQ(done.get_future().get(), 100u);
}

namespace {

// Takes the lock, notes its turn, holds it for one virtual second.
Task<void> take_turn(AsyncMutex& mutex, ManualClock& clock, std::vector<int>& order, int who) {
  auto guard = co_await mutex.lock();
  order.push_back(who);
  co_await clock.sleep_for(1s);
}

}  // namespace

TEST(AsyncMutex, WaitersGetTheLockInTheirOrderOfArrival) {
  Loop loop;
  AsyncMutex mutex;
  std::vector<int> order;
  for (int who = 0; who < 4; ++who) loop.spawn(take_turn(mutex, loop.clock, order, who));
  loop.settle();
  EXPECT_EQ(order, std::vector<int>{0});
  EXPECT_FALSE(mutex.try_lock());
  // A newcomer arriving while the lock is handed over still queues behind the others.
  loop.clock.advance(loop.io, 1s);
  loop.spawn(take_turn(mutex, loop.clock, order, 4));
  loop.clock.advance(loop.io, 4s);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, ACancelledLockLeavesNothingBehind) {
  Loop loop;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  bool got_it = false;
  auto waiter = [&]() -> Task<void> {
    auto guard = co_await mutex.lock();
    got_it = true;
  };

  // Cancelled while waiting.
  auto cancelled = spawn_abortable(loop.io.get_executor(), "test", waiter());
  loop.settle();
  cancelled.abort();
  loop.settle();
  ASSERT_TRUE(cancelled.finished());
  held->release();
  EXPECT_FALSE(got_it);
  held = mutex.try_lock();
  ASSERT_TRUE(held) << "the cancelled waiter kept the lock";

  // Cancelled just as the lock is handed to it: the lock goes on to the next waiter.
  auto racing = spawn_abortable(loop.io.get_executor(), "test", waiter());
  std::vector<int> order;
  loop.spawn(take_turn(mutex, loop.clock, order, 1));
  loop.settle();
  racing.abort();
  held->release();
  loop.settle();
  ASSERT_TRUE(racing.finished());
  EXPECT_FALSE(got_it);
  EXPECT_EQ(order, std::vector<int>{1});
  loop.clock.advance(loop.io, 1s);

  // Normal use afterwards.
  loop.spawn(waiter());
  loop.settle();
  EXPECT_TRUE(got_it);
  EXPECT_TRUE(mutex.try_lock());
}

// Tasks holding and awaiting the lock are destroyed with their io_context: the
// lock ends free, and nothing is left that refers to the dead io_context.
TEST(AsyncMutex, DestroyingTheWaitingTasksFreesTheLock) {
  AsyncMutex mutex;
  WakeSignal never;
  {
    asio::io_context io;
    ManualClock clock;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          auto guard = co_await mutex.lock();
          co_await never.wait();
        },
        asio::detached);
    std::vector<int> order;
    for (int who = 0; who < 3; ++who) asio::co_spawn(io, take_turn(mutex, clock, order, who), asio::detached);
    ManualClock::settle(io);
    EXPECT_TRUE(order.empty());
  }
  EXPECT_TRUE(mutex.try_lock());
}

namespace {

// Takes a permit, notes its turn, holds it for `hold` virtual seconds.
Task<void> hold_permit(AsyncSemaphore& slots, ManualClock& clock, std::vector<int>& order, int who,
                       std::chrono::seconds hold) {
  auto permit = co_await slots.acquire();
  order.push_back(who);
  co_await clock.sleep_for(hold);
}

}  // namespace

// Two permits, five tasks holding theirs for different times: never more
// than two run, each freed permit goes to the longest waiter, and a newcomer
// queues behind those already waiting even when a permit is in transit.
TEST(AsyncSemaphore, PermitsGoToWaitersInTheirOrderOfArrival) {
  Loop loop;
  AsyncSemaphore slots(2);
  std::vector<int> order;
  const std::vector<std::chrono::seconds> holds{3s, 1s, 1s, 5s, 1s};
  for (int who = 0; who < 5; ++who) loop.spawn(hold_permit(slots, loop.clock, order, who, holds[who]));
  loop.settle();
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  EXPECT_EQ(slots.waiting(), 3u);
  EXPECT_EQ(slots.available(), 0u);
  loop.clock.advance(loop.io, 1s);  // 1 ends: 2 starts
  loop.spawn(hold_permit(slots, loop.clock, order, 5, 1s));
  loop.settle();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  loop.clock.advance(loop.io, 1s);  // 2 ends: 3 starts, not the newcomer
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  loop.clock.advance(loop.io, 1s);  // 0 ends at 3 s: 4
  loop.clock.advance(loop.io, 1s);  // 4 ends: 5
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  loop.clock.advance(loop.io, 10s);
  EXPECT_EQ(slots.available(), 2u);
  EXPECT_EQ(slots.waiting(), 0u);
}

TEST(AsyncSemaphore, ACancelledWaitLeavesTheCountWhole) {
  Loop loop;
  AsyncSemaphore slots(1);
  auto held = slots.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(slots.try_acquire());
  int got = 0;
  auto waiter = [&]() -> Task<void> {
    auto permit = co_await slots.acquire();
    ++got;
  };

  // Cancelled while waiting: it leaves the queue.
  auto cancelled = spawn_abortable(loop.io.get_executor(), "test", waiter());
  loop.settle();
  EXPECT_EQ(slots.waiting(), 1u);
  cancelled.abort();
  loop.settle();
  ASSERT_TRUE(cancelled.finished());
  EXPECT_EQ(slots.waiting(), 0u);
  held->release();
  EXPECT_EQ(got, 0);
  EXPECT_EQ(slots.available(), 1u) << "the cancelled waiter kept the permit";
  held = slots.try_acquire();

  // Cancelled just as the permit is handed to it: the permit goes on to the next waiter.
  auto racing = spawn_abortable(loop.io.get_executor(), "test", waiter());
  std::vector<int> order;
  loop.spawn(hold_permit(slots, loop.clock, order, 1, 1s));
  loop.settle();
  racing.abort();
  held->release();
  loop.settle();
  ASSERT_TRUE(racing.finished());
  EXPECT_EQ(got, 0);
  EXPECT_EQ(order, std::vector<int>{1});
  loop.clock.advance(loop.io, 1s);
  EXPECT_EQ(slots.available(), 1u);

  // Tasks destroyed with their io_context while waiting or holding give their permits back.
  {
    asio::io_context io;
    ManualClock clock;
    std::vector<int> lost;
    for (int who = 0; who < 3; ++who) asio::co_spawn(io, hold_permit(slots, clock, lost, who, 1s), asio::detached);
    ManualClock::settle(io);
    EXPECT_EQ(lost, std::vector<int>{0});
  }
  EXPECT_EQ(slots.available(), 1u);
  loop.spawn(waiter());
  loop.settle();
  EXPECT_EQ(got, 1);
}

// run_on forwards the caller's cancellation to the task, which sees it on its
// own executor; when the task completes as the cancellation arrives, nothing
// of the finished task is touched afterwards (ASan checks the second part).
TEST(RunOn, ForwardsTheCallersCancellationToTheTasksExecutor) {
  Runtime rt(2, 2);
  auto strand = asio::make_strand(rt.executor());
  WakeSignal started;
  WakeSignal never;
  std::promise<bool> seen_on_strand;
  auto task = [&]() -> Task<void> {
    started.raise();
    try {
      co_await never.wait();
    } catch (const boost::system::system_error&) {
      seen_on_strand.set_value(strand.running_in_this_thread());
      throw;
    }
  };
  std::promise<bool> caller_cancelled;
  auto caller = spawn_abortable(rt.executor(), "test", [&]() -> Task<void> {
    try {
      co_await run_on(Executor(strand), task());
      caller_cancelled.set_value(false);
    } catch (const boost::system::system_error& e) {
      caller_cancelled.set_value(e.code() == asio::error::operation_aborted);
    }
  });
  std::promise<void> running;
  spawn_detached(rt.executor(), "test", [&]() -> Task<void> {
    co_await started.wait();
    running.set_value();
  });
  // Real-time bounds only limit how long a broken build may hang.
  ASSERT_EQ(running.get_future().wait_for(30s), std::future_status::ready);
  caller.abort();
  auto on_strand = seen_on_strand.get_future();
  ASSERT_EQ(on_strand.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(on_strand.get());
  auto cancelled = caller_cancelled.get_future();
  ASSERT_EQ(cancelled.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(cancelled.get());

  // Completion racing the cancellation, from both sides.
  for (int round = 0; round < 300; ++round) {
    auto done = std::make_shared<std::promise<void>>();
    auto quick = [](int n) -> Task<int> { co_return n; };
    auto racer = spawn_abortable(rt.executor(), "test", [&, done, round]() -> Task<void> {
      struct Signal {
        std::shared_ptr<std::promise<void>> done;
        ~Signal() { done->set_value(); }
      } signal{done};
      (void)co_await run_on(Executor(strand), quick(round));
    });
    if (round % 2 == 0)
      racer.abort();
    else
      asio::post(strand, [racer] { racer.abort(); });
    ASSERT_EQ(done->get_future().wait_for(30s), std::future_status::ready);
  }
}

namespace {

// What the program's Core is to the runtime: an object on the io_context's
// tasks that holds a strand of the blocking pool.
struct HoldsAPoolStrand {
  explicit HoldsAPoolStrand(Executor pool) : strand(asio::make_strand(pool)) {}
  asio::strand<Executor> strand;
};

Task<void> park_holding(std::shared_ptr<HoldsAPoolStrand> holder, std::promise<void>& parked) {
  co_await asio::post(holder->strand, asio::use_awaitable);
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  parked.set_value();
  co_await never.async_wait(asio::use_awaitable);
}

}  // namespace

// A detached task still suspended when the program ends is destroyed with the
// runtime's io_context, and what it holds with it: the blocking pool must still
// exist then (ASan sees the strand's use after free otherwise).
TEST(Runtime, TasksLeftAtTheEndGoBeforeTheBlockingPool) {
  std::weak_ptr<HoldsAPoolStrand> left;
  {
    Runtime rt(2, 1);
    std::promise<void> parked;
    auto holder = std::make_shared<HoldsAPoolStrand>(rt.blocking_executor());
    left = holder;
    spawn_detached(rt.executor(), "test", park_holding(std::move(holder), parked));
    ASSERT_EQ(parked.get_future().wait_for(30s), std::future_status::ready);
    rt.stop();
    EXPECT_FALSE(left.expired()) << "the task still holds it after the stop";
  }
  EXPECT_TRUE(left.expired());
}
