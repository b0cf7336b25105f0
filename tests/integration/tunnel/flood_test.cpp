#include "integration/tunnel/fixture.h"
#include "support/hub_queue.h"

#include <filesystem>
#include <fstream>
#include <map>

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::size_t resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

Json slow_request(const std::string& id) {
  return Json{{"t", "req"}, {"id", id}, {"svc", "ollama"}, {"path", "/lent"}};
}

// Thousands of "req" to a service that holds every answer: only a bounded
// number run, a bounded number more wait their turn (counted in flight,
// cancellable), the rest are refused at once, so descriptors and memory stay
// flat; once the service answers, every request held gets its whole answer.
// The service runs in this process, so each running request shows here as two
// descriptors, its connection and the service's end.
TEST_F(TunnelTest, AFloodOfRequestsRunsAFewAtATime) {
  make_core();
  auto [sender, outgoing] = make_channel<std::string>();
  core->hub_sender.set(sender);
  gpu->llm_ready = true;
  std::atomic<bool> answering{false};
  devhub::Reply slow;
  slow.chunks = {"lent"};
  slow.chunk_gate = [&answering](std::size_t) { return answering.load(); };
  ollama->script().on("GET", "/lent", slow);
  AsyncSemaphore& turns = *tunnel_links.turns;
  const std::size_t bound = tunnel::max_running_requests;
  auto served = [&] { return ollama->journal().requests_to("/lent").size(); };

  // What any request needs once (the client's first transfer) is in the baseline.
  tunnel_link->on_req(Json{{"t", "req"}, {"id", "premier"}, {"svc", "ollama"}});
  ASSERT_TRUE(run_until([&] { return tunnel_link->running_requests() == 0; }));
  const std::size_t fds_before = open_descriptors();
  const std::size_t rss_before = resident_kib();

  constexpr std::size_t total = 2000;
  const std::size_t held = tunnel::max_held_requests;
  for (std::size_t i = 0; i < total; ++i) tunnel_link->on_req(slow_request("f" + std::to_string(i)));
  ASSERT_TRUE(run_until([&] { return served() == bound && turns.waiting() == held - bound; }));
  EXPECT_EQ(turns.available(), 0u);
  EXPECT_EQ(gpu->in_flight.load(), held) << "a request waiting for its turn counts as in flight";
  // Without the bound this flood holds about 4,000 descriptors and 200 MB more
  // (sanitized build); with it, the connections of the running requests, and
  // the waiting tasks' frames and messages.
  EXPECT_LE(open_descriptors(), fds_before + 2 * bound + 16);
  EXPECT_LE(resident_kib(), rss_before + 64 * 1024);

  // A waiting request leaves the queue on "cancel" and never answers.
  const std::string last_held = "f" + std::to_string(held - 1);
  tunnel_link->on_cancel(Json{{"t", "cancel"}, {"id", last_held}});
  ASSERT_TRUE(run_until([&] { return turns.waiting() == held - bound - 1; }));
  EXPECT_EQ(gpu->in_flight.load(), held - 1);

  answering = true;
  ASSERT_TRUE(run_until([&] { return tunnel_link->running_requests() == 0; }, 180s));
  EXPECT_EQ(gpu->in_flight.load(), 0u);
  EXPECT_EQ(turns.available(), bound);
  EXPECT_EQ(served(), held - 1);
  EXPECT_LE(open_descriptors(), fds_before + 2 * bound + 16);

  std::map<std::string, std::vector<std::string>> kinds;
  std::size_t refusals = 0;
  while (auto text = outgoing.try_receive()) {
    auto message = parse_json(queued_text(*text));
    ASSERT_TRUE(message);
    kinds[json_string(*message, "id").value_or("")].push_back(json_string(*message, "t").value_or(""));
    if (json_string(*message, "msg") == tunnel::not_shared_text) ++refusals;
  }
  const std::vector<std::string> whole{"res", "data", "end"};
  const std::vector<std::string> refused{"error"};
  std::vector<std::string> unexpected;
  for (std::size_t i = 0; i < total; ++i) {
    const std::string id = "f" + std::to_string(i);
    if (id != last_held && kinds[id] != (i < held ? whole : refused)) unexpected.push_back(id);
  }
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " requests without their answer, first "
                                  << unexpected.front();
  EXPECT_EQ(refusals, total - held);
  EXPECT_FALSE(kinds.contains(last_held));

  // The end of the session takes the waiting requests as well as the running ones.
  answering = false;
  const std::size_t served_before = served();
  constexpr std::size_t more = 100;
  for (std::size_t i = 0; i < more; ++i) tunnel_link->on_req(slow_request("g" + std::to_string(i)));
  ASSERT_TRUE(run_until([&] { return served() == served_before + bound && turns.waiting() == more - bound; }));
  EXPECT_EQ(gpu->in_flight.load(), more);
  core->hub_sender.set(std::nullopt);
  tunnel_link->end_session();
  ASSERT_TRUE(run_until([&] { return gpu->in_flight.load() == 0u; }));
  EXPECT_EQ(turns.waiting(), 0u);
  EXPECT_EQ(turns.available(), bound);
  EXPECT_EQ(tunnel_link->running_requests(), 0u);
}

}  // namespace
}  // namespace velmora::testing
