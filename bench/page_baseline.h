// The baseline of the page benchmarks: Chromium in --app mode showing the
// same built page, with the page's screenshot fake bridge in front of its
// module (as the launcher injects its own bridge), served from memory on
// 127.0.0.1.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace velmora::bench {

inline std::string read_whole_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Home and XDG folders of a fresh profile under `home`, as an environment. A
// sanitized build given as the launcher is ended by a signal: no leak report.
inline std::map<std::string, std::string> fresh_home(const std::filesystem::path& home) {
  for (const char* d : {"config", "data", "cache", "run", "chromium"}) std::filesystem::create_directories(home / d);
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()},
          {"XDG_RUNTIME_DIR", (home / "run").string()},
          {"ASAN_OPTIONS", "detect_leaks=0"}};
}

// Debian's /usr/bin/chromium is a shell script that runs a dozen commands
// (uname, grep, findmnt, ls…) before it starts the browser, and its default
// flags turn remote extensions on, which keeps background networking on: the
// browser itself is started, with the flags a kiosk-like window would have.
inline std::string chromium_binary() {
  for (const char* p : {"/usr/lib/chromium/chromium", "/usr/lib/chromium-browser/chromium-browser"})
    if (::access(p, X_OK) == 0) return p;
  return "chromium";
}

// A fresh profile in `profile`. On this closed network every background
// service (component updates, safe browsing, metrics, sync) only waits for
// timeouts; the launcher draws without the GPU, and so does Chromium here.
inline std::vector<std::string> chromium_command(const std::string& url, const std::filesystem::path& profile) {
  std::vector<std::string> args = {chromium_binary(),
                                   "--app=" + url,
                                   "--user-data-dir=" + profile.string(),
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--password-store=basic",
                                   "--window-size=1100,720",
                                   "--lang=fr",
                                   "--disable-gpu",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-default-apps",
                                   "--disable-extensions",
                                   "--disable-sync",
                                   "--disable-breakpad",
                                   "--disable-client-side-phishing-detection",
                                   "--disable-domain-reliability",
                                   "--no-service-autorun",
                                   "--metrics-recording-only",
                                   "--disable-pings",
                                   "--media-router=0",
                                   "--disable-features=Translate"};
  // As root Chromium needs --no-sandbox; --test-type keeps the warning bar
  // about it from pushing the page down.
  if (::getuid() == 0) args.insert(args.end(), {"--no-sandbox", "--test-type"});
  return args;
}

// Serves the built page from memory, the fake bridge inlined at the head of
// the document as the launcher injects its own bridge script.
class PageServer {
 public:
  PageServer(const std::filesystem::path& dist, const std::filesystem::path& page_dir) {
    namespace fs = std::filesystem;
    for (const auto& e : fs::recursive_directory_iterator(dist))
      if (e.is_regular_file()) files_["/" + fs::relative(e.path(), dist).string()] = read_whole_file(e.path());
    std::string doc = files_["/index.html"];
    std::string bridge = read_whole_file(page_dir / "e2e" / "fake-bridge.js");
    auto at = doc.find("<script type=\"module\"");
    if (at != std::string::npos) doc.insert(at, "<script>" + bridge + "</script>\n    ");
    files_["/index.html"] = doc;
    files_["/__e2e/default-snapshot.json"] = read_whole_file(page_dir / "fixtures" / "default-snapshot.json");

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
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // The signed-out login screen, as the launcher shows it on a fresh profile.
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
    auto type = path.ends_with(".js")      ? "text/javascript"
                : path.ends_with(".css")   ? "text/css"
                : path.ends_with(".html")  ? "text/html"
                : path.ends_with(".json")  ? "application/json"
                : path.ends_with(".woff2") ? "font/woff2"
                                           : "application/octet-stream";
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

}  // namespace velmora::bench
