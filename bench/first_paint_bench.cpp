// Time from exec to the first paint of the page: the launcher on a fresh
// profile beside Chromium in --app mode showing the same built page, with the
// page's screenshot fake bridge in front of its module (signed-out login
// screen on both sides).
//   velmora_bench_first_paint [runs] [launcher] [page folder]
//
// Both sides are observed the same way, from outside, on the bench's own Xvfb:
// X Damage reports every change of the screen's pixels; "mapped" is the first
// top-level window of at least 400x300 mapped, "painted" the first damage
// after which the screen equals that side's settled page (at most 0.5 % of
// the pixels differ). The settled page is taken from one unmeasured warm-up
// run per side, once the screen has not changed for 1.5 s and shows more than
// a flat window. Each run has a fresh HOME (and Chromium a fresh
// --user-data-dir); the pairs alternate which side goes first. Run it pinned
// (taskset): both sides share the cores. VELMORA_BENCH_SHOTS=<folder> keeps
// the settled pages and any run's last frame that never matched, as PPM.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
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

extern char** environ;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int screen_w = 1280, screen_h = 800;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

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

// Serves the built page from memory on 127.0.0.1, the fake bridge inlined at
// the head of the document as the launcher injects its own bridge script.
class PageServer {
 public:
  PageServer(const fs::path& dist, const fs::path& page_dir) {
    for (const auto& e : fs::recursive_directory_iterator(dist))
      if (e.is_regular_file()) files_["/" + fs::relative(e.path(), dist).string()] = read_file(e.path());
    std::string doc = files_["/index.html"];
    std::string bridge = read_file(page_dir / "e2e" / "fake-bridge.js");
    auto at = doc.find("<script type=\"module\"");
    if (at != std::string::npos) doc.insert(at, "<script>" + bridge + "</script>\n    ");
    files_["/index.html"] = doc;
    files_["/__e2e/default-snapshot.json"] = read_file(page_dir / "fixtures" / "default-snapshot.json");

    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 64);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/index.html?scenario=login"; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::thread([this, c] { answer(c); }).detach();
    }
  }
  void answer(int c) {
    std::string req;
    char buf[8192];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, std::size_t(n));
    }
    std::string path = "/index.html";
    if (auto sp = req.find(' '); sp != std::string::npos) {
      path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
    }
    if (path == "/") path = "/index.html";
    auto it = files_.find(path);
    auto type = path.ends_with(".js")     ? "text/javascript"
                : path.ends_with(".css")  ? "text/css"
                : path.ends_with(".html") ? "text/html"
                : path.ends_with(".json") ? "application/json"
                                          : "application/font-woff";
    const std::string empty;
    const std::string& body = it != files_.end() ? it->second : empty;
    std::string head = std::string(it != files_.end() ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                       "\r\nConnection: close\r\nContent-Type: " + type +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL | MSG_MORE);
    (void)::send(c, body.data(), body.size(), MSG_NOSIGNAL);
    ::close(c);
  }
  std::map<std::string, std::string> files_;  // read-only once serving
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The bench's own X server; its display number comes back through -displayfd.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::string size = std::to_string(screen_w) + "x" + std::to_string(screen_h) + "x24";
    pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", size, "-nolisten", "tcp"}, {});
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

std::map<std::string, std::string> fresh_home(const fs::path& home) {
  for (const char* d : {"config", "data", "cache", "run", "chromium"}) fs::create_directories(home / d);
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()},
          {"XDG_RUNTIME_DIR", (home / "run").string()}};
}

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
  PageServer server(page_dir / "dist", page_dir);
  auto base = fs::temp_directory_path() / ("velmora-paint-" + std::to_string(::getpid()));
  int serial = 0;
  auto next_home = [&] { return base / std::to_string(serial++); };
  const std::string display = xvfb.display();

  // The figures compare the two sides within one run; the machine's load says
  // how far they are from an idle machine's.
  std::printf("load average at start: %s", read_file("/proc/loadavg").c_str());
  std::vector<Side> sides;
  sides.push_back({"velmora-launcher", [&](const fs::path& home) {
                     auto env = fresh_home(home);
                     env["DISPLAY"] = display;
                     return spawn({launcher}, env);
                   }});
  sides.push_back({"chromium --app", [&](const fs::path& home) {
                     auto env = fresh_home(home);
                     env["DISPLAY"] = display;
                     std::vector<std::string> args = {"chromium",
                                                      "--app=" + server.url(),
                                                      "--user-data-dir=" + (home / "chromium").string(),
                                                      "--no-first-run",
                                                      "--no-default-browser-check",
                                                      "--password-store=basic",
                                                      "--window-size=1100,720",
                                                      "--disable-features=Translate",
                                                      "--lang=fr"};
                     // As root Chromium needs --no-sandbox; --test-type keeps the
                     // warning bar about it from pushing the page down.
                     if (::getuid() == 0) args.insert(args.end(), {"--no-sandbox", "--test-type"});
                     return spawn(args, env);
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
  std::printf("\n%-5s %-18s %10s %10s\n", "run", "", "mapped", "painted");
  for (int i = 0; i < runs; ++i) {
    for (int k = 0; k < 2; ++k) {
      auto& side = sides[std::size_t((i + k) % 2)];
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
  std::printf("load average at end: %s", read_file("/proc/loadavg").c_str());
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
