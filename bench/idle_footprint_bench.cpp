// Idle footprint of the launcher beside Chromium in --app mode on the same
// built page: the summed proportional memory (PSS) of each whole process tree
// once the window shows the page and 10 s have passed idle, then its CPU use
// over the next 10 s.
//   velmora_bench_idle_footprint [launcher] [page dist folder]
// Run it under a display, or it restarts itself under xvfb-run and
// dbus-run-session. Chromium runs with --no-sandbox when started as root.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct ProcInfo {
  int ppid = 0;
  std::string comm;
  unsigned long long ticks = 0;  // utime + stime
};

std::map<int, ProcInfo> all_processes() {
  std::map<int, ProcInfo> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    int pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcInfo p;
    p.comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    std::vector<std::string> f;
    while (rest >> field) f.push_back(field);
    if (f.size() < 13) continue;
    p.ppid = std::atoi(f[1].c_str());
    p.ticks = std::stoull(f[11]) + std::stoull(f[12]);
    out[pid] = p;
  }
  return out;
}

std::set<int> tree_of(int root) {
  auto procs = all_processes();
  std::set<int> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, p] : procs)
      if (tree.contains(p.ppid) && tree.insert(pid).second) grew = true;
  }
  return tree;
}

unsigned long long pss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  unsigned long long value = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

unsigned long long tree_pss_kib(int root) {
  unsigned long long sum = 0;
  for (int pid : tree_of(root)) sum += pss_kib(pid);
  return sum;
}

unsigned long long tree_ticks(int root) {
  auto procs = all_processes();
  unsigned long long sum = 0;
  for (int pid : tree_of(root))
    if (auto it = procs.find(pid); it != procs.end()) sum += it->second.ticks;
  return sum;
}

bool tree_has(int root, const std::string& comm_prefix) {
  auto procs = all_processes();
  for (int pid : tree_of(root))
    if (auto it = procs.find(pid); it != procs.end() && it->second.comm.starts_with(comm_prefix)) return true;
  return false;
}

int spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& [k, v] : extra_env) env.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data());
  return pid;
}

void stop(int pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(100ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Serves the built page on 127.0.0.1 for Chromium (its paths are absolute).
class PageServer {
 public:
  explicit PageServer(fs::path root) : root_(std::move(root)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 32);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[8192];
      ssize_t n = ::recv(c, buf, sizeof buf - 1, 0);
      std::string req(buf, n > 0 ? std::size_t(n) : 0);
      std::string path = "/index.html";
      if (auto sp = req.find(' '); sp != std::string::npos) {
        auto end = req.find(' ', sp + 1);
        path = req.substr(sp + 1, end - sp - 1);
        if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
      }
      if (path == "/" || path.find("..") != std::string::npos) path = "/index.html";
      std::ifstream in(root_ / path.substr(1), std::ios::binary);
      std::string body((std::istreambuf_iterator<char>(in)), {});
      std::string type = path.ends_with(".js")     ? "text/javascript"
                         : path.ends_with(".css")  ? "text/css"
                         : path.ends_with(".html") ? "text/html"
                                                   : "application/octet-stream";
      std::string head = std::string(in ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                         "\r\nConnection: close\r\nContent-Type: " + type +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      (void)::send(c, body.data(), body.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  fs::path root_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

struct Figures {
  double pss_mib = 0;
  double cpu_percent = 0;
};

Figures measure(int root, const char* name) {
  std::printf("%s: idle 10 s…\n", name);
  std::fflush(stdout);
  std::this_thread::sleep_for(10s);
  Figures f;
  f.pss_mib = double(tree_pss_kib(root)) / 1024.0;
  auto procs = all_processes();
  for (int pid : tree_of(root))
    std::printf("  %-20s %8.1f MiB\n", procs[pid].comm.c_str(), double(pss_kib(pid)) / 1024.0);
  procs = all_processes();
  auto t0 = tree_ticks(root);
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(10s);
  auto t1 = tree_ticks(root);
  auto after = all_processes();
  for (int pid : tree_of(root))
    if (procs.contains(pid) && after.contains(pid))
      std::printf("  %-20s %8llu ticks of CPU\n", after[pid].comm.c_str(), after[pid].ticks - procs[pid].ticks);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.cpu_percent = 100.0 * double(t1 - t0) / double(::sysconf(_SC_CLK_TCK)) / seconds;
  return f;
}

template <class P>
bool wait_for(P ready, std::chrono::seconds bound) {
  auto give_up = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < give_up) {
    if (ready()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("VELMORA_BENCH_NESTED")) {
    std::vector<std::string> args = {"xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "dbus-run-session", "--"};
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::setenv("VELMORA_BENCH_NESTED", "1", 1);
    std::printf("no display: measuring under Xvfb\n");
    std::fflush(stdout);
    ::execvp("xvfb-run", raw.data());
    std::perror("xvfb-run");
    return 1;
  }
  std::string launcher = argc > 1 ? argv[1] : VELMORA_LAUNCHER_PATH;
  fs::path dist = argc > 2 ? fs::path(argv[2]) : fs::path(VELMORA_SOURCE_DIR) / "page" / "dist";

  auto home = fs::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()));
  for (const char* d : {"config", "data", "cache", "run", "chromium"}) fs::create_directories(home / d);
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
  std::map<std::string, std::string> env = {{"HOME", home.string()},
                                            {"XDG_CONFIG_HOME", (home / "config").string()},
                                            {"XDG_DATA_HOME", (home / "data").string()},
                                            {"XDG_CACHE_HOME", (home / "cache").string()},
                                            {"XDG_RUNTIME_DIR", (home / "run").string()},
                                            {"ASAN_OPTIONS", "detect_leaks=0"}};

  int velmora = spawn({launcher}, env);
  if (!wait_for([&] { return tree_has(velmora, "WebKitWebProces"); }, 60s)) {
    std::fprintf(stderr, "the launcher did not start its web view\n");
    stop(velmora);
    return 1;
  }
  auto ours = measure(velmora, "velmora-launcher");
  stop(velmora);

  Figures theirs;
  bool chromium_ran = false;
  if (fs::exists(dist / "index.html")) {
    PageServer server(dist);
    std::vector<std::string> args = {
        "chromium",       "--app=" + server.url(),      "--user-data-dir=" + (home / "chromium").string(),
        "--no-first-run", "--no-default-browser-check", "--window-size=1100,720"};
    if (::getuid() == 0) args.push_back("--no-sandbox");
    int chromium = spawn(args, env);
    if (chromium > 0 && wait_for([&] { return tree_of(chromium).size() > 3; }, 60s)) {
      theirs = measure(chromium, "chromium --app");
      chromium_ran = true;
    }
    stop(chromium);
  }

  std::printf("\n%-18s %12s %10s\n", "", "PSS (MiB)", "CPU (%)");
  std::printf("%-18s %12.1f %10.2f\n", "velmora-launcher", ours.pss_mib, ours.cpu_percent);
  if (chromium_ran) {
    std::printf("%-18s %12.1f %10.2f\n", "chromium --app", theirs.pss_mib, theirs.cpu_percent);
    std::printf("memory ratio: %.2f (goal: at most 0.50)\n", ours.pss_mib / theirs.pss_mib);
  } else {
    std::printf("chromium --app: not measured (chromium or %s missing)\n", (dist / "index.html").c_str());
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
