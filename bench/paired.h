// Paired runs of a benchmark's side and its baseline: one of each per round,
// so that both see the same moment of a shared machine, and a ratio per
// pair, whose median is the figure (a best-of over each side would pair a
// quiet moment of one with a busy moment of the other).
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>

#include <spawn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace velmora::bench {

inline double seconds_of(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// User and system time together.
inline double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The CPU time this process has used so far, all its threads together.
inline double self_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return cpu_seconds(u);
}

// Runs a program found on PATH with `args` (args[0] its name) and waits for
// it: the CPU time it used, none when it could not start or did not exit 0.
inline std::optional<double> run_counted(const std::vector<std::string>& args) {
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return cpu_seconds(usage);
}

// The middle value, or the mean of the two middle ones.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A timed step, after an untimed preparation (removing the last run's output,
// flushing the disk…).
struct Timed {
  std::function<void()> prepare;
  std::function<void()> run;
};

struct Pair {
  double ours = 0;
  double theirs = 0;
  bool theirs_first = false;
};

// `rounds` pairs; with `alternate`, every other pair runs the baseline first,
// else ours always does (ours, theirs, ours, theirs…).
inline std::vector<Pair> run_pairs(int rounds, bool alternate, const Timed& ours, const Timed& theirs) {
  std::vector<Pair> pairs;
  for (int i = 0; i < rounds; ++i) {
    Pair p;
    p.theirs_first = alternate && i % 2 == 1;
    auto time = [](const Timed& t) {
      if (t.prepare) t.prepare();
      return seconds_of(t.run);
    };
    if (p.theirs_first) p.theirs = time(theirs);
    p.ours = time(ours);
    if (!p.theirs_first) p.theirs = time(theirs);
    pairs.push_back(p);
  }
  return pairs;
}

// Prints each pair (seconds, MiB/s when `mib` is given, and `ratio` of the
// pair), then the median of each column; returns the median ratio.
inline double print_pairs(const std::vector<Pair>& pairs, const char* ours_name, const char* theirs_name,
                          const std::function<double(const Pair&)>& ratio, std::optional<double> mib = std::nullopt) {
  std::printf("  %-6s %-6s %26s %26s %8s\n", "pair", "first", ours_name, theirs_name, "ratio");
  auto cell = [&](double seconds) {
    if (mib)
      std::printf(" %10.3f s %7.1f MiB/s", seconds, *mib / seconds);
    else
      std::printf(" %24.3f s", seconds);
  };
  std::vector<double> ours, theirs, ratios;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& p = pairs[i];
    std::printf("  %-6zu %-6s", i + 1, p.theirs_first ? "theirs" : "ours");
    cell(p.ours);
    cell(p.theirs);
    std::printf(" %8.2f\n", ratio(p));
    ours.push_back(p.ours);
    theirs.push_back(p.theirs);
    ratios.push_back(ratio(p));
  }
  std::printf("  %-13s", "median");
  cell(median(ours));
  cell(median(theirs));
  const double m = median(ratios);
  std::printf(" %8.2f\n", m);
  return m;
}

}  // namespace velmora::bench
