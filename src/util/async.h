// The runtime: one io_context run by a few worker threads for every task, and a
// separate pool for blocking work (files, credential store, decoding, fsync).
// Tasks are C++20 coroutines; none blocks a runtime thread or holds a lock
// across co_await.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace velmora {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

// Owns the worker threads of the runtime and the blocking pool.
class Runtime {
 public:
  explicit Runtime(unsigned workers = 2, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_.get_executor(); }
  Executor blocking_executor() { return blocking_.get_executor(); }
  asio::io_context& io() { return io_; }

  // Stops accepting work and joins every thread (idempotent).
  void stop();

 private:
  // The pool outlives the io_context: task frames still held by the
  // io_context at destruction may own strands of the pool (Core's settings strand).
  asio::thread_pool blocking_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

namespace detail {
// The cancellation that run_on forwards to a task on another executor.
struct Forwarded {
  asio::cancellation_signal signal;
  std::mutex mutex;
  bool started = false;
  asio::cancellation_type pending = asio::cancellation_type::none;
};

// Runs `op` once the task has been suspended once on its executor; only from
// then on is a cancellation emitted into it. A co_spawn'ed task whose state is
// cancelled before its first suspension makes co_spawn's own entry point throw
// outside any handler (Boost 1.81), which ends the process.
template <class T>
Task<T> run_forwarded(std::shared_ptr<Forwarded> forwarded, Task<T> op) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  {
    std::lock_guard lock(forwarded->mutex);
    forwarded->started = true;
    if (forwarded->pending != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
  } else {
    co_return co_await std::move(op);
  }
}
}  // namespace detail

// Runs `op` on `ex` and resumes the caller on its own executor with the result
// (exceptions included). Cancelling the caller cancels `op`. The cancellation
// goes through a signal that both sides own and is emitted on `ex` itself:
// co_spawn's own forwarding (Boost 1.81) posts a raw pointer into a handler
// that a completing `op` may already have freed. A cancellation that arrives
// before `op` has started makes it fail with operation_aborted unrun.
template <class T>
Task<T> run_on(Executor ex, Task<T> op) {
  auto forwarded = std::make_shared<detail::Forwarded>();
  auto state = co_await asio::this_coro::cancellation_state;
  if (auto slot = state.slot(); slot.is_connected()) {
    slot.assign([forwarded, ex](asio::cancellation_type type) {
      asio::dispatch(ex, [forwarded, type] {
        {
          std::lock_guard lock(forwarded->mutex);
          if (!forwarded->started) {
            forwarded->pending |= type;
            return;
          }
        }
        forwarded->signal.emit(type);
      });
    });
  }
  // Named, not temporaries of the co_await expression (g++ 12, see below).
  auto completion = asio::bind_cancellation_slot(forwarded->signal.slot(), asio::use_awaitable);
  auto task = detail::run_forwarded<T>(forwarded, std::move(op));
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(ex, std::move(task), completion);
  } else {
    co_return co_await asio::co_spawn(ex, std::move(task), completion);
  }
}

// The one way to run blocking work: `fn` runs on `pool` (the blocking pool) and
// the caller resumes on its own executor with the result; an exception thrown by
// `fn` is rethrown in the caller. g++ 12 may destroy a closure written inside
// the co_await expression twice: one that owns state (a string, a vector)
// is passed as a named local, std::move'd; one that captures only references
// and plain values may be written in place.
template <class F>
auto run_blocking(Executor pool, F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // A named local, not a temporary of the co_await expression: g++ 12 may
  // destroy such a temporary twice (a double free of whatever `fn` captured).
  // It outlives the task, which runs before this frame resumes.
  auto task = [f = std::move(fn)]() mutable -> Task<R> { co_return f(); };
  co_return co_await run_on<R>(pool, task());
}

// True when `error` is a task's cancellation: operation_aborted, also as the
// first of the exceptions that Asio's awaitable operators gather
// (multiple_exceptions, nested when operators are chained). Cancelling a task
// parked in `a || b` cancels both sides, so the wait ends that way. For
// `a && b` the first is a's, whichever failed first.
[[nodiscard]] bool is_cancellation(const std::exception_ptr& error);

// Logs an exception that escaped a detached task, unless it is the task's
// cancellation (see is_cancellation); never rethrows.
void report_task_exception(const char* task_name, std::exception_ptr error);

// Starts a detached task whose escaping exception is logged, never propagated.
template <class Awaitable>
void spawn_detached(Executor ex, const char* name, Awaitable task) {
  asio::co_spawn(ex, std::move(task), [name](std::exception_ptr e) {
    if (e) report_task_exception(name, e);
  });
}

// Cancellation handle of a task started with `spawn_abortable`. Abort may be
// called from any thread, any number of times, before or after the task ends.
class AbortHandle {
 public:
  AbortHandle() = default;
  void abort() const;
  [[nodiscard]] bool finished() const { return state_ && state_->finished.load(); }
  [[nodiscard]] bool valid() const { return static_cast<bool>(state_); }

 private:
  struct State {
    explicit State(Executor ex) : strand(asio::make_strand(ex)) {}
    asio::strand<Executor> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
  };
  std::shared_ptr<State> state_;

  template <class Awaitable>
  friend AbortHandle spawn_abortable(Executor, const char*, Awaitable);
};

// Starts a task on a strand of its own; the handle's abort() delivers a
// terminal cancellation to whatever the task awaits at that moment.
template <class Awaitable>
AbortHandle spawn_abortable(Executor ex, const char* name, Awaitable task) {
  AbortHandle handle;
  handle.state_ = std::make_shared<AbortHandle::State>(ex);
  auto state = handle.state_;
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), [state, name](std::exception_ptr e) {
                   state->finished = true;
                   if (e) report_task_exception(name, e);
                 }));
  return handle;
}

}  // namespace velmora
