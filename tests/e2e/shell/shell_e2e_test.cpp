// The real launcher under Xvfb and a D-Bus session (ctest runs this binary
// through scripts/with-xvfb and dbus-run-session), driven by WebKitWebDriver where the
// page is involved. Each test gives the launcher folders of its own.
#include "devhub/server.h"
#include "devhub/tls.h"
#include "platform/popup_gate.h"
#include "support/files.h"
#include "support/test_ca.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// Last: Xlib defines macros (None, Status) that clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::testing::read_text;

namespace {

// Bounded polling: the bound only keeps a broken run from hanging.
bool wait_until(const std::function<bool()>& ready, std::chrono::seconds bound) {
  auto give_up = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < give_up) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ready();
}

struct Home {
  fs::path root;
  Home() {
    // Each test runs in a process of its own; the name stays short, since the
    // single-instance socket under it must fit a socket address.
    root = fs::temp_directory_path() / ("velmora-e2e-" + std::to_string(::getpid()));
    fs::remove_all(root);
    for (const char* d : {"config", "data", "cache", "run"}) fs::create_directories(root / d);
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", root.string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_CACHE_HOME", (root / "cache").string()},
            {"XDG_RUNTIME_DIR", (root / "run").string()},
            // GTK and WebKit keep caches alive until exit; leak reports there are not ours.
            {"ASAN_OPTIONS", "detect_leaks=0"}};
  }
  fs::path log_file() const { return root / "data" / "cloud.velmora.launcher" / "logs" / "velmora.log"; }
  // The launcher's single-instance socket (a build-tree program's name carries
  // a mark of its build folder), or where an installed one's would be.
  fs::path socket() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root / "run", ec)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with("cloud.velmora.launcher") && name.ends_with(".sock")) return entry.path();
    }
    return root / "run" / "cloud.velmora.launcher.sock";
  }
};

// Stands in for the system's program for `types` (URL schemes as
// "x-scheme-handler/<scheme>", or MIME types): a script that runs `first_lines`
// and then notes each address it is given, one a line, in the file returned.
fs::path register_test_handler(const Home& home, const std::vector<std::string>& types,
                               const std::string& first_lines = "") {
  const auto noted = home.root / "opened.txt";
  const auto handler = home.root / "handler.sh";
  std::ofstream(handler) << "#!/bin/sh\n" << first_lines << "printf '%s\\n' \"$1\" >> '" << noted.string() << "'\n";
  fs::permissions(handler, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(home.root / "data" / "applications");
  std::ofstream entry(home.root / "data" / "applications" / "velmora-test-handler.desktop");
  entry << "[Desktop Entry]\nType=Application\nName=Programme de test\nExec=" << handler.string() << " %u\nMimeType=";
  for (const auto& type : types) entry << type << ';';
  entry << '\n';
  std::ofstream defaults(home.root / "config" / "mimeapps.list");
  defaults << "[Default Applications]\n";
  for (const auto& type : types) defaults << type << "=velmora-test-handler.desktop\n";
  return noted;
}

struct Process {
  pid_t pid = -1;
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& overrides) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : overrides) env[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) pid = -1;
  }
  // Exit status, or none when it still runs after `bound`.
  std::optional<int> wait_exit(std::chrono::seconds bound) {
    std::optional<int> status;
    wait_until(
        [&] {
          int s = 0;
          if (pid > 0 && ::waitpid(pid, &s, WNOHANG) == pid) {
            status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
            pid = -1;
          }
          return status.has_value();
        },
        bound);
    return status;
  }
  ~Process() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!wait_exit(10s)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// A connection to the test's X server. A window listed by XQueryTree may be
// gone when it is read: that error is expected (the read fails and the window
// is skipped), where Xlib's default handler would end the test process.
Display* open_display() {
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  return XOpenDisplay(nullptr);
}

using WindowVisit = std::function<bool(Display*, Window, const XWindowAttributes&)>;

// Hands each viewable top-level window to `visit` until it returns false;
// false when the display cannot be opened.
bool each_viewable_window(const WindowVisit& visit) {
  Display* display = open_display();
  if (!display) return false;
  Window root_window, parent, *children = nullptr;
  unsigned count = 0;
  XQueryTree(display, DefaultRootWindow(display), &root_window, &parent, &children, &count);
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attrs;
    if (XGetWindowAttributes(display, children[i], &attrs) && attrs.map_state == IsViewable &&
        !visit(display, children[i], attrs))
      break;
  }
  if (children) XFree(children);
  XFlush(display);
  XCloseDisplay(display);
  return true;
}

// How many viewable top-level windows pass `test`; -1 without a display.
int viewable_windows(const WindowVisit& test) {
  int found = 0;
  const bool read = each_viewable_window([&](Display* display, Window window, const XWindowAttributes& attrs) {
    if (test(display, window, attrs)) ++found;
    return true;
  });
  return read ? found : -1;
}

// Titled "Velmora" and at least main-window sized.
bool is_main_window(Display* display, Window window, const XWindowAttributes& attrs) {
  char* name = nullptr;
  if (attrs.width < 700 || !XFetchName(display, window, &name) || !name) return false;
  const bool main = std::string(name) == "Velmora";
  XFree(name);
  return main;
}

int mapped_main_windows() { return viewable_windows(is_main_window); }

// Writes an image read from the X server as an RGB PNG.
bool write_png(const fs::path& file, XImage* image, int width, int height) {
  FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, out);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<unsigned char> row(std::size_t(width) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      row[x * 3] = (p >> 16) & 0xff;
      row[x * 3 + 1] = (p >> 8) & 0xff;
      row[x * 3 + 2] = p & 0xff;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(out);
  return true;
}

// Writes the first viewable main window as PNG.
bool save_main_window_png(const fs::path& file) {
  bool saved = false;
  each_viewable_window([&](Display* display, Window window, const XWindowAttributes& attrs) {
    if (!is_main_window(display, window, attrs)) return true;
    if (XImage* image = XGetImage(display, window, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap)) {
      saved = write_png(file, image, attrs.width, attrs.height);
      XDestroyImage(image);
    }
    return false;
  });
  return saved;
}

// Whether `pid` has started a web process (the main view is loading).
bool has_web_process(pid_t pid) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid && comm.starts_with("WebKitWebProces")) return true;
  }
  return false;
}

// The launchers running with `home` as their home (defined below).
std::vector<pid_t> launchers_of(const Home& home);

// The resident memory of `root` and of every process under it (WebKit's
// web and network processes), in KiB.
std::uint64_t tree_rss_kib(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string line = read_text(e.path() / "stat");
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[pid_t(std::stoi(name))] = ppid;
  }
  std::uint64_t total = 0;
  for (const auto& [pid, ppid] : parent) {
    pid_t up = pid;
    while (up > 1 && up != root) up = parent.contains(up) ? parent[up] : 0;
    if (up != root) continue;
    std::istringstream status(read_text(fs::path("/proc") / std::to_string(pid) / "status"));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmRSS:")) total += std::stoull(line.substr(6));
  }
  return total;
}

// A failed socket call throws, so the test stops there rather than on port 0 later.
[[noreturn]] void socket_failed(int fd, const char* what) {
  const int error = errno;
  if (fd >= 0) ::close(fd);
  throw std::system_error(error, std::generic_category(), what);
}

int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    socket_failed(fd, "free port on 127.0.0.1");
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A one-page HTTP site on 127.0.0.1, port chosen by the system, answering
// every path with its page and noting the paths asked for.
class LoopbackSite {
 public:
  explicit LoopbackSite(std::string page = "<!doctype html><title>site</title><p>site de test</p>") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) socket_failed(fd_, "test site on 127.0.0.1");
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(fd_, 16) != 0)
      socket_failed(fd_, "test site on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, body = std::move(page)] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        auto got = ::recv(c, buf, sizeof buf, 0);
        std::string head(buf, got > 0 ? std::size_t(got) : 0);
        if (auto sp = head.find(' '); sp != std::string::npos) {
          std::lock_guard lock(mutex_);
          requests_.push_back(head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1));
        }
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~LoopbackSite() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The W3C WebDriver protocol over libcurl.
// The built-in page, as the main window shows it.
constexpr const char* page_url = "velmora://localhost/index.html";

class WebDriver {
 public:
  explicit WebDriver(const Home& home, const std::map<std::string, std::string>& extra = {})
      : port_(free_loopback_port()) {
    auto env = home.env();
    for (const auto& [k, v] : extra) env[k] = v;
    driver_.emplace(std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)}, env);
    wait_until([&] { return request("GET", "/status").has_value(); }, 30s);
  }
  ~WebDriver() {
    if (!session_.empty()) (void)request("DELETE", "/session/" + session_);
  }

  bool start(const std::string& binary, const std::vector<std::string>& extra_args = {}) {
    Json args = Json::array({"--automation"});
    for (const auto& arg : extra_args) args.push_back(arg);
    Json options = {{"binary", binary}, {"args", args}};
    Json caps;
    caps["capabilities"]["alwaysMatch"]["webkitgtk:browserOptions"] = options;
    auto answer = request("POST", "/session", caps);
    if (!answer || !(*answer)["value"].contains("sessionId")) {
      last_error_ = answer ? answer->dump() : "no answer";
      return false;
    }
    session_ = (*answer)["value"]["sessionId"];
    return true;
  }
  Json call(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    auto answer = request(method, "/session/" + session_ + path, body);
    return answer ? (*answer)["value"] : Json();
  }
  Json execute_async(const std::string& script) {
    return call("POST", "/execute/async", {{"script", script}, {"args", Json::array()}});
  }
  // Clicks the first element matching `css` as the user would (a user gesture for the page).
  Json click(const std::string& css) {
    auto found = call("POST", "/element", {{"using", "css selector"}, {"value", css}});
    if (!found.is_object() || found.empty()) return found;
    return call("POST", "/element/" + found.begin()->get<std::string>() + "/click");
  }
  // Starts the launcher and waits for its built-in page.
  bool start_on_page(const std::vector<std::string>& extra_args = {}) {
    if (!start(VELMORA_LAUNCHER_PATH, extra_args)) return false;
    if (wait_until([&] { return call("GET", "/url") == page_url; }, 30s)) return true;
    last_error_ = "page : " + call("GET", "/url").dump();
    return false;
  }
  const std::string& last_error() const { return last_error_; }

 private:
  std::optional<Json> request(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    CURL* curl = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    std::string out, payload = body.dump();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 300L);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
          static_cast<std::string*>(u)->append(p, s * n);
          return s * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return std::nullopt;
    auto parsed = Json::parse(out, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  }

  int port_;
  std::optional<Process> driver_;
  std::string session_;
  std::string last_error_;
};

const char* invoke_script = R"JS(
  const done = arguments[arguments.length - 1];
  const [cmd, args] = %s;
  if (!window.__velmora) { done({absent: true}); return; }
  window.__velmora.invoke(cmd, args).then((ok) => done({ok}), (err) => done({err}));
)JS";

std::string invoke(const std::string& cmd, const Json& args) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, invoke_script, Json::array({cmd, args}).dump().c_str());
  return buf;
}

}  // namespace

// The tests poll the server with connections of their own, each closed at
// once: a server that reset as its last client left would drop the connection
// of a program starting meanwhile. A reset also clears the root window's
// properties, which shows it.
TEST(ShellEndToEnd, TheTestServerKeepsItsStateWhenItsLastClientLeaves) {
  Display* writer = open_display();
  ASSERT_NE(writer, nullptr);
  const Atom name = XInternAtom(writer, "_VELMORA_ESSAI", False);
  const unsigned char value[] = "reste";
  XChangeProperty(writer, DefaultRootWindow(writer), name, XA_STRING, 8, PropModeReplace, value, 5);
  XCloseDisplay(writer);
  Display* reader = open_display();
  ASSERT_NE(reader, nullptr);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* read = nullptr;
  XGetWindowProperty(reader, DefaultRootWindow(reader), XInternAtom(reader, "_VELMORA_ESSAI", False), 0, 16, False,
                     XA_STRING, &type, &format, &count, &left, &read);
  const std::string kept = read ? std::string(reinterpret_cast<char*>(read), count) : std::string();
  if (read) XFree(read);
  XCloseDisplay(reader);
  EXPECT_EQ(kept, "reste");
}

TEST(ShellEndToEnd, MainPageLoadsFromTheOwnOriginAndCallsEtat) {
  Home home;
  WebDriver driver(home);
  ASSERT_TRUE(driver.start_on_page()) << driver.last_error();

  auto etat = driver.execute_async(invoke("etat", Json::object()));
  ASSERT_TRUE(etat.contains("ok")) << etat.dump();
  EXPECT_EQ(etat["ok"]["version"], "0.5.0");
  EXPECT_EQ(etat["ok"]["connexion"], "non_connecte");
  EXPECT_TRUE(etat["ok"]["gpu"].is_object());

  auto unknown = driver.execute_async(invoke("Etat", Json::object()));
  EXPECT_EQ(unknown["err"], "Command Etat not found") << unknown.dump();
  auto bad = driver.execute_async(invoke("autostart", {{"actif", "oui"}}));
  EXPECT_EQ(bad["err"], "invalid args `actif` for command `autostart`: invalid type: string, expected a boolean");

  // The main view stays on the program's own origin and opens no window.
  auto stay = driver.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const opened = window.open('http://127.0.0.1:9/');
    location.href = 'http://127.0.0.1:9/';
    setTimeout(() => done({href: location.href, opened: opened === null}), 300);
  )JS");
  EXPECT_EQ(stay, (Json{{"href", "velmora://localhost/index.html"}, {"opened", true}})) << stay.dump();
  EXPECT_EQ(driver.call("GET", "/url"), page_url);

  // Let the page draw, then keep what it shows.
  wait_until(
      [&] {
        auto r = driver.execute_async(
            "arguments[0](document.querySelector('#root') && document.querySelector('#root').childElementCount > 0)");
        return r == true;
      },
      20s);
  // The screenshot is taken from the X server: what the user would see.
  fs::create_directories(VELMORA_ARTIFACTS_DIR);
  auto file = fs::path(VELMORA_ARTIFACTS_DIR) / "main-window.png";
  ASSERT_TRUE(save_main_window_png(file));
  std::ifstream in(file, std::ios::binary);
  std::string head(8, '\0');
  in.read(head.data(), 8);
  EXPECT_EQ(head.substr(1, 3), "PNG");

  // Showing the page and the window's icon loads no GL driver (and LLVM with
  // it) into the program, only into WebKit's web process, and no SVG renderer.
  const auto launchers = launchers_of(home);
  ASSERT_EQ(launchers.size(), 1u);
  const std::string maps = read_text("/proc/" + std::to_string(launchers.front()) + "/maps");
  ASSERT_FALSE(maps.empty());
  for (const char* library : {"libLLVM", "swrast_dri", "libGLX_mesa", "librsvg"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is loaded";
}

TEST(ShellEndToEnd, AnApplicationWindowOnAnHttpSiteReachesNoCommand) {
  Home home;
  LoopbackSite site;
  WebDriver driver(home);
  ASSERT_TRUE(driver.start(VELMORA_LAUNCHER_PATH)) << driver.last_error();
  auto created = driver.call("POST", "/window/new", {{"type", "window"}});
  ASSERT_TRUE(created.contains("handle")) << created.dump();
  driver.call("POST", "/window", {{"handle", created["handle"]}});
  driver.call("POST", "/url", {{"url", site.url()}});
  ASSERT_TRUE(wait_until([&] { return driver.call("GET", "/url") == site.url(); }, 30s));

  auto reach = driver.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
    fetch('velmora://localhost/index.html').then(() => 'loaded', () => 'blocked').then((asset) =>
      done({bridge: typeof window.__velmora, handler: !!mh, asset}));
  )JS");
  EXPECT_EQ(reach, (Json{{"bridge", "undefined"}, {"handler", false}, {"asset", "blocked"}})) << reach.dump();
}

TEST(ShellEndToEnd, CacheMapsNoWindowAndASecondLaunchMapsIt) {
  Home home;
  Process first({VELMORA_LAUNCHER_PATH, "--cache"}, home.env());
  ASSERT_GT(first.pid, 0);
  // Set up and loading its page: the single-instance socket and the web process exist.
  ASSERT_TRUE(wait_until([&] { return fs::exists(home.socket()) && has_web_process(first.pid); }, 60s));
  EXPECT_EQ(mapped_main_windows(), 0);

  Process second({VELMORA_LAUNCHER_PATH}, home.env());
  EXPECT_EQ(second.wait_exit(30s), 0) << "the second launch hands over and ends";
  EXPECT_TRUE(wait_until([] { return mapped_main_windows() == 1; }, 30s));

  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(first.wait_exit(30s), 0);
  EXPECT_FALSE(fs::exists(home.socket()));
}

// Replies are made in the JavaScript context each message arrived in: a flood
// of calls, answers and 1.5 KB errors leaves the launcher running.
TEST(ShellEndToEnd, TheBridgeSurvivesAFloodOfCalls) {
  Home home;
  WebDriver driver(home);
  ASSERT_TRUE(driver.start_on_page()) << driver.last_error();
  driver.call("POST", "/timeouts", {{"script", 280000}});

  auto flood = driver.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const v = window.__velmora;
    const name = 'x'.repeat(1500);
    (async () => {
      let sequential = 0, concurrent = 0, errors = 0;
      for (let i = 0; i < 30000; i++) if ((await v.invoke('etat')).version === '0.5.0') sequential++;
      const all = await Promise.all(Array.from({ length: 10000 }, () => v.invoke('etat').then((s) => s.version)));
      concurrent = all.filter((version) => version === '0.5.0').length;
      const chain = async () => {
        for (let i = 0; i < 1000; i++) {
          try { await v.invoke(name); } catch (e) { if (e === `Command ${name} not found`) errors++; }
        }
      };
      await Promise.all(Array.from({ length: 6 }, chain));
      done({ sequential, concurrent, errors });
    })().catch((e) => done({ failed: String(e) }));
  )JS");
  EXPECT_EQ(flood, (Json{{"sequential", 30000}, {"concurrent", 10000}, {"errors", 6000}})) << flood.dump();
  auto after = driver.execute_async(invoke("etat", Json::object()));
  EXPECT_EQ(after["ok"]["version"], "0.5.0") << after.dump();
}

// A remote page in an application window that keeps aiming its window at the
// program's address, with the event hook defined, is sent no event while the
// main view gets them. The page reports to its own server what it receives,
// so that nothing is lost when the window ends on an error page.
TEST(ShellEndToEnd, ARemotePageAimedAtTheProgramsAddressGetsNoEvent) {
  Home home;
  LoopbackSite site(R"(<!doctype html><title>site</title><script>
    const report = (what) => fetch(what, { keepalive: true }).catch(() => {});
    window.__velmora = { __emit(event) { report('/seen/' + encodeURIComponent(event)); } };
    const started = Date.now();
    const aim = () => {
      if (Date.now() - started > 4000) { report('/done'); return; }
      report('/aim');
      location.href = 'velmora://localhost/index.html';
      setTimeout(aim, 1);
    };
    setTimeout(aim, 500);
  </script>)");
  WebDriver driver(home);
  ASSERT_TRUE(driver.start_on_page()) << driver.last_error();
  auto main_handle = driver.call("GET", "/window");
  auto created = driver.call("POST", "/window/new", {{"type", "window"}});
  ASSERT_TRUE(created.contains("handle")) << created.dump();
  driver.call("POST", "/window", {{"handle", created["handle"]}});
  driver.call("POST", "/url", {{"url", site.url()}});

  // Meanwhile the main page changes the state: each change is an "etat" event.
  driver.call("POST", "/window", {{"handle", main_handle}});
  driver.call("POST", "/timeouts", {{"script", 60000}});
  auto main_saw = driver.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    let events = 0;
    const stop = window.__velmora.listen('etat', () => { events++; });
    const started = Date.now();
    const tick = () => {
      if (Date.now() - started > 5000) { stop(); done(events); return; }
      window.__velmora.invoke('deconnexion').catch(() => {}).then(() => setTimeout(tick, 10));
    };
    tick();
  )JS");
  EXPECT_TRUE(main_saw.is_number() && main_saw.get<int>() > 0) << main_saw.dump();

  auto requests = site.requests();
  auto count = [&](std::string_view prefix) {
    return std::ranges::count_if(requests, [&](const std::string& r) { return r.starts_with(prefix); });
  };
  std::string all;
  for (const auto& r : requests) all += r + " ";
  EXPECT_GT(count("/aim"), 0) << all;
  EXPECT_EQ(count("/seen/"), 0) << all;
}

// An https link of the built-in page, clicked by the user, opens in the
// user's browser (here a script that notes its argument); an http link, or a
// script's own navigation, opens nothing, and the page stays.
TEST(ShellEndToEnd, AnHttpsLinkOfThePageOpensInTheBrowser) {
  Home home;
  // The browser notes the address, and any of the switches the launcher sets for WebKit and GTK at its start,
  // which the programs it opens must not inherit.
  auto switches = home.root / "switches.txt";
  auto noted = register_test_handler(
      home, {"x-scheme-handler/https", "x-scheme-handler/http"},
      "env | grep -E '^(WEBKIT_DISABLE_DMABUF_RENDERER|WEBKIT_WEB_RENDER_DEVICE_FILE|GDK_GL)=' >> '" +
          switches.string() + "'\n");

  WebDriver driver(home);
  ASSERT_TRUE(driver.start_on_page()) << driver.last_error();
  auto added = driver.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    for (const [id, href] of [['plain', 'http://links.example/plain'], ['secure', 'https://links.example/aide?x=1']]) {
      const a = document.createElement('a');
      a.id = id;
      a.href = href;
      a.textContent = id;
      a.style = 'position:fixed;top:' + (id === 'plain' ? 10 : 60) + 'px;left:10px;z-index:99999;font-size:30px';
      document.body.append(a);
    }
    location.href = 'https://links.example/scripted';
    done(true);
  )JS");
  ASSERT_EQ(added, true);
  driver.click("#plain");
  driver.click("#secure");
  // The http click came first: its refusal is in the log before the https line is noted.
  EXPECT_TRUE(wait_until(
      [&] {
        return read_text(home.log_file()).find("lien refusé (https uniquement) : http://links.example/plain") !=
               std::string::npos;
      },
      20s))
      << read_text(home.log_file());
  ASSERT_TRUE(wait_until([&] { return read_text(noted).ends_with("\n"); }, 20s));
  EXPECT_EQ(read_text(noted), "https://links.example/aide?x=1\n");
  EXPECT_EQ(read_text(switches), "");
  EXPECT_EQ(driver.call("GET", "/url"), page_url);
}

// "externe" and "jeu" applications reach the handler of their scheme with the
// address exactly as the catalogue wrote it: an https address with its scheme
// in capitals and blanks, a launch address that no URL parser takes.
TEST(ShellEndToEnd, ExternalAndGameAddressesReachTheirHandlerAsWritten) {
  Home home;
  auto noted = register_test_handler(home, {"x-scheme-handler/https", "x-scheme-handler/steam"});

  WebDriver driver(home);
  ASSERT_TRUE(driver.start_on_page()) << driver.last_error();
  const std::pair<Json, std::string> cases[] = {
      {{{"id", "ext"}, {"type", "externe"}, {"url", "HTTPS://Links.Example/un chemin/É?q=a b#x"}},
       "HTTPS://Links.Example/un chemin/É?q=a b#x"},
      {{{"id", "jeu"}, {"type", "jeu"}, {"lancer", "steam://a b/rungameid/42?x=%41"}, {"url", "http://x"}},
       "steam://a b/rungameid/42?x=%41"},
  };
  std::string expected;
  for (const auto& [entry, address] : cases) {
    auto opened = driver.execute_async(invoke("ouvrir_appli", {{"appli", entry}}));
    EXPECT_TRUE(opened.contains("ok")) << opened.dump();
    expected += address + "\n";
    // One launch at a time: the handler's lines come in the order of the calls.
    EXPECT_TRUE(wait_until([&] { return read_text(noted) == expected; }, 20s)) << read_text(noted);
  }
}

namespace {

// An application page that opens new windows when clicked (five bands of
// 130 px, 140 px apart): a link with a target, window.open, a blank window
// that it then sends to an address (as sign-in flows do), a mailto: link with
// a target and window.open of a file: address. It answers each pop-up's
// message and reports to its site what it sees.
const char* opener_page = R"(<!doctype html><meta charset=utf-8><title>Ouvreur</title>
<style>
  body { margin: 0 }
  .bande { position: fixed; left: 0; width: 100%; height: 130px; margin: 0; border: 0; display: block; font-size: 40px }
</style>
<a class=bande style="top:0" href="/fenetre?via=lien" target=_blank rel=opener>lien</a>
<button class=bande style="top:140px" id=ouvrir>window.open</button>
<button class=bande style="top:280px" id=vide>fenêtre vide</button>
<a class=bande style="top:420px" href="mailto:quelquun@example.com" target=_blank>mailto</a>
<button class=bande style="top:560px" id=fichier>file</button>
<script>
  const report = (fields) => fetch('/rapport?' + new URLSearchParams(fields));
  localStorage.setItem('cle', 'partagee');
  document.getElementById('ouvrir').onclick = () => window.open('/fenetre?via=open', 'appel', 'width=600,height=500');
  document.getElementById('vide').onclick = () => {
    window.open('', 'connexion', 'width=500,height=600').location.href = '/fenetre?via=vide';
  };
  document.getElementById('fichier').onclick = () =>
    report({ etape: 'fichier', nul: window.open('file:///etc/hostname') === null });
  addEventListener('message', (e) => {
    if (e.origin !== location.origin) return;
    report({ etape: 'message', via: e.data.via, opener: e.data.opener });
    e.source.postMessage({ reponse: e.data.via }, location.origin);
  });
  report({ etape: 'pret' });
</script>)";

// The pop-up: posts to its opener, reports the opener's answer with what it
// sees of the application (initialisation script, cookie, storage), then
// closes itself once the site lets it. The call's pop-up asks for the microphone.
const char* popup_page = R"(<!doctype html><meta charset=utf-8><title>Fenêtre</title><p>fenêtre</p>
<script>
  const via = new URLSearchParams(location.search).get('via');
  const report = (fields) => fetch('/rapport?' + new URLSearchParams({ etape: 'fenetre', via, ...fields }));
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  if (via === 'open') navigator.mediaDevices.getUserMedia({ audio: true }).catch(() => {});
  addEventListener('message', async (e) => {
    if (e.origin !== location.origin) return;
    await report({ recu: e.data.reponse, script: window.__velmoraTest === 1, cookie: document.cookie,
                   stockage: localStorage.getItem('cle') });
    while ((await (await fetch('/fermer?via=' + via)).text()) !== 'oui') await pause(100);
    window.close();
  });
  if (window.opener) window.opener.postMessage({ via, opener: true }, location.origin);
  else report({ sansOuvreur: true });
</script>)";

// An application page that is one button filling its window, named `id`,
// followed by `script` (which has a `report` to the site).
std::string one_button_page(const std::string& title, const std::string& id, const std::string& script) {
  return "<!doctype html><meta charset=utf-8><title>" + title + R"(</title>
<style>
  body { margin: 0 }
  button { position: fixed; inset: 0; width: 100%; height: 100%; font-size: 40px }
</style>
<button id=)" +
         id + ">" + id + R"(</button>
<script>
  const report = (fields) => fetch('/rapport?' + new URLSearchParams(fields));
)" + script +
         "</script>";
}

// An application page whose one click asks for a thousand blank windows,
// as a hostile page may, and reports how many it got.
const std::string burst_page = one_button_page("Rafale", "rafale", R"(
  let clic = 0;
  document.getElementById('rafale').onclick = () => {
    let ouvertes = 0;
    for (let i = 0; i < 1000; ++i) if (window.open('about:blank', '', 'width=200,height=150')) ++ouvertes;
    report({ etape: 'rafale', clic: ++clic, ouvertes });
  };
  report({ etape: 'pret' });
)");

// An application page that shows a notification when clicked (the
// permission asked on the user's gesture) and reports its click.
const std::string notifying_page = one_button_page("Notifiant", "notifier", R"(
  document.getElementById('notifier').onclick = async () => {
    const permission = await Notification.requestPermission();
    const notice = new Notification('Nouvelle note', { body: 'Lucas a partagé « Courses »' });
    notice.onclick = () => report({ etape: 'clic' });
    report({ etape: 'montree', permission });
  };
  report({ etape: 'pret' });
)");

// An https site on 127.0.0.1 whose certificate a throwaway CA signs: its page
// holds an iframe, both report to the site what they see of the window.
// "/ouvreur" and "/fenetre" are the opener page above and its pop-up.
class HttpsAppSite {
 public:
  HttpsAppSite() : ca_(velmora::testing::TestCa::create({"localhost"}, {"127.0.0.1"})) {
    velmora::devhub::Server::Options options;
    options.tls =
        velmora::devhub::TlsIdentity{ca_.ca_cert_pem, ca_.server_cert_pem + ca_.ca_cert_pem, ca_.server_key_pem};
    velmora::devhub::Handlers handlers;
    handlers.http = [this](const velmora::devhub::Request& request) {
      using velmora::devhub::Reply;
      const std::string path = request.path();
      if (path == "/rapport") {
        std::lock_guard lock(mutex_);
        reports_.push_back(request.target);
        return Reply::text(204, "");
      }
      const char* report = R"(<script>
        const mh = window.webkit && window.webkit.messageHandlers;
        fetch('/rapport?où=' + (window === window.top ? 'haut' : 'cadre') + '&script=' + (window.__velmoraTest === 1) +
              '&velmora=' + !!(mh && mh.velmora) + '&pont=' + typeof window.__velmora);
      </script>)";
      if (path == "/cadre") return Reply::html(std::string("<!doctype html><title>cadre</title>") + report);
      // Whether this window's web context also takes the site's certificate
      // from the host named by "autre" (the certificate names both hosts).
      if (path == "/sonde")
        return Reply::html(R"(<!doctype html><title>Sonde</title><script>
          const other = new URLSearchParams(location.search).get('autre');
          fetch('https://' + other + ':' + location.port + '/cadre', {mode: 'no-cors'})
            .then(() => 'acceptee', () => 'refusee')
            .then((r) => fetch('/rapport?hote=' + location.hostname + '&autre=' + r));
        </script>)");
      const bool from_view = request.header("User-Agent").value_or("").find("AppleWebKit") != std::string::npos;
      if (path == "/session" && from_view) {
        const auto cookie = request.header("Cookie");
        {
          std::lock_guard lock(mutex_);
          session_cookies_.push_back(cookie.value_or(""));
        }
        auto reply = Reply::html("<!doctype html><title>Session</title><p>session</p>");
        if (!cookie) reply.with_header("Set-Cookie", "session=ouverte; Max-Age=86400; Path=/; Secure");
        return reply;
      }
      if (path == "/ouvreur") return Reply::html(opener_page).with_header("Set-Cookie", "appli=oui; Path=/; Secure");
      if (path == "/rafale") return Reply::html(burst_page);
      if (path == "/notifiant") return Reply::html(notifying_page);
      if (path == "/fenetre") {
        std::lock_guard lock(mutex_);
        popup_cookies_.push_back(request.header("Cookie").value_or(""));
        return Reply::html(popup_page);
      }
      if (path == "/fermer") {
        std::lock_guard lock(mutex_);
        return Reply::text(200, closable_.contains(request.query("via").value_or("")) ? "oui" : "non");
      }
      if (path == "/favicon.ico") return Reply::text(200, read_text(icon_file_), "image/png");
      if (path == "/telechargement")
        return Reply::text(200, "contenu", "application/octet-stream")
            .with_header("Content-Disposition", "attachment; filename=\"note.txt\"");
      return Reply::html(std::string("<!doctype html><title>Site</title><iframe src=/cadre></iframe>") + report);
    };
    auto started = velmora::devhub::Server::start(std::move(options), std::move(handlers));
    if (!started) throw std::runtime_error(started.error());
    server_ = std::move(*started);
  }
  ~HttpsAppSite() { server_->stop(); }

  // The files the launcher is pointed at: the CA added to the system's roots
  // (the HTTP client) and the site's certificate (the application windows).
  std::map<std::string, std::string> env(const Home& home) {
    auto bundle = home.root / "bundle.pem";
    auto cert = home.root / "site.pem";
    EXPECT_TRUE(velmora::devhub::write_ca_bundle(bundle, ca_.ca_cert_pem));
    EXPECT_TRUE(velmora::devhub::write_pem_file(cert, ca_.server_cert_pem));
    icon_file_ = home.root / "icone.png";
    write_icon(icon_file_);
    return {{"SSL_CERT_FILE", bundle.string()},
            {"VELMORA_TEST_APP_CERT", cert.string()},
            {"VELMORA_TEST_APP_INIT_SCRIPT", "window.__velmoraTest = 1;"}};
  }
  // The site as the development hub at `hub_url`: the launcher's hub, whose
  // certificate the development aid names; no aid of the application windows' own.
  std::map<std::string, std::string> dev_hub_env(const Home& home, const std::string& hub_url) {
    auto bundle = home.root / "bundle.pem";
    auto cert = home.root / "hub.pem";
    EXPECT_TRUE(velmora::devhub::write_ca_bundle(bundle, ca_.ca_cert_pem));
    EXPECT_TRUE(velmora::devhub::write_pem_file(cert, ca_.server_cert_pem));
    fs::create_directories(home.root / "config" / "cloud.velmora.launcher");
    std::ofstream(home.root / "config" / "cloud.velmora.launcher" / "reglages.json")
        << Json{{"hub_url", hub_url}}.dump();
    return {{"SSL_CERT_FILE", bundle.string()}, {"VELMORA_DEV_HUB_CERT", cert.string()}};
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(server_->port()) + "/"; }
  int port() const { return server_->port(); }
  std::vector<std::string> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // The Cookie header of each visit of "/session" by a web view ("" without).
  std::vector<std::string> session_cookies() const {
    std::lock_guard lock(mutex_);
    return session_cookies_;
  }
  // The Cookie header of each load of the pop-up page.
  std::vector<std::string> popup_cookies() const {
    std::lock_guard lock(mutex_);
    return popup_cookies_;
  }
  // The pop-up opened as `via` may close itself.
  void let_close(const std::string& via) {
    std::lock_guard lock(mutex_);
    closable_.insert(via);
  }

 private:
  static void write_icon(const fs::path& file) {
    FILE* out = std::fopen(file.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, out);
    png_set_IHDR(png, info, 48, 48, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<unsigned char> row(48 * 4);
    for (int x = 0; x < 48; ++x) row[x * 4] = 200, row[x * 4 + 3] = 255;
    for (int y = 0; y < 48; ++y) png_write_row(png, row.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
  }

  velmora::testing::TestCa ca_;
  std::unique_ptr<velmora::devhub::Server> server_;
  fs::path icon_file_;
  mutable std::mutex mutex_;
  std::vector<std::string> reports_;
  std::vector<std::string> session_cookies_;
  std::vector<std::string> popup_cookies_;
  std::set<std::string> closable_;
};

struct XWindowInfo {
  Window id = 0;
  std::string title;
  std::string wm_class;
  std::size_t icon_longs = 0;  // of _NET_WM_ICON
  int width = 0;
};

// The viewable top-level windows whose WM_CLASS class is `wm_class`.
std::vector<XWindowInfo> windows_of_class(const std::string& wm_class) {
  std::vector<XWindowInfo> found;
  each_viewable_window([&](Display* display, Window window, const XWindowAttributes& attrs) {
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint)) return true;
    XWindowInfo info;
    info.wm_class = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    if (info.wm_class != wm_class) return true;
    info.id = window;
    info.width = attrs.width;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(display, "UTF8_STRING", False), &type, &format, &items, &after,
                           &data) == Success &&
        data) {
      info.title.assign(reinterpret_cast<char*>(data), items);
      XFree(data);
    }
    data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), 0, 1 << 20, False,
                           AnyPropertyType, &type, &format, &items, &after, &data) == Success &&
        data) {
      info.icon_longs = items;
      XFree(data);
    }
    found.push_back(info);
    return true;
  });
  return found;
}

// The viewable top-level windows that declare themselves transient for `parent` (its dialogs).
int dialogs_of(Window parent) {
  return viewable_windows([parent](Display* display, Window window, const XWindowAttributes&) {
    Window owner = 0;
    return XGetTransientForHint(display, window, &owner) && owner == parent;
  });
}

// The first report of the site that starts with `start` ("" when none).
std::string first_report(const HttpsAppSite& site, const std::string& start) {
  for (const auto& r : site.reports())
    if (r.starts_with("/rapport?" + start)) return r;
  return {};
}

// Opens the application `id` on the site's `path` through the bridge; its one
// window once its page reported "pret", else 0.
Window open_site_app(WebDriver& driver, const HttpsAppSite& site, const std::string& id, const std::string& path) {
  auto opened = driver.execute_async(
      invoke("ouvrir_appli", {{"appli", {{"id", id}, {"nom", id}, {"type", "web"}, {"url", site.url() + path}}}}));
  EXPECT_EQ(opened, (Json{{"ok", nullptr}})) << opened.dump();
  std::vector<XWindowInfo> windows;
  const bool ready = wait_until(
      [&] {
        windows = windows_of_class("Velmora.Appli." + id);
        return windows.size() == 1 && !first_report(site, "etape=pret").empty();
      },
      60s);
  return ready ? windows[0].id : 0;
}

}  // namespace

// An application window opened from the bridge on a local https site: its
// title, window class and icon, the initialisation script in the top frame
// only, no bridge; then "--appli" from a second launch opens a stored
// application in the running instance.
TEST(ShellEndToEnd, AnApplicationWindowFromTheBridgeAndFromASecondLaunch) {
  Home home;
  HttpsAppSite site;
  auto env = site.env(home);
  // A stored application for the second launch.
  fs::create_directories(home.root / "config" / "cloud.velmora.launcher");
  std::ofstream(home.root / "config" / "cloud.velmora.launcher" / "applis.json")
      << R"({"rangee":{"id":"rangee","nom":"Rangée","url":")" << site.url() << R"(rangee"}})";
  WebDriver driver(home, env);
  ASSERT_TRUE(driver.start_on_page()) << driver.last_error();

  auto opened = driver.execute_async(
      invoke("ouvrir_appli", {{"appli", {{"id", "demo"}, {"nom", "Démo"}, {"type", "web"}, {"url", site.url()}}}}));
  ASSERT_EQ(opened, (Json{{"ok", nullptr}})) << opened.dump();

  auto report_of = [&](const std::string& where) -> std::string {
    for (const auto& r : site.reports())
      if (r.find(where) != std::string::npos) return r;
    return {};
  };
  ASSERT_TRUE(wait_until([&] { return !report_of("haut").empty() && !report_of("cadre").empty(); }, 60s));
  EXPECT_NE(report_of("haut").find("script=true&velmora=false&pont=undefined"), std::string::npos) << report_of("haut");
  EXPECT_NE(report_of("cadre").find("script=false&velmora=false&pont=undefined"), std::string::npos)
      << report_of("cadre");

  std::vector<XWindowInfo> demo;
  ASSERT_TRUE(wait_until(
      [&] {
        demo = windows_of_class("Velmora.Appli.demo");
        return demo.size() == 1 && demo[0].icon_longs > 2;
      },
      30s))
      << demo.size();
  EXPECT_EQ(demo[0].title, "Démo — Velmora");
  EXPECT_GE(demo[0].width, 1000);

  Process second({VELMORA_LAUNCHER_PATH, "--appli", "rangee"}, [&] {
    auto e = home.env();
    for (const auto& [k, v] : env) e[k] = v;
    return e;
  }());
  EXPECT_EQ(second.wait_exit(30s), 0) << "the second launch hands over and ends";
  std::vector<XWindowInfo> stored;
  ASSERT_TRUE(wait_until(
      [&] {
        stored = windows_of_class("Velmora.Appli.rangee");
        return stored.size() == 1;
      },
      30s));
  EXPECT_EQ(stored[0].title, "Rangée — Velmora");
  EXPECT_EQ(windows_of_class("Velmora.Appli.demo").size(), 1u);
}

namespace {

// The launchers running with this home folder.
std::vector<pid_t> launchers_of(const Home& home) {
  std::vector<pid_t> found;
  const auto launcher = fs::canonical(VELMORA_LAUNCHER_PATH);
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) != launcher || ec) continue;
    const std::string env = read_text(e.path() / "environ");
    if (env.find(std::string("HOME=") + home.root.string() + '\0') == std::string::npos) continue;
    found.push_back(pid_t(std::stoi(e.path().filename().string())));
  }
  return found;
}

}  // namespace

// An application window keeps the site's cookies in the launcher's own web
// data for applications: the next launch's window is still signed in.
TEST(ShellEndToEnd, AnApplicationKeepsItsCookiesBetweenLaunches) {
  Home home;
  HttpsAppSite site;
  auto env = site.env(home);
  const Json appli = {
      {"appli", {{"id", "session"}, {"nom", "Session"}, {"type", "web"}, {"url", site.url() + "session"}}}};
  for (int launch = 1; launch <= 2; ++launch) {
    WebDriver driver(home, env);
    ASSERT_TRUE(driver.start_on_page()) << driver.last_error();
    auto opened = driver.execute_async(invoke("ouvrir_appli", appli));
    ASSERT_EQ(opened, (Json{{"ok", nullptr}})) << opened.dump();
    ASSERT_TRUE(wait_until([&] { return site.session_cookies().size() == std::size_t(launch); }, 60s));
    // The application window keeps the launcher running: it is asked to end
    // as a session would end it, and has ended when its socket is gone.
    for (pid_t pid : launchers_of(home)) ::kill(pid, SIGTERM);
    ASSERT_TRUE(wait_until([&] { return !fs::exists(home.socket()); }, 60s));
  }
  EXPECT_EQ(site.session_cookies(), (std::vector<std::string>{"", "session=ouverte"}));
  EXPECT_TRUE(fs::exists(home.root / "data" / "cloud.velmora.launcher" / "applis-web" / "cookies.sqlite"));
}

namespace {

// What a window manager sends when the user clicks a window's close button.
bool click_close_on_main_window() {
  bool sent = false;
  each_viewable_window([&](Display* display, Window window, const XWindowAttributes& attrs) {
    if (!is_main_window(display, window, attrs)) return true;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
    return !sent;
  });
  return sent;
}

// The tests' stand-in for a panel's StatusNotifierWatcher (tests/fakes), on
// this test's bus, started with the fake's flags ("--sans-hote",
// "--objet-tard"); its lines ("READY", "ITEM …", "HOST", …) are kept as they come.
class SniWatcher {
 public:
  explicit SniWatcher(const std::vector<std::string>& flags = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> argv = {VELMORA_SNI_WATCHER_PATH};
    argv.insert(argv.end(), flags.begin(), flags.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      std::string pending;
      char buffer[512];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        pending.append(buffer, std::size_t(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
          std::lock_guard lock(mutex_);
          lines_.push_back(pending.substr(0, end));
        }
      }
      ::close(fd);
    });
  }
  ~SniWatcher() { leave(); }
  SniWatcher(const SniWatcher&) = delete;
  SniWatcher& operator=(const SniWatcher&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Whether a line starting with `prefix` came within `bound`.
  bool said(const std::string& prefix, std::chrono::seconds bound) {
    return wait_until(
        [&] {
          std::lock_guard lock(mutex_);
          return std::ranges::any_of(lines_, [&](const std::string& l) { return l.starts_with(prefix); });
        },
        bound);
  }
  // The bus name and object path of the last item registered.
  std::optional<std::pair<std::string, std::string>> last_item() {
    std::lock_guard lock(mutex_);
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      std::istringstream words(*it);
      std::string word, name, path;
      if (words >> word >> name >> path && word == "ITEM") return std::pair{name, path};
    }
    return std::nullopt;
  }
  // A host registers with the watcher.
  void host_comes() const { ::kill(pid_, SIGUSR1); }
  // The host goes and the watcher stays, saying nothing.
  void host_goes() const { ::kill(pid_, SIGUSR2); }
  // The watcher started with "--objet-tard" exports its object now.
  void export_object() const { ::kill(pid_, SIGHUP); }
  // The watcher ends, and its name leaves the bus with it.
  void leave() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// How many lines of the launcher's log hold `text`.
int log_lines_with(const Home& home, const std::string& text) {
  std::ifstream in(home.log_file());
  int found = 0;
  for (std::string line; std::getline(in, line);) found += line.find(text) != std::string::npos ? 1 : 0;
  return found;
}

const std::string no_panel_line = "aucune zone de notification";
const std::string no_host_line = "zone de notification sans hôte";
const std::string icon_shown_line = "icône de la barre affichée";

}  // namespace

// Without an icon to bring it back, the close button ends the program (the
// setting "fermer_dans_la_barre" is on by default): no watcher at all, or a
// watcher that takes the item while no host shows it.
TEST(ShellEndToEnd, WithoutATrayIconTheCloseButtonEndsTheProgram) {
  for (const bool watcher_without_host : {false, true}) {
    SCOPED_TRACE(watcher_without_host ? "watcher without host" : "no watcher");
    Home home;
    std::optional<SniWatcher> watcher;
    if (watcher_without_host) {
      watcher.emplace(std::vector<std::string>{"--sans-hote"});
      ASSERT_TRUE(watcher->said("READY", 30s));
    }
    Process launcher({VELMORA_LAUNCHER_PATH}, home.env());
    ASSERT_GT(launcher.pid, 0);
    ASSERT_TRUE(wait_until([] { return mapped_main_windows() == 1; }, 60s));
    if (watcher_without_host) {
      ASSERT_TRUE(watcher->said("ITEM", 30s)) << "the item registers all the same";
      ASSERT_TRUE(wait_until([&] { return log_lines_with(home, no_host_line) == 1; }, 30s));
    } else {
      ASSERT_TRUE(wait_until([&] { return log_lines_with(home, no_panel_line) == 1; }, 30s));
    }
    ASSERT_TRUE(click_close_on_main_window());
    EXPECT_EQ(launcher.wait_exit(30s), 0);
    EXPECT_FALSE(fs::exists(home.socket())) << "ended through the program's own end";
    EXPECT_EQ(log_lines_with(home, icon_shown_line), 0);
  }
}

// A panel that starts after the launcher (an autostart that beats it at
// log-on) gets the icon, and the close button then hides the window; the
// panel leaving brings the ordinary close back. A panel whose host comes
// after its watcher shows the icon once the host is there.
TEST(ShellEndToEnd, TheTrayIconAndTheCloseButtonFollowThePanel) {
  Home home;
  Process launcher({VELMORA_LAUNCHER_PATH}, home.env());
  ASSERT_GT(launcher.pid, 0);
  ASSERT_TRUE(wait_until([] { return mapped_main_windows() == 1; }, 60s));
  ASSERT_TRUE(wait_until([&] { return log_lines_with(home, no_panel_line) == 1; }, 30s));
  // With the icon shown the close hides the window, not the program: a second
  // launch hands over to it and shows it again.
  auto close_then_launch_again = [&] {
    ASSERT_TRUE(click_close_on_main_window());
    ASSERT_TRUE(wait_until([] { return mapped_main_windows() == 0; }, 30s));
    Process second({VELMORA_LAUNCHER_PATH}, home.env());
    EXPECT_EQ(second.wait_exit(30s), 0);
    EXPECT_FALSE(launcher.wait_exit(0s));
    ASSERT_TRUE(wait_until([] { return mapped_main_windows() == 1; }, 30s));
  };

  {
    SniWatcher watcher;
    ASSERT_TRUE(watcher.said("READY", 30s));
    EXPECT_TRUE(watcher.said("ITEM", 5s)) << "the icon registers within a few seconds";
    ASSERT_TRUE(wait_until([&] { return log_lines_with(home, icon_shown_line) == 1; }, 30s));
    ASSERT_NO_FATAL_FAILURE(close_then_launch_again());
    watcher.leave();
  }
  ASSERT_TRUE(wait_until([&] { return log_lines_with(home, no_panel_line) == 2; }, 30s));

  {
    // A restarted panel whose host registers after its watcher.
    SniWatcher watcher({"--sans-hote"});
    ASSERT_TRUE(watcher.said("READY", 30s));
    EXPECT_TRUE(watcher.said("ITEM", 5s));
    ASSERT_TRUE(wait_until([&] { return log_lines_with(home, no_host_line) == 1; }, 30s));
    watcher.host_comes();
    ASSERT_TRUE(watcher.said("HOST", 30s));
    ASSERT_TRUE(wait_until([&] { return log_lines_with(home, icon_shown_line) == 2; }, 30s));
    ASSERT_NO_FATAL_FAILURE(close_then_launch_again());
    watcher.leave();
  }
  ASSERT_TRUE(wait_until([&] { return log_lines_with(home, no_panel_line) == 3; }, 30s));
  ASSERT_TRUE(click_close_on_main_window());
  EXPECT_EQ(launcher.wait_exit(30s), 0) << "no icon any more: the close ends the program";
  EXPECT_FALSE(fs::exists(home.socket()));
}

namespace {

// A panel's host as the test plays it: it reads the launcher's item and the
// menu that item exports, and clicks as a host does, over the test's bus.
class ItemAsHostSeesIt {
 public:
  struct Entry {
    int id = 0;
    std::string label, type, toggle_type;
    int toggle_state = -1;
  };

  ItemAsHostSeesIt(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  }
  ~ItemAsHostSeesIt() {
    if (bus_) g_object_unref(bus_);
  }
  ItemAsHostSeesIt(const ItemAsHostSeesIt&) = delete;
  ItemAsHostSeesIt& operator=(const ItemAsHostSeesIt&) = delete;

  // The property's value (a new reference), or null.
  GVariant* property(const char* property) {
    GVariant* reply = call(path_, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
  std::string text(const char* name) {
    GVariant* value = property(name);
    const bool textual = value && (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                                   g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH));
    std::string out = textual ? g_variant_get_string(value, nullptr) : "";
    if (value) g_variant_unref(value);
    return out;
  }

  // The menu's entries under its root, in order.
  std::vector<Entry> menu() {
    std::vector<Entry> entries;
    GVariant* reply = call(text("Menu"), "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return entries;
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      Entry entry;
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &entry.id, &props, nullptr);
      const char* s = nullptr;
      if (g_variant_lookup(props, "label", "&s", &s)) entry.label = s;
      if (g_variant_lookup(props, "type", "&s", &s)) entry.type = s;
      if (g_variant_lookup(props, "toggle-type", "&s", &s)) entry.toggle_type = s;
      g_variant_lookup(props, "toggle-state", "i", &entry.toggle_state);
      entries.push_back(entry);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return entries;
  }
  // The check state of the entry labelled `label`, -1 when not found.
  int toggle_state(const std::string& label) {
    for (const auto& e : menu())
      if (e.label == label) return e.toggle_state;
    return -1;
  }

  bool click(int id) {
    return done(call(text("Menu"), "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)));
  }
  bool activate() { return done(call(path_, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0))); }

 private:
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* args) {
    if (!bus_ || path.empty()) {
      g_variant_unref(g_variant_ref_sink(args));
      return nullptr;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, name_.c_str(), path.c_str(), interface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
    if (error) {
      ADD_FAILURE() << method << " : " << error->message;
      g_error_free(error);
    }
    return reply;
  }
  static bool done(GVariant* reply) {
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }

  GDBusConnection* bus_ = nullptr;
  std::string name_, path_;
};

// The 64-pixel icon the build drew, as RGBA rows.
std::vector<std::uint8_t> built_icon_rgba() {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, VELMORA_ICON_PNG)) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  return pixels;
}

std::optional<bool> gpu_setting(const Home& home) {
  std::ifstream in(home.root / "config" / "cloud.velmora.launcher" / "reglages.json");
  auto settings = Json::parse(in, nullptr, false);
  if (settings.is_discarded() || !settings.contains("gpu")) return std::nullopt;
  return settings["gpu"].value("actif", false);
}

}  // namespace

// The item and its menu as a host reads them; a click on "Partager mon GPU"
// through the menu switches the setting and the check follows; the left
// click (Activate) shows the window the launcher started hidden.
TEST(ShellEndToEnd, TheTrayItemAsAHostReadsAndClicksIt) {
  Home home;
  SniWatcher watcher;
  ASSERT_TRUE(watcher.said("READY", 30s));
  Process launcher({VELMORA_LAUNCHER_PATH, "--cache"}, home.env());
  ASSERT_GT(launcher.pid, 0);
  ASSERT_TRUE(watcher.said("ITEM", 60s));
  auto registered = watcher.last_item();
  ASSERT_TRUE(registered);
  ItemAsHostSeesIt item(registered->first, registered->second);

  EXPECT_EQ(item.text("Id"), "velmora");
  EXPECT_EQ(item.text("Title"), "Velmora");
  EXPECT_EQ(item.text("Status"), "Active");
  if (GVariant* menu_is = item.property("ItemIsMenu")) {
    EXPECT_FALSE(g_variant_get_boolean(menu_is)) << "a left click must reach Activate, not open the menu";
    g_variant_unref(menu_is);
  } else {
    ADD_FAILURE() << "no ItemIsMenu";
  }
  if (GVariant* tip = item.property("ToolTip")) {
    const char* title = nullptr;
    g_variant_get_child(tip, 2, "&s", &title);
    EXPECT_STREQ(title, "Velmora");
    g_variant_unref(tip);
  } else {
    ADD_FAILURE() << "no ToolTip";
  }
  // The compiled-in image, turned into the protocol's ARGB in network order.
  if (GVariant* pixmaps = item.property("IconPixmap")) {
    ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
    int width = 0, height = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
    gsize size = 0;
    const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 64);
    std::vector<std::uint8_t> rgba(size);
    for (gsize i = 0; i + 3 < size; i += 4) {
      rgba[i] = argb[i + 1];
      rgba[i + 1] = argb[i + 2];
      rgba[i + 2] = argb[i + 3];
      rgba[i + 3] = argb[i];
    }
    EXPECT_EQ(rgba, built_icon_rgba());
    g_variant_unref(bytes);
    g_variant_unref(pixmaps);
  } else {
    ADD_FAILURE() << "no IconPixmap";
  }

  const auto entries = item.menu();
  struct Expected {
    std::string label, type, toggle_type;
  };
  const std::vector<Expected> expected = {
      {"Ouvrir Velmora", "", ""}, {"Partager mon GPU", "", "checkmark"}, {"", "separator", ""}, {"Quitter", "", ""}};
  ASSERT_EQ(entries.size(), expected.size());
  std::set<int> ids;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].label, expected[i].label);
    EXPECT_EQ(entries[i].type, expected[i].type);
    EXPECT_EQ(entries[i].toggle_type, expected[i].toggle_type);
    EXPECT_GT(entries[i].id, 0);
    ids.insert(entries[i].id);
  }
  EXPECT_EQ(ids.size(), expected.size()) << "each entry has an id of its own";
  EXPECT_EQ(entries[1].toggle_state, 0) << "sharing is off by default";

  // Twice: on, then off again; the saved setting and the check agree each time.
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    ASSERT_TRUE(item.click(entries[1].id));
    EXPECT_TRUE(wait_until([&] { return gpu_setting(home) == on; }, 30s));
    EXPECT_TRUE(wait_until([&] { return item.toggle_state("Partager mon GPU") == (on ? 1 : 0); }, 30s));
  }

  EXPECT_EQ(mapped_main_windows(), 0) << "started with --cache";
  ASSERT_TRUE(item.activate());
  EXPECT_TRUE(wait_until([] { return mapped_main_windows() == 1; }, 60s));
}

// A watcher that owns its name before it exports its object refuses the
// first registrations; the icon registers once the object is there.
TEST(ShellEndToEnd, TheIconRegistersWithALateWatcherObject) {
  Home home;
  SniWatcher watcher({"--objet-tard"});
  ASSERT_TRUE(watcher.said("READY", 30s));
  Process launcher({VELMORA_LAUNCHER_PATH, "--cache"}, home.env());
  ASSERT_GT(launcher.pid, 0);
  ASSERT_TRUE(wait_until([&] { return log_lines_with(home, "icône de la barre refusée") >= 1; }, 60s));
  watcher.export_object();
  ASSERT_TRUE(watcher.said("OBJET", 30s));
  EXPECT_TRUE(watcher.said("ITEM", 30s));
  EXPECT_TRUE(wait_until([&] { return log_lines_with(home, icon_shown_line) == 1; }, 30s));
}

// The bar that hosted the icon is killed and the watcher stays without a
// signal: the close button finds no host and ends the program.
TEST(ShellEndToEnd, TheCloseEndsTheProgramWhenTheHostLeavesSilently) {
  Home home;
  SniWatcher watcher;
  ASSERT_TRUE(watcher.said("READY", 30s));
  Process launcher({VELMORA_LAUNCHER_PATH}, home.env());
  ASSERT_GT(launcher.pid, 0);
  ASSERT_TRUE(wait_until([] { return mapped_main_windows() == 1; }, 60s));
  ASSERT_TRUE(wait_until([&] { return log_lines_with(home, icon_shown_line) == 1; }, 30s));
  watcher.host_goes();
  ASSERT_TRUE(watcher.said("SANS HOTE", 30s));
  ASSERT_TRUE(click_close_on_main_window());
  EXPECT_EQ(launcher.wait_exit(30s), 0);
  EXPECT_FALSE(fs::exists(home.socket()));
}

namespace {

// A part of the screen, as the X server shows it.
struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};

std::vector<unsigned long> screen_pixels(const Area& area) {
  std::vector<unsigned long> pixels;
  Display* display = open_display();
  if (!display) return pixels;
  if (XImage* image =
          XGetImage(display, DefaultRootWindow(display), area.x, area.y, area.width, area.height, AllPlanes, ZPixmap)) {
    for (int y = 0; y < area.height; ++y)
      for (int x = 0; x < area.width; ++x) pixels.push_back(XGetPixel(image, x, y));
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return pixels;
}

bool save_screen_png(const fs::path& file, const Area& area) {
  Display* display = open_display();
  if (!display) return false;
  bool saved = false;
  if (XImage* image =
          XGetImage(display, DefaultRootWindow(display), area.x, area.y, area.width, area.height, AllPlanes, ZPixmap)) {
    saved = write_png(file, image, area.width, area.height);
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return saved;
}

// The smallest area holding every pixel that differs between two reads of `area`.
std::optional<Area> changed_area(const std::vector<unsigned long>& before, const std::vector<unsigned long>& after,
                                 const Area& area) {
  if (before.size() != after.size() || before.size() != std::size_t(area.width) * area.height) return std::nullopt;
  int left = area.width, right = -1, top = area.height, bottom = -1;
  for (int y = 0; y < area.height; ++y)
    for (int x = 0; x < area.width; ++x)
      if (before[std::size_t(y) * area.width + x] != after[std::size_t(y) * area.width + x]) {
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
  if (right < 0) return std::nullopt;
  return Area{area.x + left, area.y + top, right - left + 1, bottom - top + 1};
}

// The viewable override-redirect windows tall enough to be a menu (not a tooltip).
int popup_menus() {
  return viewable_windows(
      [](Display*, Window, const XWindowAttributes& attrs) { return attrs.override_redirect && attrs.height >= 60; });
}

bool xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/xdotool");
  Process run(args, {});
  return run.pid > 0 && run.wait_exit(30s) == 0;
}

bool watcher_has_host() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  bool host = false;
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    host = g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return host;
}

// Xfce's panel with nothing but its notification area, along the top of the
// screen, configured in the test's home; its settings daemon is started here
// so that it reads that home, not the one of the bus that would start it.
class XfcePanel {
 public:
  static constexpr Area strip{0, 0, 1280, 32};

  explicit XfcePanel(const Home& home) : home_(home) {
    auto dir = home.root / "config" / "xfce4" / "xfconf" / "xfce-perchannel-xml";
    fs::create_directories(dir);
    std::ofstream(dir / "xfce4-panel.xml") << R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";
    settings_.emplace(std::vector<std::string>{"/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd"}, home.env());
  }

  // Starts the panel and waits until its host is there and it is drawn.
  bool start() {
    panel_.emplace(std::vector<std::string>{"/usr/bin/xfce4-panel", "--disable-wm-check"}, home_.env());
    if (!wait_until(watcher_has_host, 120s)) return false;
    std::vector<unsigned long> last;
    return wait_until(
        [&] {
          auto now = screen_pixels(strip);
          bool drawn = !now.empty() && now == last && now.front() != 0;
          last = std::move(now);
          return drawn;
        },
        60s);
  }
  void kill() { panel_.reset(); }

 private:
  const Home& home_;
  std::optional<Process> settings_;
  std::optional<Process> panel_;
};

// Where the icon came into the panel's strip since `before`, once it stays put.
std::optional<Area> icon_in_panel(const std::vector<unsigned long>& before) {
  std::optional<Area> icon;
  std::vector<unsigned long> last;
  wait_until(
      [&] {
        auto now = screen_pixels(XfcePanel::strip);
        icon = now == last ? changed_area(before, now, XfcePanel::strip) : std::nullopt;
        last = std::move(now);
        return icon.has_value();
      },
      60s);
  return icon;
}

bool click_at(const Area& area, int button) {
  return xdotool({"mousemove", std::to_string(area.x + area.width / 2), std::to_string(area.y + area.height / 2),
                  "click", std::to_string(button)});
}

}  // namespace

// The real Xfce panel: a left click on the icon shows the hidden window, a
// right click opens the menu, whose items act; the panel killed and started
// again gets the icon back.
TEST(ShellEndToEnd, XfcePanelShowsTheIconAndItsMenu) {
  Home home;
  const fs::path artifacts = VELMORA_ARTIFACTS_DIR;
  fs::create_directories(artifacts);
  XfcePanel panel(home);
  ASSERT_TRUE(panel.start());
  const auto empty_panel = screen_pixels(XfcePanel::strip);

  Process launcher({VELMORA_LAUNCHER_PATH, "--cache"}, home.env());
  ASSERT_GT(launcher.pid, 0);
  auto icon = icon_in_panel(empty_panel);
  ASSERT_TRUE(icon) << "no icon in the panel";
  EXPECT_LE(icon->width, 40);
  EXPECT_TRUE(save_screen_png(artifacts / "tray-xfce-icon.png", XfcePanel::strip));
  ASSERT_TRUE(wait_until([&] { return log_lines_with(home, icon_shown_line) == 1; }, 30s));
  ASSERT_EQ(mapped_main_windows(), 0) << "started with --cache";

  // Left click: the window shows, and no menu opens.
  ASSERT_TRUE(click_at(*icon, 1));
  ASSERT_TRUE(wait_until([] { return mapped_main_windows() == 1; }, 60s));
  EXPECT_EQ(popup_menus(), 0);
  // The icon is there: the close button hides the window.
  ASSERT_TRUE(click_close_on_main_window());
  ASSERT_TRUE(wait_until([] { return mapped_main_windows() == 0; }, 30s));

  // Right click: the menu; its second item is "Partager mon GPU".
  ASSERT_TRUE(click_at(*icon, 3));
  ASSERT_TRUE(wait_until([] { return popup_menus() == 1; }, 60s));
  EXPECT_TRUE(save_screen_png(artifacts / "tray-xfce-menu.png", {0, 0, 640, 200}));
  EXPECT_EQ(mapped_main_windows(), 0) << "a right click shows nothing else";
  ASSERT_TRUE(xdotool({"key", "Down", "Down", "Return"}));
  EXPECT_TRUE(wait_until([&] { return gpu_setting(home) == true; }, 30s));
  ASSERT_TRUE(wait_until([] { return popup_menus() == 0; }, 30s));
  // And its first, "Ouvrir Velmora".
  ASSERT_TRUE(click_at(*icon, 3));
  ASSERT_TRUE(wait_until([] { return popup_menus() == 1; }, 60s));
  ASSERT_TRUE(xdotool({"key", "Down", "Return"}));
  ASSERT_TRUE(wait_until([] { return mapped_main_windows() == 1; }, 60s));

  // The panel killed: no icon; started again: the icon comes back and takes clicks.
  panel.kill();
  ASSERT_TRUE(wait_until([&] { return log_lines_with(home, no_panel_line) == 1; }, 60s));
  ASSERT_TRUE(panel.start());
  auto back = icon_in_panel(empty_panel);
  ASSERT_TRUE(back) << "the icon did not come back";
  ASSERT_TRUE(wait_until([&] { return log_lines_with(home, icon_shown_line) == 2; }, 30s));
  ASSERT_TRUE(click_close_on_main_window());
  ASSERT_TRUE(wait_until([] { return mapped_main_windows() == 0; }, 30s));
  ASSERT_TRUE(click_at(*back, 1));
  EXPECT_TRUE(wait_until([] { return mapped_main_windows() == 1; }, 60s));
}

// The development hub's certificate (the aid `make run` sets) opens the
// applications the hub serves on its own host, in their own web context; the
// certificate's other host still gets WebKit's refusal. Each host in turn is
// the hub's, so each refusal is the aid's limit, not an unreachable host.
TEST(ShellEndToEnd, DevHubCertificateOpensApplicationsOnItsHostOnly) {
  Home home;
  HttpsAppSite site;
  struct Case {
    const char* hub_host;
    const char* other_host;
    const char* appli;
  } cases[] = {{"127.0.0.1", "localhost", "notes"}, {"localhost", "127.0.0.1", "tableau"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hub_host);
    const std::string hub = "https://" + std::string(c.hub_host) + ":" + std::to_string(site.port());
    WebDriver driver(home, site.dev_hub_env(home, hub));
    ASSERT_TRUE(driver.start_on_page()) << driver.last_error();
    const Json appli = {
        {"appli", {{"id", c.appli}, {"nom", c.appli}, {"type", "web"}, {"url", hub + "/sonde?autre=" + c.other_host}}}};
    auto opened = driver.execute_async(invoke("ouvrir_appli", appli));
    ASSERT_EQ(opened, (Json{{"ok", nullptr}})) << opened.dump();
    const std::string from_hub = "/rapport?hote=" + std::string(c.hub_host) + "&";
    auto probe = [&] {
      for (const auto& r : site.reports())
        if (r.starts_with(from_hub)) return r;
      return std::string();
    };
    ASSERT_TRUE(wait_until([&] { return !probe().empty(); }, 60s)) << "the application's page never loaded";
    EXPECT_EQ(probe(), from_hub + "autre=refusee");
    // The application window keeps the launcher running; the next case starts anew.
    for (pid_t pid : launchers_of(home)) ::kill(pid, SIGTERM);
    ASSERT_TRUE(wait_until([&] { return !fs::exists(home.socket()); }, 60s));
  }
}

// The new windows of an application's page, opened by the user's clicks
// (xdotool; pop-ups need a user gesture): a link with a target, window.open
// and a blank window sent on by its opener each open a window of the
// application, related to its opener (window.opener and postMessage both
// ways, its cookies and storage), with its class, initialisation script and
// microphone question, titled from its page, closed by its page. A mailto: link
// and a file: window open nothing, reach no program of the system, and are logged.
TEST(ShellEndToEnd, AnApplicationPageOpensPopUpsOfItsOwnAndNoOtherScheme) {
  Home home;
  HttpsAppSite site;
  auto env = site.env(home);
  env["VELMORA_TEST_MOCK_CAPTURE"] = "1";
  // What the system would open for the refused addresses is noted here.
  auto noted = register_test_handler(home, {"x-scheme-handler/mailto", "text/plain", "application/octet-stream"});

  WebDriver driver(home, env);
  ASSERT_TRUE(driver.start_on_page()) << driver.last_error();
  auto opened = driver.execute_async(
      invoke("ouvrir_appli",
             {{"appli", {{"id", "ouvreur"}, {"nom", "Ouvreur"}, {"type", "web"}, {"url", site.url() + "ouvreur"}}}}));
  ASSERT_EQ(opened, (Json{{"ok", nullptr}})) << opened.dump();

  auto report_of = [&](const std::string& start) -> std::string {
    for (const auto& r : site.reports())
      if (r.starts_with("/rapport?" + start)) return r;
    return {};
  };
  auto all_reports = [&] {
    std::string all;
    for (const auto& r : site.reports()) all += r + "\n";
    return all;
  };
  const std::string wm_class = "Velmora.Appli.ouvreur";
  std::vector<XWindowInfo> windows;
  ASSERT_TRUE(wait_until(
      [&] {
        windows = windows_of_class(wm_class);
        return windows.size() == 1 && !report_of("etape=pret").empty();
      },
      60s))
      << all_reports();
  const Window opener = windows[0].id;
  auto click_band = [&](int band) {
    Process click({"/usr/bin/xdotool", "mousemove", "--window", std::to_string(opener), "300",
                   std::to_string(65 + 140 * band), "click", "1"},
                  {});
    return click.wait_exit(10s) == 0;
  };
  auto popup_titled = [&](const std::string& title) -> std::optional<XWindowInfo> {
    for (const auto& w : windows_of_class(wm_class))
      if (w.id != opener && w.title == title) return w;
    return std::nullopt;
  };

  const struct {
    int band;
    std::string via;
    int width;  // 0: the opener's size
  } popups[] = {{0, "lien", 0}, {1, "open", 600}, {2, "vide", 500}};
  for (const auto& p : popups) {
    SCOPED_TRACE(p.via);
    ASSERT_TRUE(click_band(p.band));
    const std::string seen = "etape=fenetre&via=" + p.via + "&";
    ASSERT_TRUE(wait_until([&] { return !report_of(seen).empty(); }, 30s)) << all_reports();
    EXPECT_EQ(report_of(seen),
              "/rapport?" + seen + "recu=" + p.via + "&script=true&cookie=appli%3Doui&stockage=partagee");
    EXPECT_EQ(report_of("etape=message&via=" + p.via + "&"), "/rapport?etape=message&via=" + p.via + "&opener=true");

    std::optional<XWindowInfo> popup;
    ASSERT_TRUE(wait_until([&] { return (popup = popup_titled("Fenêtre — Velmora")).has_value(); }, 30s));
    if (p.width)
      EXPECT_EQ(popup->width, p.width);
    else
      EXPECT_GE(popup->width, 1000);
    if (p.via == "open") {
      EXPECT_TRUE(wait_until([&] { return dialogs_of(popup->id) == 1; }, 30s)) << "microphone question";
    }

    site.let_close(p.via);
    EXPECT_TRUE(wait_until([&] { return windows_of_class(wm_class).size() == 1; }, 30s)) << "closed by window.close()";
    EXPECT_EQ(dialogs_of(popup->id), 0);
  }
  EXPECT_EQ(site.popup_cookies(), (std::vector<std::string>(3, "appli=oui")));

  for (const auto& [band, address] : {std::pair{3, "mailto:quelquun@example.com"}, {4, "file:///etc/hostname"}}) {
    SCOPED_TRACE(address);
    ASSERT_TRUE(click_band(band));
    EXPECT_TRUE(wait_until(
        [&] {
          return read_text(home.log_file())
                     .find(std::string("nouvelle fenêtre refusée depuis app-ouvreur : ") + address) !=
                 std::string::npos;
        },
        20s))
        << read_text(home.log_file());
    EXPECT_EQ(windows_of_class(wm_class).size(), 1u);
  }
  EXPECT_EQ(report_of("etape=fichier"), "/rapport?etape=fichier&nul=true");
  EXPECT_FALSE(fs::exists(noted)) << read_text(noted);
}

namespace {

// The first viewable main window; 0 when none is mapped.
Window main_window_id() {
  Window found = 0;
  each_viewable_window([&](Display* display, Window window, const XWindowAttributes& attrs) {
    if (is_main_window(display, window, attrs)) found = window;
    return found == 0;
  });
  return found;
}

bool right_click(Window window, int x, int y) {
  return xdotool({"mousemove", "--window", std::to_string(window), std::to_string(x), std::to_string(y), "click", "3"});
}

}  // namespace

// The built-in page is the program's interface: a right click shows none of
// the web engine's menu there; a text field keeps its editing items (the last,
// "Select All", selects its text); an application window keeps the engine's
// menu. The page counts the right clicks it receives: once it has seen one,
// the program has decided on its menu, and a menu shown then would have taken
// the next click.
TEST(ShellEndToEnd, TheBuiltInPageOffersOnlyEditingItemsOnARightClick) {
  Home home;
  HttpsAppSite site;
  WebDriver driver(home, site.env(home));
  ASSERT_TRUE(driver.start_on_page()) << driver.last_error();
  auto added = driver.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__clicsDroits = 0;
    addEventListener('contextmenu', () => { window.__clicsDroits++; }, true);
    const field = document.createElement('input');
    field.id = 'champ';
    field.value = 'un deux trois';
    field.style = 'position:fixed;top:10px;left:10px;width:300px;height:40px;z-index:99999;font-size:20px';
    document.body.append(field);
    done(true);
  )JS");
  ASSERT_EQ(added, true) << added.dump();
  Window main = 0;
  ASSERT_TRUE(wait_until([&] { return (main = main_window_id()) != 0; }, 30s));
  auto right_clicks_seen = [&] { return driver.execute_async("arguments[0](window.__clicsDroits)"); };
  ASSERT_EQ(popup_menus(), 0);

  ASSERT_TRUE(right_click(main, 600, 400));
  ASSERT_TRUE(wait_until([&] { return right_clicks_seen() == 1; }, 30s));
  // In the field, after its text: the caret goes there and nothing is selected.
  ASSERT_TRUE(right_click(main, 300, 30));
  ASSERT_TRUE(wait_until([&] { return right_clicks_seen() == 2; }, 30s)) << "a menu took the click";
  ASSERT_TRUE(wait_until([] { return popup_menus() == 1; }, 30s));
  ASSERT_TRUE(xdotool({"key", "Up", "Return"}));
  EXPECT_TRUE(wait_until([] { return popup_menus() == 0; }, 30s));
  auto selection = [&] {
    return driver.execute_async(
        "const f = document.getElementById('champ'); arguments[0]([f.selectionStart, f.selectionEnd])");
  };
  EXPECT_TRUE(wait_until([&] { return selection() == Json::array({0, 13}); }, 30s)) << selection().dump();

  const Json appli = {{"appli", {{"id", "menu"}, {"nom", "Menu"}, {"type", "web"}, {"url", site.url()}}}};
  auto opened = driver.execute_async(invoke("ouvrir_appli", appli));
  ASSERT_EQ(opened, (Json{{"ok", nullptr}})) << opened.dump();
  std::vector<XWindowInfo> app;
  ASSERT_TRUE(wait_until(
      [&] {
        app = windows_of_class("Velmora.Appli.menu");
        return app.size() == 1 && !site.reports().empty();
      },
      60s));
  ASSERT_TRUE(right_click(app[0].id, 600, 500));
  EXPECT_TRUE(wait_until([] { return popup_menus() == 1; }, 30s)) << "the application window keeps its menu";
  ASSERT_TRUE(xdotool({"key", "Escape"}));
  EXPECT_TRUE(wait_until([] { return popup_menus() == 0; }, 30s));
}

// "Open Link in New Window" from the web engine's menu, chosen with the
// keyboard after a right click on a link with a target, opens the link in a
// window of the application: the menu's choice is the user's gesture, although
// the engine does not call it one.
TEST(ShellEndToEnd, TheMenusOpenLinkInNewWindowOpensIt) {
  Home home;
  HttpsAppSite site;
  WebDriver driver(home, site.env(home));
  ASSERT_TRUE(driver.start_on_page()) << driver.last_error();
  const Window app = open_site_app(driver, site, "ouvreur", "ouvreur");
  ASSERT_NE(app, 0u);
  auto reported = [&](const std::string& start) { return first_report(site, start); };
  const std::string wm_class = "Velmora.Appli.ouvreur";
  ASSERT_EQ(popup_menus(), 0);
  // On the link band: the menu's items for a link, "Open Link" then "Open
  // Link in New Window".
  ASSERT_TRUE(right_click(app, 300, 65));
  ASSERT_TRUE(wait_until([] { return popup_menus() == 1; }, 30s));
  ASSERT_TRUE(xdotool({"key", "Down", "Down", "Return"}));
  EXPECT_TRUE(wait_until([] { return popup_menus() == 0; }, 30s));
  // The link's window, a window of the application as for a click.
  EXPECT_TRUE(wait_until([&] { return !reported("etape=fenetre&via=lien&").empty(); }, 30s))
      << read_text(home.log_file());
  EXPECT_EQ(reported("etape=fenetre&via=lien&"),
            "/rapport?etape=fenetre&via=lien&recu=lien&script=true&cookie=appli%3Doui&stockage=partagee");
  EXPECT_TRUE(wait_until([&] { return windows_of_class(wm_class).size() == 2; }, 30s));
  EXPECT_EQ(read_text(home.log_file()).find("nouvelle fenêtre refusée"), std::string::npos)
      << read_text(home.log_file());
}

namespace {

const char* notifications_interface = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>)";

// A stand-in for the desktop's notification server (org.freedesktop.Notifications)
// on this test's bus, served from a thread of its own: it keeps each
// notification as received, offers the capabilities the test sets, and
// emits what a server emits when the user clicks a notification.
class NotificationServer {
 public:
  struct Notice {
    std::uint32_t id = 0;
    std::string app_name, app_icon, summary, body, desktop_entry;
    std::vector<std::string> actions;  // identifier, label, identifier, label…
    int image_width = 0, image_height = 0;
    std::vector<std::uint8_t> image_rgba;  // the "image-data" hint, rows without padding
  };

  NotificationServer() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~NotificationServer() {
    g_main_context_invoke(
        context_,
        +[](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  // Whether it owns the server's name within `bound`.
  bool ready(std::chrono::seconds bound) const {
    return wait_until([&] { return owner_.load(); }, bound);
  }
  void offer(std::vector<std::string> capabilities) {
    std::lock_guard lock(mutex_);
    capabilities_ = std::move(capabilities);
  }
  std::vector<Notice> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  // The user clicks the notification: its default action, then its close.
  bool click(std::uint32_t id) const {
    return emit("ActionInvoked", g_variant_new("(us)", id, "default")) &&
           emit("NotificationClosed", g_variant_new("(uu)", id, 2u));
  }

 private:
  void serve() {
    g_main_context_push_thread_default(context_);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address) {
      connection_ =
          g_dbus_connection_new_for_address_sync(address,
                                                 GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                 nullptr, nullptr, nullptr);
      g_free(address);
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(notifications_interface, nullptr);
    static const GDBusInterfaceVTable vtable{&NotificationServer::on_call, nullptr, nullptr, {}};
    if (connection_ && node &&
        g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                          this, nullptr, nullptr) != 0) {
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      guint32 result = 0;
      if (reply) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
      }
      owner_ = result == 1;  // the primary owner
      if (owner_) g_main_loop_run(loop_);
    }
    if (node) g_dbus_node_info_unref(node);
    if (connection_) g_object_unref(connection_);
    g_main_context_pop_thread_default(context_);
  }

  bool emit(const char* signal, GVariant* parameters) const {
    return connection_ && g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                                        "org.freedesktop.Notifications", signal, parameters, nullptr);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<NotificationServer*>(self_ptr);
    const std::string name = method;
    if (name == "GetCapabilities") {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      {
        std::lock_guard lock(self->mutex_);
        for (const auto& cap : self->capabilities_) g_variant_builder_add(&caps, "s", cap.c_str());
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "essai", "velmora", "1", "1.2"));
    } else if (name == "CloseNotification") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", self->note(parameters)));
    }
  }

  std::uint32_t note(GVariant* parameters) {
    Notice notice;
    const gchar *app_name = nullptr, *app_icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariant* actions = nullptr;
    GVariant* hints = nullptr;
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app_name, &replaces, &app_icon, &summary, &body, &actions,
                  &hints, &timeout);
    notice.app_name = app_name;
    notice.app_icon = app_icon;
    notice.summary = summary;
    notice.body = body;
    GVariantIter iter;
    g_variant_iter_init(&iter, actions);
    for (const gchar* action = nullptr; g_variant_iter_next(&iter, "&s", &action);) notice.actions.emplace_back(action);
    const gchar* entry = nullptr;
    if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) notice.desktop_entry = entry;
    if (GVariant* image = g_variant_lookup_value(hints, "image-data", G_VARIANT_TYPE("(iiibiiay)"))) {
      gint32 rowstride = 0, bits = 0, channels = 0;
      gboolean alpha = FALSE;
      GVariant* data = nullptr;
      g_variant_get(image, "(iiibii@ay)", &notice.image_width, &notice.image_height, &rowstride, &alpha, &bits,
                    &channels, &data);
      gsize size = 0;
      const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(data, &size, 1));
      if (alpha && bits == 8 && channels == 4)
        for (int y = 0; y < notice.image_height && std::size_t(y) * rowstride + notice.image_width * 4u <= size; ++y)
          notice.image_rgba.insert(notice.image_rgba.end(), bytes + std::size_t(y) * rowstride,
                                   bytes + std::size_t(y) * rowstride + std::size_t(notice.image_width) * 4);
      g_variant_unref(data);
      g_variant_unref(image);
    }
    g_variant_unref(actions);
    g_variant_unref(hints);
    std::lock_guard lock(mutex_);
    notice.id = std::uint32_t(notices_.size() + 1);
    notices_.push_back(std::move(notice));
    return notices_.back().id;
  }

  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* connection_ = nullptr;
  std::atomic<bool> owner_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> capabilities_;
  std::vector<Notice> notices_;
};

}  // namespace

// The program's notifications (here, that of a download an application
// window made) name its icon (from the build folder, where no icon of its name
// is installed, its image) and, once the server offers actions, a default
// action; the server's click on it shows the main window the launcher started
// hidden.
TEST(ShellEndToEnd, ANotificationNamesTheProgramsIconAndItsClickShowsTheWindow) {
  Home home;
  HttpsAppSite site;
  fs::create_directories(home.root / "Downloads");
  NotificationServer server;
  ASSERT_TRUE(server.ready(30s));
  WebDriver driver(home, site.env(home));
  ASSERT_TRUE(driver.start_on_page({"--cache"})) << driver.last_error();

  const struct {
    std::vector<std::string> capabilities;
    std::string file;
    std::vector<std::string> actions;
  } cases[] = {{{"body"}, "note.txt", {}}, {{"actions", "body"}, "note (1).txt", {"default", "Ouvrir Velmora"}}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].file);
    server.offer(cases[i].capabilities);
    const std::string id = "dl" + std::to_string(i);
    const Json appli = {{"appli", {{"id", id}, {"nom", id}, {"type", "web"}, {"url", site.url() + "telechargement"}}}};
    ASSERT_EQ(driver.execute_async(invoke("ouvrir_appli", appli)), (Json{{"ok", nullptr}}));
    ASSERT_TRUE(wait_until([&] { return server.notices().size() == i + 1; }, 60s)) << read_text(home.log_file());
    const auto notice = server.notices().back();
    EXPECT_EQ(notice.summary, "Téléchargement terminé");
    EXPECT_EQ(notice.body, cases[i].file + " est dans vos téléchargements.");
    EXPECT_EQ(notice.app_name, "Velmora");
    EXPECT_EQ(notice.app_icon, "");
    EXPECT_EQ(notice.desktop_entry, "cloud.velmora.launcher");
    EXPECT_EQ(notice.image_width, 64);
    EXPECT_EQ(notice.image_height, 64);
    EXPECT_EQ(notice.image_rgba, built_icon_rgba());
    EXPECT_EQ(notice.actions, cases[i].actions);
  }
  EXPECT_EQ(mapped_main_windows(), 0) << "started with --cache";
  ASSERT_TRUE(server.click(server.notices().back().id));
  EXPECT_TRUE(wait_until([] { return mapped_main_windows() == 1; }, 60s));
}

namespace {

// The viewable top-level windows, from the bottom of the stack to its top.
std::vector<Window> stacking_order() {
  std::vector<Window> order;
  each_viewable_window([&](Display*, Window window, const XWindowAttributes&) {
    order.push_back(window);
    return true;
  });
  return order;
}

// Whether `upper` is above `lower` in the stack (both viewable).
bool stacked_above(Window upper, Window lower) {
  const auto order = stacking_order();
  const auto u = std::ranges::find(order, upper), l = std::ranges::find(order, lower);
  return u != order.end() && l != order.end() && u > l;
}

}  // namespace

// A notification of an application's page goes to that page: its click runs
// the page's click handler and brings the application's window forward (over
// the launcher's, which it leaves where it is).
TEST(ShellEndToEnd, AnApplicationsNotificationClickGoesToItsPage) {
  Home home;
  HttpsAppSite site;
  NotificationServer server;
  ASSERT_TRUE(server.ready(30s));
  server.offer({"actions", "body"});
  auto env = site.env(home);
  env["VELMORA_TEST_APP_NOTIFICATIONS"] = "1";
  WebDriver driver(home, env);
  ASSERT_TRUE(driver.start_on_page()) << driver.last_error();
  const Window app = open_site_app(driver, site, "notifiant", "notifiant");
  ASSERT_NE(app, 0u);
  auto reported = [&](const std::string& start) { return first_report(site, start); };
  ASSERT_TRUE(xdotool({"mousemove", "--window", std::to_string(app), "300", "300", "click", "1"}));
  ASSERT_TRUE(wait_until([&] { return server.notices().size() == 1; }, 60s)) << read_text(home.log_file());
  EXPECT_EQ(reported("etape=montree"), "/rapport?etape=montree&permission=granted");
  const auto notice = server.notices().back();
  EXPECT_EQ(notice.summary, "Nouvelle note");
  EXPECT_EQ(notice.body, "Lucas a partagé « Courses »");
  EXPECT_EQ(notice.actions, (std::vector<std::string>{"default", "Ouvrir"}));

  // The launcher's window over the application's.
  const Window main = main_window_id();
  ASSERT_NE(main, 0u);
  ASSERT_TRUE(xdotool({"windowraise", std::to_string(main)}));
  ASSERT_TRUE(wait_until([&] { return stacked_above(main, app); }, 30s));
  ASSERT_TRUE(server.click(notice.id));
  EXPECT_TRUE(wait_until([&] { return !reported("etape=clic").empty(); }, 30s)) << "the page's click handler";
  EXPECT_TRUE(wait_until([&] { return stacked_above(app, main); }, 30s)) << "the application's window forward";
}

// One click whose handler asks for a thousand windows gets one; each later
// click one more, up to the application's bound; the rest are refused and
// logged, one line per click, and the program's memory stays flat. The log
// keeps its start after ten such clicks.
TEST(ShellEndToEnd, OneClickOpensOnePopUp) {
  Home home;
  HttpsAppSite site;
  WebDriver driver(home, site.env(home));
  ASSERT_TRUE(driver.start_on_page()) << driver.last_error();
  auto opened = driver.execute_async(
      invoke("ouvrir_appli",
             {{"appli", {{"id", "rafale"}, {"nom", "Rafale"}, {"type", "web"}, {"url", site.url() + "rafale"}}}}));
  ASSERT_EQ(opened, (Json{{"ok", nullptr}})) << opened.dump();

  const std::string wm_class = "Velmora.Appli.rafale";
  auto reported = [&](const std::string& start) {
    for (const auto& r : site.reports())
      if (r.starts_with("/rapport?" + start)) return r;
    return std::string();
  };
  std::vector<XWindowInfo> windows;
  ASSERT_TRUE(wait_until(
      [&] {
        windows = windows_of_class(wm_class);
        return windows.size() == 1 && !reported("etape=pret").empty();
      },
      60s));
  const Window opener = windows[0].id;
  const auto launchers = launchers_of(home);
  ASSERT_EQ(launchers.size(), 1u);
  const std::uint64_t before_kib = tree_rss_kib(launchers[0]);

  std::string start_records;
  ASSERT_TRUE(std::getline(std::ifstream(home.log_file()), start_records));
  ASSERT_FALSE(start_records.empty());
  // The clicks whose refusals the log reports: a line each, but a line equal
  // to the one before is counted in the log's "répété N fois" line.
  const std::string refused = "nouvelle fenêtre refusée depuis app-rafale : about:blank";
  auto reported_clicks = [&] {
    std::ifstream in(home.log_file());
    int clicks = 0;
    bool after_refusal = false;
    for (std::string line; std::getline(in, line);) {
      const auto repeated = line.find("message précédent répété ");
      if (after_refusal && repeated != std::string::npos)
        clicks += std::stoi(line.substr(repeated + std::string("message précédent répété ").size()));
      after_refusal = line.find(refused) != std::string::npos;
      clicks += after_refusal ? 1 : 0;
    }
    return clicks;
  };

  // Clicked away from the pop-ups, which open at the window's centre.
  constexpr std::size_t clicks = 10;
  for (std::size_t click = 1; click <= clicks; ++click) {
    SCOPED_TRACE(click);
    Process press({"/usr/bin/xdotool", "mousemove", "--window", std::to_string(opener), "100", "700", "click", "1"},
                  {});
    ASSERT_EQ(press.wait_exit(10s), 0);
    const std::string seen = "etape=rafale&clic=" + std::to_string(click) + "&";
    ASSERT_TRUE(wait_until([&] { return !reported(seen).empty(); }, 60s));
    const bool within_bound = click <= velmora::platform::popup_limit;
    EXPECT_EQ(reported(seen), "/rapport?" + seen + "ouvertes=" + (within_bound ? "1" : "0"));
    const std::size_t expected = 1 + std::min(click, velmora::platform::popup_limit);
    EXPECT_TRUE(wait_until([&] { return windows_of_class(wm_class).size() == expected; }, 30s));
    // One line for the click's refusals, with their count; the same line
    // again from the clicks past the bound is counted.
    if (within_bound) {
      ASSERT_TRUE(wait_until([&] { return reported_clicks() == int(click); }, 30s)) << read_text(home.log_file());
      EXPECT_EQ(log_lines_with(home, refused + " (et 998 autres)"), int(click));
    }
    if (click == 1) {
      const std::uint64_t after_kib = tree_rss_kib(launchers[0]);
      std::printf("mémoire du programme : %llu KiB avant la rafale, %llu KiB après\n",
                  static_cast<unsigned long long>(before_kib), static_cast<unsigned long long>(after_kib));
      EXPECT_LT(after_kib, before_kib + 100 * 1024) << "a window costs a few MB; a thousand, gigabytes";
    }
  }
  // Another record closes the count (the last click's line may come after
  // it): ten clicks, ten reports, none split in two.
  auto other = driver.execute_async(
      invoke("ouvrir_appli", {{"appli", {{"id", "autre"}, {"nom", "Autre"}, {"type", "web"}, {"url", site.url()}}}}));
  ASSERT_EQ(other, (Json{{"ok", nullptr}})) << other.dump();
  EXPECT_TRUE(wait_until([&] { return reported_clicks() >= int(clicks); }, 30s)) << read_text(home.log_file());
  EXPECT_EQ(reported_clicks(), int(clicks)) << read_text(home.log_file());
  const std::string log = read_text(home.log_file());
  EXPECT_TRUE(log.starts_with(start_records + "\n")) << log;
}
