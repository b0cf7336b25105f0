#include "app/shutdown.h"

#include "util/log.h"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace velmora::app {

namespace {

constexpr auto poll_period = std::chrono::milliseconds(5);

// The report goes ahead of the data queued for the hub (the tunnel's): only
// what was sent ahead is waited for, not data that the end drops anyway.
bool hub_writer_busy(const Core& core) {
  return core.hub_sender.read(
      [](const std::optional<HubSender>& s) { return s && !s->closed() && s->queued_ahead() > 0; });
}

}  // namespace

void Shutdown::begin(const ShellRef& shell) {
  if (closing_.exchange(true)) return;
  report_queued_ = on_exit_request(shell);
}

Task<void> Shutdown::wind_down(ShellRef shell, Duration drain_limit, Duration abort_limit) {
  Core& core = *shell->core;
  // The writer has no "sent" signal; an empty queue means it has taken the
  // report, whose write then takes a moment at most.
  const auto drain_end = core.clock.now() + drain_limit;
  while (report_queued_ && hub_writer_busy(core) && core.clock.now() < drain_end)
    co_await core.clock.sleep_for(poll_period);
  if (hub_writer_busy(core)) log::main()->warn("arrêt : le rapport d'arrêt n'a pas pu partir à temps");

  for (const auto& task : shell->long_lived) task.abort();
  const auto abort_end = core.clock.now() + abort_limit;
  auto all_ended = [&] {
    return std::ranges::all_of(shell->long_lived, [](const AbortHandle& t) { return t.finished(); });
  };
  // Aborted tasks usually end within a few turns of the runtime; one waiting
  // on blocking work ends when that work returns.
  for (int turn = 0; !all_ended() && core.clock.now() < abort_end; ++turn) {
    if (turn < 100)
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    else
      co_await core.clock.sleep_for(poll_period);
  }
  if (!all_ended()) log::main()->warn("arrêt : une tâche ne s'est pas terminée à temps");
}

}  // namespace velmora::app
