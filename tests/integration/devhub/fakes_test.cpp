#include "fakes/fake_comfy.h"
#include "fakes/fake_ollama.h"
#include "fakes/service_stub_path.h"
#include "integration/devhub/client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace velmora;
using namespace velmora::fakes;
using velmora::devhub::WsFrame;
using velmora::testclient::fetch;
using velmora::testclient::Peer;
using velmora::testclient::WsClient;

extern char** environ;

namespace {

std::vector<Json> json_lines(const std::string& body) {
  std::vector<Json> lines;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (auto value = parse_json(line)) lines.push_back(*value);
  }
  return lines;
}

}  // namespace

TEST(FakeOllama, AnswersTheCallsTheLauncherMakes) {
  auto started = FakeOllama::start();
  ASSERT_TRUE(started) << started.error();
  auto& ollama = **started;
  Peer peer{ollama.port(), false, std::nullopt};
  ollama.set_models({"qwen:0.5b", "llama3.2:latest"});

  EXPECT_EQ(fetch(peer, "GET", "/api/version")->status, 200u);
  ollama.set_ready(false);
  EXPECT_EQ(fetch(peer, "GET", "/api/version")->status, 503u);

  auto tags = parse_json(fetch(peer, "GET", "/api/tags")->body);
  ASSERT_TRUE(tags);
  ASSERT_EQ(tags->at("models").size(), 2u);
  EXPECT_EQ(tags->at("models")[1]["name"], "llama3.2:latest");

  struct Case {
    std::string model;
    unsigned status;
  };
  for (const auto& c : {Case{"qwen:0.5b", 200}, Case{"qwen:0.5b", 404}, Case{"absent", 404}}) {
    auto res = fetch(peer, "DELETE", "/api/delete", {}, dump_compact(Json{{"model", c.model}}));
    EXPECT_EQ(res->status, c.status) << c.model;
  }
  EXPECT_EQ(ollama.models(), std::vector<std::string>{"llama3.2:latest"});
}

TEST(FakeOllama, PullStreamsProgressLinesAndErrors) {
  auto started = FakeOllama::start();
  ASSERT_TRUE(started);
  auto& ollama = **started;
  Peer peer{ollama.port(), false, std::nullopt};

  // The default body splits a line across two chunks; the lines still add up.
  auto chunks = FakeOllama::default_pull_chunks("m");
  EXPECT_TRUE(std::any_of(chunks.begin(), chunks.end(), [](const std::string& c) { return !c.ends_with('\n'); }));
  auto pulled = fetch(peer, "POST", "/api/pull", {}, R"({"model":"mistral:7b","stream":true})");
  ASSERT_TRUE(pulled);
  EXPECT_TRUE(pulled->body_error.empty());
  auto lines = json_lines(pulled->body);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1]["completed"], 1000);
  EXPECT_EQ(lines[1]["total"], 4000);
  EXPECT_EQ(lines.back()["status"], "success");
  EXPECT_EQ(ollama.models(), std::vector<std::string>{"mistral:7b"});

  ollama.fail_pull("cassé", "pull model manifest: file does not exist");
  auto failed = fetch(peer, "POST", "/api/pull", {}, R"({"model":"cassé","stream":true})");
  EXPECT_EQ(json_lines(failed->body).back()["error"], "pull model manifest: file does not exist");
  EXPECT_EQ(ollama.models(), std::vector<std::string>{"mistral:7b"}) << "a failed pull installs nothing";

  ollama.set_pull_chunks("brut", {"{\"status\":\"a\"}\n{\"sta", "tus\":\"b\"}\n", "pas du json\n"});
  auto raw = fetch(peer, "POST", "/api/pull", {}, R"({"model":"brut"})");
  EXPECT_EQ(raw->body, "{\"status\":\"a\"}\n{\"status\":\"b\"}\npas du json\n");
}

TEST(FakeOllama, EchoesAnyOtherRequest) {
  auto started = FakeOllama::start();
  ASSERT_TRUE(started);
  Peer peer{(*started)->port(), false, std::nullopt};
  auto res = fetch(peer, "PUT", "/api/generate?x=1", {{"X-Essai", "oui"}}, "corps");
  ASSERT_TRUE(res);
  auto echo = *parse_json(res->body);
  EXPECT_EQ(echo["method"], "PUT");
  EXPECT_EQ(echo["path"], "/api/generate?x=1");
  EXPECT_EQ(echo["headers"]["X-Essai"], "oui");
  EXPECT_EQ(echo["body"], "corps");
  EXPECT_EQ((*started)->journal().requests_to("/api/generate").at(0).body, "corps");
}

TEST(FakeComfy, ServesStatusNodesAndAnEchoingWebSocket) {
  auto started = FakeComfy::start();
  ASSERT_TRUE(started) << started.error();
  auto& comfy = **started;
  Peer peer{comfy.port(), false, std::nullopt};

  EXPECT_EQ(fetch(peer, "GET", "/system_stats")->status, 200u);
  comfy.set_ready(false);
  EXPECT_EQ(fetch(peer, "GET", "/system_stats")->status, 503u);
  comfy.set_nodes({"KSampler", "NoeudMaison"});
  auto nodes = parse_json(fetch(peer, "GET", "/object_info")->body);
  EXPECT_EQ(nodes->size(), 2u);
  EXPECT_TRUE(nodes->contains("NoeudMaison"));

  comfy.set_greeting({WsFrame{WsFrame::Kind::text, R"({"type":"status"})"}});
  auto ws = WsClient::connect(peer, "/ws?clientId=abc");
  ASSERT_TRUE(ws) << ws.error().text;
  auto& socket = **ws;
  EXPECT_EQ(socket.read()->data, R"({"type":"status"})");
  ASSERT_TRUE(socket.send_text("bonjour"));
  auto echoed = socket.read();
  EXPECT_EQ(echoed->kind, WsFrame::Kind::text);
  EXPECT_EQ(echoed->data, "bonjour");
  ASSERT_TRUE(socket.send_binary(std::string("\x89PNG\0", 5)));
  auto binary = socket.read();
  EXPECT_EQ(binary->kind, WsFrame::Kind::binary);
  EXPECT_EQ(binary->data, std::string("\x89PNG\0", 5));
  comfy.push(WsFrame{WsFrame::Kind::text, R"({"type":"executing"})"});
  EXPECT_EQ(socket.read()->data, R"({"type":"executing"})");

  EXPECT_EQ(comfy.journal().ws_messages.at(0).path, "/ws?clientId=abc");
  EXPECT_TRUE(socket.close()) << "a close is answered with a close";
  EXPECT_TRUE(comfy.wait_until([](const devhub::Journal& j) { return j.ws_closes == 1; }));
  EXPECT_EQ(WsClient::connect(peer, "/autre").error().status, 404u);
}

TEST(FakeComfy, ClosesItsSocketsOnDemand) {
  auto started = FakeComfy::start();
  ASSERT_TRUE(started);
  auto ws = WsClient::connect(Peer{(*started)->port(), false, std::nullopt}, "/ws");
  ASSERT_TRUE(ws);
  ASSERT_TRUE((*started)->wait_until([](const devhub::Journal& j) { return j.ws_opens == 1; }));
  (*started)->close_sockets();
  EXPECT_FALSE((*ws)->read());
}

// ---- service-stub ----

namespace {

struct Stub {
  pid_t pid = -1;
  int out = -1;

  Stub() = default;
  Stub(Stub&& other) noexcept : pid(std::exchange(other.pid, -1)), out(std::exchange(other.out, -1)) {}
  Stub(const Stub&) = delete;
  Stub& operator=(const Stub&) = delete;

  // Starts the stub in a process group of its own, its stdout on a pipe.
  static Stub spawn(const std::filesystem::path& exe, std::vector<std::string> args,
                    std::vector<std::string> extra_env = {}) {
    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> all{exe.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    Stub stub;
    EXPECT_EQ(posix_spawn(&stub.pid, exe.c_str(), &actions, &attr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(pipe_fds[1]);
    stub.out = pipe_fds[0];
    return stub;
  }

  // The port from the line "prêt sur 127.0.0.1:N".
  std::uint16_t ready_port() const {
    std::string text;
    char c;
    while (read(out, &c, 1) == 1) {
      text += c;
      if (c != '\n') continue;
      if (auto at = text.find("prêt sur 127.0.0.1:"); at != std::string::npos) {
        return static_cast<std::uint16_t>(std::stoi(text.substr(at + std::string("prêt sur 127.0.0.1:").size())));
      }
    }
    return 0;
  }

  int wait_exit() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  void terminate_group() const { kill(-pid, SIGTERM); }

  // A test that stopped early must not leave its stubs behind.
  ~Stub() {
    if (pid > 0) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
};

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  auto close_paren = text.rfind(')');
  return !stat || (close_paren != std::string::npos && text.size() > close_paren + 2 && text[close_paren + 2] == 'Z');
}

std::filesystem::path temp_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace

TEST(ServiceStub, ExitsWithTheChosenCode) {
  auto stub = Stub::spawn(service_stub_path(), {"serve", "--stub-exit", "3"});
  EXPECT_EQ(stub.wait_exit(), 3);
}

TEST(ServiceStub, AnswersAfterItsDelayOnComfyStylePortAndRecordsItsStart) {
  auto dir = temp_dir("service-stub-record");
  auto stub = Stub::spawn(service_stub_path(),
                          {"-s", "ComfyUI/main.py", "--listen", "127.0.0.1", "--port", "0", "--stub-delay-ms", "100",
                           "--stub-record", (dir / "start.json").string()},
                          {"OLLAMA_MODELS=/tmp/modeles"});
  std::uint16_t port = stub.ready_port();
  ASSERT_NE(port, 0);
  auto res = fetch(Peer{port, false, std::nullopt}, "GET", "/system_stats");
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 200u);
  auto record = parse_json([&] {
    std::ifstream in(dir / "start.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("argv")[1], "-s");
  EXPECT_EQ(record->at("env")["OLLAMA_MODELS"], "/tmp/modeles");
  stub.terminate_group();
  EXPECT_EQ(stub.wait_exit(), 0);
  std::filesystem::remove_all(dir);
}

TEST(ServiceStub, NeverAnsweringStubHoldsRequests) {
  auto stub = Stub::spawn(service_stub_path(), {"--stub-port", "0", "--stub-never-answer"});
  std::uint16_t port = stub.ready_port();
  ASSERT_NE(port, 0);
  auto res = fetch(Peer{port, false, std::nullopt}, "GET", "/api/version", {}, {}, std::chrono::milliseconds(300));
  EXPECT_FALSE(res);
  stub.terminate_group();
  EXPECT_EQ(stub.wait_exit(), 0);
}

TEST(ServiceStub, StartsAGrandchildThatDiesWithItsGroup) {
  auto dir = temp_dir("service-stub-tree");
  auto stub = Stub::spawn(service_stub_path(), {"--stub-grandchild", (dir / "pid").string()});
  pid_t grandchild = 0;
  for (int i = 0; i < 2000 && grandchild == 0; ++i) {
    std::ifstream(dir / "pid") >> grandchild;
    if (grandchild == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(process_gone(grandchild));
  EXPECT_EQ(getpgid(grandchild), stub.pid) << "the grandchild stays in the stub's group";
  stub.terminate_group();
  EXPECT_EQ(stub.wait_exit(), 0);
  for (int i = 0; i < 2000 && !process_gone(grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(process_gone(grandchild));
  std::filesystem::remove_all(dir);
}

TEST(ServiceStub, ARenamedCopyIsSteeredByItsStubFileAndOllamaHost) {
  auto dir = temp_dir("service-stub-copy");
  std::filesystem::copy_file(service_stub_path(), dir / "ollama");
  std::ofstream(dir / "ollama.stub") << "--stub-delay-ms 50\n";
  auto stub = Stub::spawn(dir / "ollama", {"serve"}, {"OLLAMA_HOST=127.0.0.1:0"});
  std::uint16_t port = stub.ready_port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(fetch(Peer{port, false, std::nullopt}, "GET", "/api/version")->status, 200u);
  stub.terminate_group();
  EXPECT_EQ(stub.wait_exit(), 0);

  std::ofstream(dir / "ollama.stub") << "--stub-exit 7\n";
  EXPECT_EQ(Stub::spawn(dir / "ollama", {"serve"}).wait_exit(), 7);
  std::filesystem::remove_all(dir);
}
