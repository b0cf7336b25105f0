// service-stub: stands in for the local services' executables in tests.
// Behaviour comes from "--stub-*" options, read in this order from a file
// named like the executable plus ".stub" (so a copy renamed "ollama" can be
// steered though the launcher chooses its arguments), from the environment
// variable SERVICE_STUB_OPTS, and from the command line:
//   --stub-port N          port on 127.0.0.1; otherwise "--port N" among the
//                          arguments (ComfyUI's) or OLLAMA_HOST's port
//   --stub-delay-ms D      wait D ms before anything else happens
//   --stub-exit C          then exit with code C instead of serving
//   --stub-never-answer    accept connections but never answer
//   --stub-grandchild F    start a grandchild that sleeps, write its pid to F
//   --stub-own-session     the grandchild starts a session of its own (setsid)
//   --stub-record F        write {argv, cwd, env, pid} as JSON to F at start
//   --stub-sleep           run until signalled, serving nothing
// Without a port it just runs until signalled. SIGTERM and SIGINT end it with 0.
#include "devhub/server.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct Plan {
  std::optional<std::uint16_t> port;
  std::chrono::milliseconds delay{0};
  std::optional<int> exit_code;
  bool never_answer = false;
  bool sleep_only = false;
  std::string grandchild_pid_file;
  bool grandchild_session = false;
  std::string record_file;
};

std::vector<std::string> split_words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

void apply_words(Plan& plan, const std::vector<std::string>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    auto next = [&]() -> std::string { return i + 1 < words.size() ? words[++i] : std::string(); };
    try {
      if (w == "--stub-port")
        plan.port = static_cast<std::uint16_t>(std::stoul(next()));
      else if (w == "--port" && !plan.port)
        plan.port = static_cast<std::uint16_t>(std::stoul(next()));
      else if (w == "--stub-delay-ms")
        plan.delay = std::chrono::milliseconds(std::stol(next()));
      else if (w == "--stub-exit")
        plan.exit_code = std::stoi(next());
      else if (w == "--stub-never-answer")
        plan.never_answer = true;
      else if (w == "--stub-sleep")
        plan.sleep_only = true;
      else if (w == "--stub-grandchild")
        plan.grandchild_pid_file = next();
      else if (w == "--stub-own-session")
        plan.grandchild_session = true;
      else if (w == "--stub-record")
        plan.record_file = next();
    } catch (const std::exception&) {
      std::cerr << "service-stub : valeur invalide après " << w << "\n";
    }
  }
}

std::string self_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

void record(const std::string& file, int argc, char** argv) {
  velmora::Json env = velmora::Json::object();
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  velmora::Json args = velmora::Json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  std::ofstream(file) << velmora::dump_compact(velmora::Json{
      {"argv", args}, {"cwd", std::filesystem::current_path().string()}, {"env", env}, {"pid", getpid()}});
}

[[noreturn]] void wait_for_signal() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  int received = 0;
  sigwait(&stop, &received);
  std::cout << "service-stub : arrêt" << std::endl;
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Plan plan;
  const std::string self = self_path();
  // A grandchild (--stub-grandchild) only sleeps; the options meant for its parent are not its own.
  const bool grandchild = std::getenv("SERVICE_STUB_GRANDCHILD") != nullptr;
  if (std::ifstream file(self + ".stub"); file && !grandchild) {
    std::stringstream text;
    text << file.rdbuf();
    apply_words(plan, split_words(text.str()));
  }
  if (const char* opts = std::getenv("SERVICE_STUB_OPTS"); opts && !grandchild) apply_words(plan, split_words(opts));
  apply_words(plan, std::vector<std::string>(argv + 1, argv + argc));
  if (!plan.port) {
    if (const char* host = std::getenv("OLLAMA_HOST")) {
      std::string h = host;
      if (auto colon = h.rfind(':'); colon != std::string::npos) {
        try {
          plan.port = static_cast<std::uint16_t>(std::stoul(h.substr(colon + 1)));
        } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): a bad port in OLLAMA_HOST sets none
        }
      }
    }
  }

  if (!plan.record_file.empty()) record(plan.record_file, argc, argv);
  if (plan.sleep_only) wait_for_signal();
  std::cout << "service-stub : démarrage (pid " << getpid() << ")" << std::endl;
  std::cerr << "service-stub : journal d'erreurs" << std::endl;

  if (!plan.grandchild_pid_file.empty()) {
    pid_t child = fork();
    if (child == 0) {
      if (plan.grandchild_session) setsid();
      setenv("SERVICE_STUB_GRANDCHILD", "1", 1);
      execl(self.c_str(), self.c_str(), "--stub-sleep", static_cast<char*>(nullptr));
      _exit(127);
    }
    std::ofstream(plan.grandchild_pid_file) << child;
  }

  if (plan.delay.count() > 0) std::this_thread::sleep_for(plan.delay);
  if (plan.exit_code) {
    std::cout << "service-stub : fin avec le code " << *plan.exit_code << std::endl;
    return *plan.exit_code;
  }
  if (!plan.port) wait_for_signal();

  const bool never = plan.never_answer;
  auto server = velmora::devhub::Server::start(
      velmora::devhub::Server::Options{*plan.port, std::nullopt},
      velmora::devhub::Handlers{.http = [never](const velmora::devhub::Request&) {
        velmora::devhub::Reply reply = velmora::devhub::Reply::json(200, velmora::Json{{"version", "0.0.0-stub"}});
        if (never) reply.delay = std::chrono::hours(24 * 365);
        return reply;
      }});
  if (!server) {
    std::cerr << "service-stub : " << server.error() << std::endl;
    return 3;
  }
  std::cout << "service-stub : prêt sur 127.0.0.1:" << (*server)->port() << std::endl;
  wait_for_signal();
}
