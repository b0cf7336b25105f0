// Time from exec to the first paint of the page: the launcher on a fresh
// profile beside Chromium in --app mode showing the same built page, with the
// page's screenshot fake bridge in front of its module (signed-out login
// screen on both sides; see page_baseline.h for how Chromium is started).
//   velmora_bench_first_paint [runs] [launcher] [page folder] [other launcher]
//
// Both sides are observed the same way, from outside, on the bench's own Xvfb:
// X Damage reports every change of the screen's pixels; "mapped" is the first
// top-level window of at least 400x300 mapped, "painted" the first damage
// after which the screen equals that side's settled page (at most 0.5 % of
// the pixels differ). The settled page is taken from one unmeasured warm-up
// run per side, once the screen has not changed for 1.5 s and shows more than
// a flat window. Each run has a fresh HOME (and Chromium a fresh
// --user-data-dir); the runs rotate which side goes first. With [other
// launcher] (an earlier build, say) it runs as a third side in the same
// rounds, and the bench says whether it shows the same settled page. Run it
// pinned (taskset): the sides share the cores. VELMORA_BENCH_SHOTS=<folder>
// keeps the settled pages and any run's last frame that never matched, as PPM.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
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
#include <string>
#include <thread>
#include <vector>

#include "page_baseline.h"

extern char** environ;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int screen_w = 1280, screen_h = 800;

// Spawns in a process group of its own, so that the whole tree can be ended.
pid_t spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& extra_env) {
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
  // The programs' own output would bury the table.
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

void stop_group(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(100ms);
    if (i == 49) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  ::kill(-pid, SIGKILL);  // helpers left behind by the group's leader
}

// The bench's own X server; its display number comes back through -displayfd.
// It never resets, so that no probe's closed connection drops the next client's.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::string size = std::to_string(screen_w) + "x" + std::to_string(screen_h) + "x24";
    pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", size, "-nolisten", "tcp", "-noreset"}, {});
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() { stop_group(pid_); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

class ScreenWatch {
 public:
  explicit ScreenWatch(const std::string& name) {
    dpy_ = XOpenDisplay(name.c_str());
    if (!dpy_) return;
    root_ = DefaultRootWindow(dpy_);
    int event_base, error_base;
    if (!XDamageQueryExtension(dpy_, &event_base, &error_base) || !XShmQueryExtension(dpy_)) {
      XCloseDisplay(dpy_);
      dpy_ = nullptr;
      return;
    }
    damage_event_ = event_base + XDamageNotify;
    XSelectInput(dpy_, root_, SubstructureNotifyMask);
    damage_ = XDamageCreate(dpy_, root_, XDamageReportNonEmpty);
    image_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, 0), 24, ZPixmap, nullptr, &shm_, screen_w, screen_h);
    shm_.shmid = shmget(IPC_PRIVATE, std::size_t(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    XShmAttach(dpy_, &shm_);
    XSync(dpy_, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);
  }
  ~ScreenWatch() {
    if (!dpy_) return;
    XShmDetach(dpy_, &shm_);
    XDestroyImage(image_);
    shmdt(shm_.shmaddr);
    XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  std::vector<std::uint32_t> grab() {
    XShmGetImage(dpy_, root_, image_, 0, 0, AllPlanes);
    std::vector<std::uint32_t> px(std::size_t(screen_w) * screen_h);
    for (int y = 0; y < screen_h; ++y)
      std::memcpy(&px[std::size_t(y) * screen_w], image_->data + std::size_t(y) * image_->bytes_per_line,
                  std::size_t(screen_w) * 4);
    return px;
  }

  // Pixels of the screen now that differ from `ref`.
  std::size_t differing(const std::vector<std::uint32_t>& ref) {
    XShmGetImage(dpy_, root_, image_, 0, 0, AllPlanes);
    std::size_t n = 0;
    for (int y = 0; y < screen_h; ++y) {
      auto* row = reinterpret_cast<const std::uint32_t*>(image_->data + std::size_t(y) * image_->bytes_per_line);
      const auto* want = &ref[std::size_t(y) * screen_w];
      for (int x = 0; x < screen_w; ++x) n += (row[x] & 0xffffff) != (want[x] & 0xffffff);
    }
    return n;
  }

  enum class Seen { nothing, mapped, damaged };

  // Waits for the next map of a large top-level window or change of pixels.
  Seen next(Clock::time_point until) {
    for (;;) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == damage_event_) {
          XDamageSubtract(dpy_, damage_, None, None);
          return Seen::damaged;
        }
        if (ev.type == MapNotify && ev.xmap.event == root_ && !ev.xmap.override_redirect) {
          XWindowAttributes a;
          if (XGetWindowAttributes(dpy_, ev.xmap.window, &a) && a.width >= 400 && a.height >= 300) return Seen::mapped;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return Seen::nothing;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, int(left));
    }
  }

  void drain() {
    XSync(dpy_, False);
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
    }
    XDamageSubtract(dpy_, damage_, None, None);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_ = nullptr;
  Window root_ = 0;
  int damage_event_ = 0;
  Damage damage_ = 0;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
};

struct Run {
  double mapped_ms = -1;
  double painted_ms = -1;
};

// With VELMORA_BENCH_SHOTS set, the settled pages and the last frame of a
// run that never showed its page are written there, to see what differed.
void write_ppm(const std::vector<std::uint32_t>& px, const std::string& name) {
  const char* dir = std::getenv("VELMORA_BENCH_SHOTS");
  if (!dir || px.empty()) return;
  std::ofstream out(fs::path(dir) / (name + ".ppm"), std::ios::binary);
  out << "P6\n" << screen_w << " " << screen_h << "\n255\n";
  for (auto p : px) {
    char rgb[3] = {char((p >> 16) & 0xff), char((p >> 8) & 0xff), char(p & 0xff)};
    out.write(rgb, 3);
  }
}

// A page has gradients, text and a logo; a window still waiting for its
// content is one or two flat colours.
bool looks_like_page(const std::vector<std::uint32_t>& px) {
  std::set<std::uint32_t> colours;
  for (auto p : px)
    if (colours.insert(p & 0xffffff).second && colours.size() >= 64) return true;
  return false;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// One start of a side. With `reference`, stops at the first frame equal to it;
// without, waits for the screen to settle and stores it there.
Run observe(ScreenWatch& screen, const std::function<pid_t()>& start, const std::vector<std::uint32_t>* reference,
            std::vector<std::uint32_t>* settled) {
  screen.drain();
  Run run;
  auto t0 = Clock::now();
  pid_t pid = start();
  const auto give_up = t0 + 40s;
  auto last_change = t0;
  const std::size_t tolerance = std::size_t(screen_w) * screen_h / 200;
  while (pid > 0) {
    auto until = reference || run.mapped_ms < 0 ? give_up : std::min(give_up, last_change + 1500ms);
    auto seen = screen.next(until);
    if (seen == ScreenWatch::Seen::mapped && run.mapped_ms < 0) run.mapped_ms = ms_since(t0);
    if (seen == ScreenWatch::Seen::damaged) {
      double at = ms_since(t0);
      last_change = Clock::now();
      if (reference && run.mapped_ms >= 0 && screen.differing(*reference) <= tolerance) {
        run.painted_ms = at;
        break;
      }
    }
    if (seen == ScreenWatch::Seen::nothing) {
      if (Clock::now() >= give_up) {
        write_ppm(screen.grab(), "unmatched-" + std::to_string(pid));
        break;
      }
      // Quiet, but perhaps only a blank window waiting for its content.
      if (auto frame = screen.grab(); looks_like_page(frame)) {
        *settled = std::move(frame);
        break;
      }
      last_change = Clock::now();
    }
  }
  stop_group(pid);
  std::this_thread::sleep_for(300ms);
  return run;
}

struct Side {
  std::string name;
  std::function<pid_t(const fs::path& home)> start;
  std::vector<std::uint32_t> reference = {};
  std::vector<Run> runs = {};
};

void print_row(const char* what, std::vector<double> v) {
  std::erase_if(v, [](double x) { return x < 0; });
  if (v.empty()) {
    std::printf("  %-8s %8s\n", what, "none");
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("  %-8s %8.0f %8.0f %8.0f\n", what, v.front(), v[v.size() / 2], v.back());
}

}  // namespace

int main(int argc, char** argv) {
  // The launcher wants a session bus; the bench brings its own X server.
  if (!std::getenv("VELMORA_BENCH_NESTED")) {
    std::vector<std::string> args = {"dbus-run-session", "--"};
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::setenv("VELMORA_BENCH_NESTED", "1", 1);
    ::execvp("dbus-run-session", raw.data());
    std::perror("dbus-run-session");
    return 1;
  }
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::string launcher = argc > 2 ? argv[2] : VELMORA_LAUNCHER_PATH;
  fs::path page_dir = argc > 3 ? fs::path(argv[3]) : fs::path(VELMORA_SOURCE_DIR) / "page";
  std::string other_launcher = argc > 4 ? argv[4] : "";
  if (!fs::exists(page_dir / "dist" / "index.html")) {
    std::fprintf(stderr, "%s missing: build the page first\n", (page_dir / "dist" / "index.html").c_str());
    return 1;
  }

  Xvfb xvfb;
  if (xvfb.display().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  ScreenWatch screen(xvfb.display());
  if (!screen.ok()) {
    std::fprintf(stderr, "no X display with Damage and MIT-SHM at %s\n", xvfb.display().c_str());
    return 1;
  }
  velmora::bench::PageServer server(page_dir / "dist", page_dir);
  auto base = fs::temp_directory_path() / ("velmora-paint-" + std::to_string(::getpid()));
  int serial = 0;
  auto next_home = [&] { return base / std::to_string(serial++); };
  const std::string display = xvfb.display();

  // The figures compare the two sides within one run; the machine's load says
  // how far they are from an idle machine's.
  std::printf("load average at start: %s", velmora::bench::read_whole_file("/proc/loadavg").c_str());
  std::vector<Side> sides;
  sides.push_back({"velmora-launcher", [&](const fs::path& home) {
                     auto env = velmora::bench::fresh_home(home);
                     env["DISPLAY"] = display;
                     return spawn({launcher}, env);
                   }});
  sides.push_back({"chromium --app", [&](const fs::path& home) {
                     auto env = velmora::bench::fresh_home(home);
                     env["DISPLAY"] = display;
                     return spawn(velmora::bench::chromium_command(server.url(), home / "chromium"), env);
                   }});
  if (!other_launcher.empty())
    sides.push_back({"other launcher", [&](const fs::path& home) {
                       auto env = velmora::bench::fresh_home(home);
                       env["DISPLAY"] = display;
                       return spawn({other_launcher}, env);
                     }});

  for (auto& side : sides) {
    auto home = next_home();
    auto warm = observe(
        screen, [&] { return side.start(home); }, nullptr, &side.reference);
    if (side.reference.empty()) {
      std::fprintf(stderr, "%s: no window showed a settled page\n", side.name.c_str());
      return 1;
    }
    std::printf("%s: warm-up mapped at %.0f ms, page settled\n", side.name.c_str(), warm.mapped_ms);
    write_ppm(side.reference, "settled-" + std::to_string(&side - sides.data()));
  }
  // A change that speeds the paint must not change what is painted.
  if (sides.size() > 2) {
    std::size_t differ = 0;
    for (std::size_t p = 0; p < sides[0].reference.size(); ++p)
      differ += (sides[0].reference[p] & 0xffffff) != (sides[2].reference[p] & 0xffffff);
    if (differ == 0)
      std::printf("other launcher: same settled page\n");
    else
      std::printf("other launcher: settled page differs in %zu pixels\n", differ);
  }
  std::printf("\n%-5s %-18s %10s %10s\n", "run", "", "mapped", "painted");
  for (int i = 0; i < runs; ++i) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      auto& side = sides[(std::size_t(i) + k) % sides.size()];
      auto home = next_home();
      auto run = observe(
          screen, [&] { return side.start(home); }, &side.reference, nullptr);
      side.runs.push_back(run);
      std::printf("%-5d %-18s %10.0f %10.0f\n", i + 1, side.name.c_str(), run.mapped_ms, run.painted_ms);
      std::fflush(stdout);
    }
  }

  std::printf("\nms after exec (%d runs)  %8s %8s %8s\n", runs, "min", "median", "max");
  for (auto& side : sides) {
    std::printf("%s\n", side.name.c_str());
    std::vector<double> mapped, painted, after;
    for (const auto& r : side.runs) {
      mapped.push_back(r.mapped_ms);
      painted.push_back(r.painted_ms);
      after.push_back(r.painted_ms >= 0 && r.mapped_ms >= 0 ? r.painted_ms - r.mapped_ms : -1);
    }
    print_row("mapped", mapped);
    print_row("painted", painted);
    print_row("map→paint", after);
  }
  std::printf("load average at end: %s", velmora::bench::read_whole_file("/proc/loadavg").c_str());
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
