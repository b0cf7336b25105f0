// Idle footprint of the launcher beside a bare WebKit view with the
// launcher's settings (velmora_bench_bare_webview) and Chromium in --app
// mode, the three showing the same built page with the page's fake bridge
// (signed-out login screen; see page_baseline.h for how Chromium is started).
// Once the page is up and 10 s have passed idle: each whole process tree's
// unique physical pages (every page the tree maps counted once, by its frame
// number in /proc/PID/pagemap), its summed proportional memory (PSS) and its
// unshared part (USS); then the tree's CPU use over the next 15 s.
//   velmora_bench_idle_footprint [runs] [launcher] [page folder] [other launcher]
// Each run starts every side on a fresh profile, one after the other, in an
// order that rotates; an other launcher (an earlier build, say) is one more
// side measured the same way. Each process of a tree is shown by its role
// (the UI, web and network processes; Chromium's --type), and the WebKit
// sides' memory is split by mapping (/proc/PID/smaps: each library, the heap,
// anonymous memory), medians over the runs. The launcher's own share is its
// unique pages less the bare view's in the same run.
// PSS splits the pages a tree shares with processes outside it among them:
// beside another WebKit program it falls, and a run measured beside one is
// marked. Unique pages do not move with what else runs; reading frame numbers
// needs root or CAP_SYS_ADMIN (without, the kernel reports them as zero, and
// the benchmark says so). Run it under a display, or it restarts itself under
// scripts/with-xvfb and dbus-run-session; pin it (taskset) on a shared machine.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "page_baseline.h"

extern char** environ;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct ProcInfo {
  int ppid = 0;
  std::string comm;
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
    std::string state;
    rest >> state >> p.ppid;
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

struct Memory {
  unsigned long long pss_kib = 0;
  unsigned long long uss_kib = 0;
};

// A process's part in its tree: the launcher's UI process (the root) and
// WebKit's web and network processes; Chromium's browser (the root) and the
// others by their --type.
std::string role_of(int pid, int root, const char* root_role) {
  if (pid == root) return root_role;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string cmdline{std::istreambuf_iterator<char>(in), {}};
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');  // Chromium's children rewrite theirs as one string
  if (auto at = cmdline.find("--type="); at != std::string::npos)
    return cmdline.substr(at + 7, cmdline.find(' ', at) - at - 7);
  if (cmdline.find("WebKitWebProcess") != std::string::npos) return "web";
  if (cmdline.find("WebKitNetworkProcess") != std::string::npos) return "network";
  return all_processes()[pid].comm;
}

// A mapping's group: a file by its name, else the kernel's name ([heap],
// [stack], [anon:…]), else "[anon]".
std::string mapping_group(const std::string& header) {
  std::istringstream fields(header);
  std::string range, perms, offset, dev, inode, name;
  fields >> range >> perms >> offset >> dev >> inode;
  std::getline(fields >> std::ws, name);
  if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
  if (name.empty()) return "[anon]";
  if (name.front() == '[') return name;
  return fs::path(name).filename().string();
}

using Mappings = std::map<std::string, Memory>;

// Walks /proc/PID/smaps: `mapping` with each mapping's header line (its
// range first), `field` with each of its "Key: N kB" lines.
void walk_smaps(int pid, const std::function<void(const std::string& header)>& mapping,
                const std::function<void(const std::string& key, unsigned long long kib)>& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key.empty()) continue;
    if (key.back() != ':') {
      mapping(line);
      continue;
    }
    unsigned long long kib = 0;
    if (fields >> kib) field(key, kib);
  }
}

// PSS and USS of each mapping group of a process.
Mappings mappings_of(int pid) {
  Mappings out;
  Memory* current = nullptr;
  walk_smaps(
      pid, [&](const std::string& header) { current = &out[mapping_group(header)]; },
      [&](const std::string& key, unsigned long long kib) {
        if (!current) return;
        if (key == "Pss:") current->pss_kib += kib;
        if (key == "Private_Clean:" || key == "Private_Dirty:") current->uss_kib += kib;
      });
  return out;
}

Memory memory_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Memory m;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    unsigned long long kib = 0;
    if (!(fields >> key >> kib)) continue;  // the header line names the range
    if (key == "Pss:") m.pss_kib = kib;
    if (key == "Private_Clean:" || key == "Private_Dirty:") m.uss_kib += kib;
  }
  return m;
}

// Address ranges of a process with pages in memory or swapped out: WebKit
// reserves large ranges it hardly touches, whose page tables need no walk.
std::vector<std::pair<std::uint64_t, std::uint64_t>> resident_ranges(int pid) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::pair<std::uint64_t, std::uint64_t> range;
  walk_smaps(
      pid,
      [&](const std::string& header) {
        char* dash = nullptr;
        range.first = std::strtoull(header.c_str(), &dash, 16);
        range.second = *dash == '-' ? std::strtoull(dash + 1, nullptr, 16) : range.first;
      },
      [&](const std::string& key, unsigned long long kib) {
        if ((key == "Rss:" || key == "Swap:") && kib > 0 && (out.empty() || out.back() != range))
          out.push_back(range);
      });
  return out;
}

struct UniquePages {
  std::uint64_t bytes = 0;
  bool frames_hidden = false;  // present pages whose frame numbers all read as zero
};

// The tree's unique pages: each page any of its processes maps, counted once
// by its physical frame number (a page in swap, by its swap entry), however
// many of them map it and whatever else maps it too.
UniquePages unique_pages(const std::set<int>& tree) {
  constexpr std::uint64_t present = 1ULL << 63, swapped = 1ULL << 62, frame_bits = (1ULL << 55) - 1;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::unordered_set<std::uint64_t> frames;
  std::uint64_t present_pages = 0, zero_frames = 0;
  std::vector<std::uint64_t> entries(1 << 16);
  for (int pid : tree) {
    int fd = ::open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    for (const auto& [start, end] : resident_ranges(pid))
      for (std::uint64_t at = start / page; at < end / page;) {
        const auto want = std::min<std::uint64_t>(entries.size(), end / page - at);
        const ssize_t got = ::pread(fd, entries.data(), want * 8, static_cast<off_t>(at * 8));
        if (got < 8) break;
        for (std::size_t i = 0; i < std::size_t(got) / 8; ++i) {
          const auto e = entries[i];
          if (e & present) {
            ++present_pages;
            if ((e & frame_bits) == 0) ++zero_frames;
            else frames.insert(e & frame_bits);
          } else if (e & swapped) {
            frames.insert(swapped | (e & frame_bits));  // apart from every frame number
          }
        }
        at += std::uint64_t(got) / 8;
      }
    ::close(fd);
  }
  return {frames.size() * page, present_pages > 0 && zero_frames == present_pages};
}

// WebKit's own processes (web, network, GPU: their names start with
// "WebKit") outside the measured tree: they map the same libraries, so the
// tree's PSS falls while they run.
std::set<int> other_webkit_processes(const std::set<int>& tree) {
  std::set<int> out;
  for (const auto& [pid, p] : all_processes())
    if (!tree.contains(pid) && p.comm.starts_with("WebKit")) out.insert(pid);
  return out;
}

// Nanoseconds on a CPU of every thread of the tree (schedstat: finer than the
// 10 ms ticks of stat, which an idle tree hardly moves).
std::map<int, unsigned long long> thread_cpu_ns(const std::set<int>& tree) {
  std::map<int, unsigned long long> out;
  for (int pid : tree) {
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream in(t.path() / "schedstat");
      unsigned long long ns = 0;
      if (in >> ns) out[std::atoi(t.path().filename().c_str())] = ns;
    }
  }
  return out;
}

bool tree_has(int root, const std::string& comm_prefix) {
  auto procs = all_processes();
  for (int pid : tree_of(root))
    if (auto it = procs.find(pid); it != procs.end() && it->second.comm.starts_with(comm_prefix)) return true;
  return false;
}

// Spawns in a process group of its own, so that the whole tree can be ended;
// the programs' own output would bury the table.
int spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!extra_env.contains(kv.substr(0, kv.find('=')))) env.push_back(kv);
  }
  for (const auto& [k, v] : extra_env) env.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &quiet, &attr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&quiet);
  posix_spawnattr_destroy(&attr);
  return pid;
}

void stop_group(int pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(100ms);
    if (i == 99) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  ::kill(-pid, SIGKILL);  // helpers left behind by the group's leader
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

struct Figures {
  double unique_mib = -1;  // unknown too when the frame numbers are hidden
  bool frames_hidden = false;
  std::size_t other_webkit = 0;  // WebKit processes of other programs seen while measuring
  double pss_mib = -1;
  double uss_mib = -1;
  double cpu_percent = -1;
  std::map<std::string, Memory> processes = {};   // by role (roles shared by several are summed)
  std::map<std::string, Mappings> mappings = {};  // by role, when asked for
};

Figures measure(int root, bool by_mapping, const char* root_role) {
  std::this_thread::sleep_for(10s);
  Figures f;
  f.pss_mib = f.uss_mib = 0;
  auto tree = tree_of(root);
  auto others = other_webkit_processes(tree);
  const auto unique = unique_pages(tree);
  f.frames_hidden = unique.frames_hidden;
  if (!unique.frames_hidden) f.unique_mib = double(unique.bytes) / 1048576.0;
  for (int pid : tree) {
    auto m = memory_of(pid);
    f.pss_mib += double(m.pss_kib) / 1024.0;
    f.uss_mib += double(m.uss_kib) / 1024.0;
    const auto role = role_of(pid, root, root_role);
    auto& sum = f.processes[role];
    sum.pss_kib += m.pss_kib;
    sum.uss_kib += m.uss_kib;
    if (by_mapping)
      for (const auto& [group, mm] : mappings_of(pid)) {
        auto& g = f.mappings[role][group];
        g.pss_kib += mm.pss_kib;
        g.uss_kib += mm.uss_kib;
      }
  }
  auto before = thread_cpu_ns(tree);
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(15s);
  const auto tree_after = tree_of(root);
  auto after = thread_cpu_ns(tree_after);
  others.merge(other_webkit_processes(tree_after));
  f.other_webkit = others.size();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  unsigned long long used = 0;
  for (const auto& [tid, ns] : after) {
    auto it = before.find(tid);
    used += ns - (it != before.end() && it->second <= ns ? it->second : 0);
  }
  f.cpu_percent = 100.0 * double(used) / 1e9 / seconds;
  return f;
}

struct Side {
  std::string name;
  std::function<int(const fs::path& home)> start;
  std::function<bool(int pid)> up;
  const char* root_role = "UI";
  bool by_mapping = true;  // its memory is split by mapping
  std::vector<Figures> runs = {};
};

double median(std::vector<double> v) {
  std::erase_if(v, [](double x) { return x < 0; });
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print_row(const char* what, std::vector<double> v, const char* format) {
  std::erase_if(v, [](double x) { return x < 0; });
  if (v.empty()) {
    std::printf("  %-12s %9s\n", what, "none");
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("  %-12s ", what);
  for (double x : {v.front(), v[v.size() / 2], v.back()}) std::printf(format, x);
  std::printf("\n");
}

double median_kib(const Side& side, const std::string& role, const std::string& group, bool uss) {
  std::vector<double> v;
  for (const auto& f : side.runs) {
    if (f.pss_mib < 0) continue;
    double kib = 0;
    if (auto r = f.mappings.find(role); r != f.mappings.end())
      if (auto g = r->second.find(group); g != r->second.end())
        kib = double(uss ? g->second.uss_kib : g->second.pss_kib);
    v.push_back(kib);
  }
  return median(v);
}

// The WebKit sides' memory by process and mapping group (median PSS and USS
// over the runs, MiB), largest first, groups under 0.5 MiB PSS summed.
void print_mappings(const std::vector<Side>& sides) {
  std::vector<const Side*> launchers;
  for (const auto& side : sides)
    if (side.by_mapping) launchers.push_back(&side);
  std::set<std::string> roles;
  for (const auto* side : launchers)
    for (const auto& f : side->runs)
      for (const auto& [role, m] : f.mappings) roles.insert(role);
  for (const auto& role : roles) {
    std::printf("\n%s process by mapping (median MiB) ", role.c_str());
    for (const auto* side : launchers) std::printf(" | %s PSS  USS", side->name.c_str());
    std::printf("\n");
    std::set<std::string> groups;
    for (const auto* side : launchers)
      for (const auto& f : side->runs)
        if (auto r = f.mappings.find(role); r != f.mappings.end())
          for (const auto& [group, m] : r->second) groups.insert(group);
    std::vector<std::pair<double, std::string>> order;
    for (const auto& g : groups) {
      double most = 0;
      for (const auto* side : launchers) most = std::max(most, median_kib(*side, role, g, false));
      order.emplace_back(most, g);
    }
    std::sort(order.rbegin(), order.rend());
    std::vector<double> rest(launchers.size() * 2, 0);
    for (const auto& [most, g] : order) {
      if (most < 512) {
        for (std::size_t k = 0; k < launchers.size(); ++k) {
          rest[2 * k] += median_kib(*launchers[k], role, g, false);
          rest[2 * k + 1] += median_kib(*launchers[k], role, g, true);
        }
        continue;
      }
      std::printf("  %-40.40s", g.c_str());
      for (const auto* side : launchers)
        std::printf(" %8.1f %6.1f", median_kib(*side, role, g, false) / 1024, median_kib(*side, role, g, true) / 1024);
      std::printf("\n");
    }
    std::printf("  %-40s", "(the rest)");
    for (std::size_t k = 0; k < launchers.size(); ++k)
      std::printf(" %8.1f %6.1f", rest[2 * k] / 1024, rest[2 * k + 1] / 1024);
    std::printf("\n");
  }
}

// Median over the runs of one side's figure less another's in the same run,
// as text: "not measured" when no run has both.
std::string median_difference(const Side& a, const Side& b, double Figures::*figure) {
  std::vector<double> v;
  for (std::size_t i = 0; i < std::min(a.runs.size(), b.runs.size()); ++i)
    if (a.runs[i].*figure >= 0 && b.runs[i].*figure >= 0) v.push_back(a.runs[i].*figure - b.runs[i].*figure);
  if (v.empty()) return "not measured";
  std::sort(v.begin(), v.end());
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", v[v.size() / 2]);
  return text;
}

double median_of(const Side& side, double Figures::*figure) {
  std::vector<double> v;
  for (const auto& f : side.runs) v.push_back(f.*figure);
  return median(v);
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("VELMORA_BENCH_NESTED")) {
    // An Xvfb that picks a free display itself: another program starting one
    // at the same moment cannot take the same.
    const std::string with_xvfb = (fs::path(VELMORA_SOURCE_DIR) / "scripts" / "with-xvfb").string();
    std::vector<std::string> args = {with_xvfb, "-screen", "0", "1280x800x24", "--", "dbus-run-session", "--"};
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::setenv("VELMORA_BENCH_NESTED", "1", 1);
    std::printf("no display: measuring under Xvfb\n");
    std::fflush(stdout);
    ::execv(raw[0], raw.data());
    std::perror(raw[0]);
    return 1;
  }
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string launcher = argc > 2 ? argv[2] : VELMORA_LAUNCHER_PATH;
  fs::path page_dir = argc > 3 ? fs::path(argv[3]) : fs::path(VELMORA_SOURCE_DIR) / "page";
  std::string other_launcher = argc > 4 ? argv[4] : "";
  const bool with_page = fs::exists(page_dir / "dist" / "index.html");
  if (!with_page)
    std::printf("bare WebKit view and chromium --app: not measured (%s missing)\n",
                (page_dir / "dist" / "index.html").c_str());

  auto base = fs::temp_directory_path() / ("velmora-idle-" + std::to_string(::getpid()));
  int serial = 0;
  std::optional<velmora::bench::PageServer> server;
  if (with_page) server.emplace(page_dir / "dist", page_dir);

  std::vector<Side> sides;
  auto webkit_up = [](int pid) { return tree_has(pid, "WebKitWebProces"); };
  auto launcher_side = [&](std::string name, std::string program) {
    sides.push_back({std::move(name),
                     [&, program](const fs::path& home) { return spawn({program}, velmora::bench::fresh_home(home)); },
                     webkit_up});
  };
  launcher_side("velmora-launcher", launcher);
  if (!other_launcher.empty()) launcher_side("other launcher", other_launcher);
  const Side* bare = nullptr;
  const Side* chromium = nullptr;
  if (with_page) {
    sides.push_back({"bare WebKit view",
                     [&](const fs::path& home) {
                       return spawn({VELMORA_BARE_VIEW_PATH, server->url()}, velmora::bench::fresh_home(home));
                     },
                     webkit_up});
    sides.push_back({"chromium --app",
                     [&](const fs::path& home) {
                       return spawn(velmora::bench::chromium_command(server->url(), home / "chromium"),
                                    velmora::bench::fresh_home(home));
                     },
                     [](int pid) { return tree_of(pid).size() > 3; }, "browser", false});
    bare = &sides[sides.size() - 2];
    chromium = &sides.back();
  }

  std::printf("load average at start: %s", velmora::bench::read_whole_file("/proc/loadavg").c_str());
  std::printf("\n%-5s %-18s %12s %10s %10s %9s %7s\n", "run", "", "unique (MiB)", "PSS (MiB)", "USS (MiB)", "CPU (%)",
              "others");
  bool frames_hidden = false;
  int runs_beside_webkit = 0;
  for (int i = 0; i < runs; ++i) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      auto& side = sides[(std::size_t(i) + k) % sides.size()];
      auto home = base / std::to_string(serial++);
      int pid = side.start(home);
      Figures f;
      if (pid > 0 && wait_for([&] { return side.up(pid); }, 60s)) f = measure(pid, side.by_mapping, side.root_role);
      stop_group(pid);
      std::error_code ec;
      fs::remove_all(home, ec);
      side.runs.push_back(f);
      frames_hidden = frames_hidden || f.frames_hidden;
      if (f.other_webkit > 0) ++runs_beside_webkit;
      std::printf("%-5d %-18s %12.1f %10.1f %10.1f %9.2f %7zu ", i + 1, side.name.c_str(), f.unique_mib, f.pss_mib,
                  f.uss_mib, f.cpu_percent, f.other_webkit);
      for (const auto& [role, m] : f.processes)
        std::printf(" %s %.1f/%.1f", role.c_str(), double(m.pss_kib) / 1024, double(m.uss_kib) / 1024);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  std::printf("(others: WebKit processes of other programs running during the measurement; by role: PSS/USS)\n");

  std::printf("\n%d runs %16s %9s %9s\n", runs, "min", "median", "max");
  for (auto& side : sides) {
    std::vector<double> unique, pss, uss, cpu;
    for (const auto& f : side.runs) {
      unique.push_back(f.unique_mib);
      pss.push_back(f.pss_mib);
      uss.push_back(f.uss_mib);
      cpu.push_back(f.cpu_percent);
    }
    std::printf("%s\n", side.name.c_str());
    print_row("unique (MiB)", unique, " %9.1f");
    print_row("PSS (MiB)", pss, " %9.1f");
    print_row("USS (MiB)", uss, " %9.1f");
    print_row("CPU (%)", cpu, " %9.2f");
    std::set<std::string> roles;
    for (const auto& f : side.runs)
      for (const auto& [role, m] : f.processes) roles.insert(role);
    for (const auto& role : roles) {
      std::vector<double> role_pss, role_uss;
      for (const auto& f : side.runs)
        if (auto it = f.processes.find(role); it != f.processes.end()) {
          role_pss.push_back(double(it->second.pss_kib) / 1024);
          role_uss.push_back(double(it->second.uss_kib) / 1024);
        }
      print_row((role + " PSS").c_str(), role_pss, " %9.1f");
      print_row((role + " USS").c_str(), role_uss, " %9.1f");
    }
  }
  print_mappings(sides);

  std::printf("\n");
  if (frames_hidden)
    std::printf("PHYSICAL FRAME NUMBERS READ AS ZERO: unique pages not measured (reading them from "
                "/proc/PID/pagemap needs root or CAP_SYS_ADMIN)\n");
  if (runs_beside_webkit > 0)
    std::printf("%d of %zu measurements ran beside WebKit processes of other programs: PSS falls by the pages "
                "shared with them, unique pages do not\n",
                runs_beside_webkit, sides.size() * std::size_t(runs));
  else
    std::printf("no WebKit process of another program ran during the measurements\n");
  if (chromium) {
    std::printf("median ratios to chromium --app, for information:");
    for (const auto& side : sides)
      if (&side != chromium) {
        auto ratio = [&](double Figures::*figure) {
          const double ours = median_of(side, figure), theirs = median_of(*chromium, figure);
          char text[16] = "none";
          if (ours > 0 && theirs > 0) std::snprintf(text, sizeof text, "%.2f", ours / theirs);
          return std::string(text);
        };
        std::printf("\n  %-18s unique %s  PSS %s", side.name.c_str(), ratio(&Figures::unique_mib).c_str(),
                    ratio(&Figures::pss_mib).c_str());
      }
    std::printf("\n");
  }
  if (bare)
    for (const auto& side : sides)
      if (side.root_role == std::string_view("UI") && &side != bare)
        std::printf("%s's own share over the bare WebKit view (median of each run's difference): unique %s "
                    "(goal: at most 14 MiB), PSS %s\n",
                    side.name.c_str(), median_difference(side, *bare, &Figures::unique_mib).c_str(),
                    median_difference(side, *bare, &Figures::pss_mib).c_str());
  std::printf("launcher's CPU goal: under 0.30 %%\n");
  std::printf("load average at end: %s", velmora::bench::read_whole_file("/proc/loadavg").c_str());
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
