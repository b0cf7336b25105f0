// The service processes with the service stub standing in for Ollama: start,
// readiness, exit texts, the end of the whole tree and the leftover of an
// earlier run. The readiness limit runs in virtual time.
#include "gpu/runtime/process.h"

#include "devhub/server.h"
#include "fakes/service_stub_path.h"
#include "net/http_client.h"
#include "support/drive.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace velmora::gpu::runtime {
namespace {

using velmora::testing::read_text;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process that is gone, or only a zombie no one has reaped yet.
bool gone(long pid) {
  // A pid without a /proc entry counts as gone, as does one whose state letter is 'Z', a zombie
  // still waiting to be reaped.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name sits in parentheses and may itself hold ')' or blanks, so the last ')' is
  // searched for; the state letter comes one blank after it, e.g. "123 (a) b) Z 1" gives 'Z'.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Binding to port 0 lets the kernel pick an unused port, which is read back and released when the
// acceptor goes out of scope, so the service can bind it afresh later.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

class ProcessTest : public ::testing::Test {
 protected:
  // Wires the start links to this fixture's HTTP client, blocking pool and manual clock, and
  // copies the stub to the layout's llm executable path so that start_service launches the stub.
  ProcessTest() {
    http = *net::HttpClient::create(io.get_executor());
    links.local_dir = dir.path;
    links.layout = linux_layout(Releases{});
    links.http = http;
    links.blocking = blocking.get_executor();
    links.clock = &clock;
    links.registry = std::make_shared<ServiceRegistry>(2s);
    links.llm_port = free_port();
    program = dir.path / links.layout.llm.executable;
    fs::create_directories(program.parent_path());
    fs::copy_file(fakes::service_stub_path(), program);
  }
  // Order matters: end_all stops any service still running, the client is dropped before settle so
  // its pending handlers run out on io, and the blocking pool is joined last.
  ~ProcessTest() override {
    links.registry->end_all();
    http.reset();
    ManualClock::settle(io);
    blocking.join();
  }

  // Options of the stub standing in for "ollama".
  void stub(const std::string& options) { std::ofstream(program.string() + ".stub") << options; }
  fs::path record_file() const { return dir.path / "record.json"; }
  Json record() { return Json::parse(read_text(record_file())); }

  // Runs a start to its end, moving virtual time by one probe pause whenever
  // the start sleeps. The stub is a real process: each virtual second also
  // lets it run a little, so that its start-up is not outrun by the clock.
  Result<std::shared_ptr<ServiceProcess>> start(std::string mode = "llm") {
    // Stays empty until the completion handler runs; an exception escaping the coroutine becomes
    // the failure "exception".
    std::optional<Result<std::shared_ptr<ServiceProcess>>> result;
    asio::co_spawn(io, start_service(links, std::move(mode)),
                   [&](std::exception_ptr e, Result<std::shared_ptr<ServiceProcess>> r) {
                     result = e ? Result<std::shared_ptr<ServiceProcess>>(fail("exception")) : std::move(r);
                   });
    // Each round drives io until the start ends or something sleeps on the manual clock, then
    // gives the stub 100 ms of real time before advancing virtual time by one probe pause to wake
    // the sleeper.
    while (!result) {
      EXPECT_TRUE(testing::drive_until(io, [&] { return result || clock.sleepers() > 0; }));
      if (result) break;
      std::this_thread::sleep_for(100ms);
      clock.advance(io, links.probe_pause);
    }
    return *result;
  }
  // Only the end matters here: an exception from kill_process_tree is dropped and merely marks it
  // done.
  void end(const std::shared_ptr<ServiceProcess>& process) {
    bool done = false;
    asio::co_spawn(io, kill_process_tree(links, process), [&](std::exception_ptr) { done = true; });
    EXPECT_TRUE(testing::drive_until(io, [&] { return done; }));
  }

  // Declared first, so the temporary folder is destroyed after the io context, pool and clock.
  testing::TempDir dir{"velmora-process"};
  asio::io_context io;
  asio::thread_pool blocking{2};
  ManualClock clock;
  std::shared_ptr<net::HttpClient> http;
  StartLinks links;
  fs::path program;
};

// The stub never serves HTTP itself; the probe succeeds only because the dev server answers on the
// llm port.
TEST_F(ProcessTest, ReadyAtTheFirstProbeWithItsEnvironmentAndArguments) {
  // A server that already answers, so that the first probe finds it.
  auto server = devhub::Server::start(devhub::Server::Options{}, devhub::Handlers{.http = [](const devhub::Request&) {
                                        return devhub::Reply::json(200, Json{{"version", "0.0.0"}});
                                      }});
  ASSERT_TRUE(server) << server.error();
  // Points the service at the dev server's port in place of the free port chosen in the
  // constructor.
  links.llm_port = (*server)->port();
  stub("--stub-sleep --stub-record " + record_file().string());
  auto process = start();
  ASSERT_TRUE(process) << process.error();
  EXPECT_EQ(clock.now(), SteadyTime{});  // no pause between probes was needed
  // The stub writes its record on its own schedule, so the test polls until the file has content.
  ASSERT_TRUE(testing::eventually([&] { return !read_text(record_file()).empty(); }));
  const Json r = record();
  EXPECT_EQ(r["argv"], Json({program.string(), "serve"}));
  // The service inherits the test's working directory.
  EXPECT_EQ(r["cwd"], fs::current_path().string());
  EXPECT_EQ(r["env"]["OLLAMA_HOST"], "127.0.0.1:" + std::to_string(links.llm_port));
  EXPECT_EQ(r["env"]["OLLAMA_MODELS"], (dir.path / "modeles-ollama").string());
  EXPECT_EQ(r["env"]["OLLAMA_KEEP_ALIVE"], "10m");
  EXPECT_EQ(r["env"]["OLLAMA_NUM_PARALLEL"], "1");
  EXPECT_EQ(r["env"]["OLLAMA_MAX_LOADED_MODELS"], "1");
  EXPECT_EQ(r["env"]["OLLAMA_NOPRUNE"], "1");
  EXPECT_TRUE(r["env"].contains("PATH"));  // the launcher's own environment goes along
  EXPECT_EQ(r["pid"].get<long>(), static_cast<long>((*process)->pid()));
  // The pid file holds the service's pid and a newline while it runs; ending the service removes
  // it.
  EXPECT_EQ(read_text(dir.path / "service.pid"), std::to_string((*process)->pid()) + "\n");
  end(*process);
  EXPECT_TRUE(gone((*process)->pid()));
  EXPECT_FALSE(fs::exists(dir.path / "service.pid"));
  (*server)->stop();
}

// The stub exits with code 1 before any probe succeeds; the error names that code and the mode's
// log file, which holds the stub's last words.
TEST_F(ProcessTest, ExitDuringTheStartGivesTheExitStatusAndTheLog) {
  stub("--stub-exit 1");
  auto process = start();
  ASSERT_FALSE(process);
  EXPECT_EQ(process.error(), "llm s'est arrêté au démarrage (exit code: 1) — voir journaux/llm.log");
  EXPECT_NE(read_text(dir.path / "journaux" / "llm.log").find("service-stub : fin avec le code 1"), std::string::npos);
}

// Nothing answers the probes, so each round advances one probe pause until more than 60 virtual
// seconds, but no more than 61, have passed.
TEST_F(ProcessTest, NeverReadyIsKilledAfterSixtySeconds) {
  stub("--stub-sleep --stub-record " + record_file().string());
  auto process = start();
  ASSERT_FALSE(process);
  EXPECT_EQ(process.error(), "llm ne répond pas");
  EXPECT_GT(clock.now() - SteadyTime{}, 60s);
  EXPECT_LE(clock.now() - SteadyTime{}, 61s);
  // The failed start returns no process, so the stub's own record supplies the pid to check.
  EXPECT_TRUE(gone(record()["pid"].get<long>()));
}

// exit_text turns a waitid code and status into text: a plain exit gives its code, a signal its
// number and name, and a dump adds "(core dumped)".
TEST_F(ProcessTest, MissingProgramAndSignalDeathTexts) {
  fs::remove(program);
  auto missing = start();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Ollama absent");

  EXPECT_EQ(exit_text(CLD_EXITED, 3), "exit code: 3");
  EXPECT_EQ(exit_text(CLD_KILLED, SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_text(CLD_DUMPED, SIGSEGV), "signal: 11 (SIGSEGV) (core dumped)");
}

// The stub starts a grandchild and writes its pid; the grandchild is alive before the end and gone
// after it.
TEST_F(ProcessTest, GrandchildEndsWithItsParent) {
  const fs::path grandchild = dir.path / "grandchild.pid";
  stub("--stub-grandchild " + grandchild.string());
  auto process = start();
  ASSERT_TRUE(process) << process.error();
  ASSERT_TRUE(testing::eventually([&] { return !read_text(grandchild).empty(); }));
  const long pid = std::stol(read_text(grandchild));
  EXPECT_FALSE(gone(pid));
  end(*process);
  EXPECT_TRUE(testing::eventually([&] { return gone(pid); }));
}

// A descendant that left the group for a session of its own is found through
// its parent, whether the stop comes from the controller or from the exit.
TEST_F(ProcessTest, AGrandchildInASessionOfItsOwnEndsWithItsParent) {
  // A label for failure messages and the way the service is stopped.
  struct Case {
    const char* name;
    std::function<void(const std::shared_ptr<ServiceProcess>&)> stop;
  };
  // One stop goes through kill_process_tree, the other through the registry as at program exit.
  const Case cases[] = {
      {"arrêt du service", [&](const std::shared_ptr<ServiceProcess>& p) { end(p); }},
      {"fin du programme", [&](const std::shared_ptr<ServiceProcess>&) { links.registry->end_all(); }},
  };
  // Numbers each case's pid file, so the second case cannot read the first one's pid.
  int n = 0;
  for (const auto& c : cases) {
    // The stub's options are split at blanks: a file name without any.
    const fs::path grandchild = dir.path / ("petit-enfant-" + std::to_string(++n) + ".pid");
    stub("--stub-grandchild " + grandchild.string() + " --stub-own-session");
    auto process = start();
    ASSERT_TRUE(process) << c.name << ": " << process.error();
    ASSERT_TRUE(testing::eventually([&] { return !read_text(grandchild).empty(); })) << c.name;
    const auto pid = static_cast<pid_t>(std::stol(read_text(grandchild)));
    // Waits until the grandchild leads its own session, so the stop must find it through its
    // parent rather than its process group.
    ASSERT_TRUE(testing::eventually([&] { return ::getsid(pid) == pid; })) << c.name << ": no session of its own";
    c.stop(*process);
    // The service itself is gone as soon as the stop returns; the grandchild may take a moment
    // longer.
    EXPECT_TRUE(gone((*process)->pid())) << c.name;
    EXPECT_TRUE(testing::eventually([&] { return gone(pid); })) << c.name;
  }
}

// The service is killed from outside; try_wait is polled until it reports the exit, after which
// the grandchild in its group must be gone too.
TEST_F(ProcessTest, AChildFoundExitedTakesItsGroupAlong) {
  const fs::path grandchild = dir.path / "grandchild.pid";
  stub("--stub-grandchild " + grandchild.string());
  auto process = start();
  ASSERT_TRUE(process) << process.error();
  ASSERT_TRUE(testing::eventually([&] { return !read_text(grandchild).empty(); }));
  const long pid = std::stol(read_text(grandchild));
  ::kill(static_cast<pid_t>((*process)->pid()), SIGKILL);
  std::optional<std::string> exited;
  ASSERT_TRUE(testing::eventually([&] { return (exited = (*process)->try_wait()).has_value(); }));
  EXPECT_EQ(*exited, "signal: 9 (SIGKILL)");
  EXPECT_TRUE(testing::eventually([&] { return gone(pid); }));
}

// The earlier log's text must be gone and the stub's start line present.
TEST_F(ProcessTest, EachStartTruncatesTheLogOfItsMode) {
  fs::create_directories(dir.path / "journaux");
  std::ofstream(dir.path / "journaux" / "llm.log") << "ancien journal\n";
  auto process = start();
  ASSERT_TRUE(process) << process.error();
  end(*process);
  const std::string log = read_text(dir.path / "journaux" / "llm.log");
  EXPECT_EQ(log.find("ancien journal"), std::string::npos);
  EXPECT_NE(log.find("service-stub : démarrage"), std::string::npos);
}

// An earlier service, spawned directly and holding the llm port, is named by the pid file; the new
// start must end it and run a process of its own.
TEST_F(ProcessTest, LeftoverOfAnEarlierRunIsEndedBeforeTheStart) {
  // An earlier run's service, still holding the port, named by the pid file.
  stub("");
  SpawnSpec earlier;
  earlier.program = program;
  earlier.arguments = {"--stub-port", std::to_string(links.llm_port)};
  earlier.log_file = dir.path / "earlier.log";
  auto old = ServiceProcess::spawn(earlier);
  ASSERT_TRUE(old) << old.error();
  std::ofstream(dir.path / "service.pid") << (*old)->pid() << "\n";

  auto process = start();
  ASSERT_TRUE(process) << process.error();
  EXPECT_TRUE(gone((*old)->pid()));
  EXPECT_NE((*process)->pid(), (*old)->pid());
  end(*process);
}

// The pid file names the test process itself: end_leftover_service reports false, leaves the
// process alive and still removes the file.
TEST_F(ProcessTest, PidFileOfAForeignProcessIsLeftAlone) {
  std::ofstream(dir.path / "service.pid") << ::getpid() << "\n";
  EXPECT_FALSE(end_leftover_service(dir.path, links.layout, 1s));
  EXPECT_FALSE(fs::exists(dir.path / "service.pid"));
}

// After end_all the registry refuses new services, so a later start fails.
TEST_F(ProcessTest, RegistryEndsTheRunningServiceAtExitAndRefusesLaterOnes) {
  auto process = start();
  ASSERT_TRUE(process) << process.error();
  links.registry->end_all();
  EXPECT_TRUE(gone((*process)->pid()));
  auto later = start();
  EXPECT_FALSE(later);
}

}  // namespace
}  // namespace velmora::gpu::runtime
