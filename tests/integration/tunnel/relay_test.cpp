#include "integration/tunnel/fixture.h"

#include <algorithm>
#include <filesystem>

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using devhub::WsFrame;

class TunnelRelay : public TunnelTest {
 protected:
  void SetUp() override {
    connect();
    gpu->image_ready = true;
  }
  std::string open(Json fields = Json::object()) {
    const std::string id = "w" + std::to_string(++next_id);
    Json message{{"t", "ws_open"}, {"id", id}};
    for (auto& [key, value] : fields.items()) message[key] = value;
    hub->push(message);
    return id;
  }
  // The frames ComfyUI received on its sockets.
  std::vector<WsFrame> comfy_frames() const {
    std::vector<WsFrame> out;
    for (const auto& m : comfy->journal().ws_messages) out.push_back(m.frame);
    return out;
  }
  std::vector<std::string> comfy_targets() const {
    std::vector<std::string> out;
    for (const auto& r : comfy->journal().requests) out.push_back(r.target);
    return out;
  }
};

// How a "ws_open" is answered, by its path and the state of ComfyUI.
TEST_F(TunnelRelay, OpeningAsTheHubAndComfySeeIt) {
  struct Case {
    const char* name;
    Json fields;
    bool ready;
    std::string answer;  // "ws_opened", or the "error" message ("*": the client's text)
    std::string target;  // what ComfyUI was asked for ("": nothing)
  };
  const std::vector<Case> cases = {
      {"sans chemin", Json::object(), true, "ws_opened", "/ws"},
      {"chemin non texte", {{"path", 3}}, true, "ws_opened", "/ws"},
      {"avec requête", {{"path", "/ws?clientId=abc%20d"}}, true, "ws_opened", "/ws?clientId=abc%20d"},
      {"ComfyUI pas prêt", Json::object(), false, tunnel::comfy_not_shared_text, ""},
      {"chemin refusé par ComfyUI", {{"path", "/autre"}}, true, "*", "/autre"},
      {"chemin vide", {{"path", ""}}, true, tunnel::bad_path_text, ""},
      {"sans barre", {{"path", "ws"}}, true, tunnel::bad_path_text, ""},
      {"deux barres", {{"path", "//ailleurs.example/ws"}}, true, tunnel::bad_path_text, ""},
      {"espace", {{"path", "/ws x"}}, true, tunnel::bad_path_text, ""},
      {"saut de ligne", {{"path", "/ws HTTP/1.1\r\nX-Injecte: 1\r\n"}}, true, tunnel::bad_path_text, ""},
      {"octet de contrôle", {{"path", std::string("/ws\x01")}}, true, tunnel::bad_path_text, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gpu->image_ready = c.ready;
    const auto asked = comfy->journal().requests.size();
    const std::string id = open(c.fields);
    ASSERT_TRUE(run_until([&] { return !replies(id).empty(); }));
    const Json first = replies(id)[0];
    if (c.answer == "ws_opened") {
      EXPECT_EQ(first["t"], "ws_opened");
      hub->issue_ws_close(id);
      ASSERT_TRUE(until_kind(id, "ws_close"));
      EXPECT_EQ(kinds(id), (std::vector<std::string>{"ws_opened", "ws_close"}));
    } else {
      EXPECT_EQ(first["t"], "error");
      if (c.answer == "*")
        EXPECT_FALSE(json_string(first, "msg").value_or("").empty());
      else
        EXPECT_EQ(first["msg"], c.answer);
      ASSERT_TRUE(run_until([&] { return tunnel_link->relay_tasks() == 0; }));
      flush_hub_queue();
      EXPECT_EQ(kinds(id), std::vector<std::string>{"error"}) << "no ws_close after an error";
    }
    auto targets = comfy_targets();
    targets.erase(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(asked));
    EXPECT_EQ(targets, c.target.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.target});
    ASSERT_TRUE(run_until([&] { return tunnel_link->relay_tasks() == 0 && tunnel_link->open_relays() == 0; }));
  }
}

TEST_F(TunnelRelay, ComfyNotListeningGivesTheClientsText) {
  tunnel::TunnelLinks nowhere = tunnel_links;
  nowhere.comfy_port = closed_port();
  auto link = registry_with(nowhere);
  link->on_ws_open(Json{{"t", "ws_open"}, {"id", "x"}});
  ASSERT_TRUE(run_until([&] { return link->relay_tasks() == 0; }));
  flush_hub_queue();
  ASSERT_EQ(kinds("x"), std::vector<std::string>{"error"});
  EXPECT_FALSE(json_string(replies("x")[0], "msg").value_or("").empty());
}

// "ws_opened" comes before any frame of ComfyUI, which goes on in order, each
// frame as "text" or "b64" by its kind; the hub's frames reach ComfyUI.
TEST_F(TunnelRelay, FramesBothWaysInOrder) {
  comfy->set_greeting({{WsFrame::Kind::text, R"({"type":"status"})"},
                       {WsFrame::Kind::binary, std::string("\x00\x01\xff", 3)},
                       {WsFrame::Kind::text, "troisième"}});
  const std::string id = open();
  ASSERT_TRUE(run_until([&] { return replies(id).size() == 4; }));
  auto got = replies(id);
  EXPECT_EQ(got[0], (Json{{"t", "ws_opened"}, {"id", id}}));
  EXPECT_EQ(got[1], (Json{{"t", "ws_msg"}, {"id", id}, {"text", R"({"type":"status"})"}}));
  EXPECT_EQ(got[2], (Json{{"t", "ws_msg"}, {"id", id}, {"b64", "AAH/"}}));
  EXPECT_EQ(got[3], (Json{{"t", "ws_msg"}, {"id", id}, {"text", "troisième"}}));

  // The fake echoes each frame it gets.
  hub->push(Json{{"t", "ws_msg"}, {"id", id}, {"text", "les deux"}, {"b64", "AAH/"}});
  hub->push(Json{{"t", "ws_msg"}, {"id", id}});
  hub->push(Json{{"t", "ws_msg"}, {"id", id}, {"b64", "AAH/"}});
  hub->push(Json{{"t", "ws_msg"}, {"id", id}, {"b64", "pas du base64"}});
  hub->push(Json{{"t", "ws_msg"}, {"id", "inconnu"}, {"text", "perdu"}});
  ASSERT_TRUE(run_until([&] { return replies(id).size() == 8; }));
  auto frames = comfy_frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].kind, WsFrame::Kind::text);
  EXPECT_EQ(frames[0].data, "les deux");
  EXPECT_EQ(frames[1].kind, WsFrame::Kind::binary);
  EXPECT_EQ(frames[1].data, "");
  EXPECT_EQ(frames[2].data, std::string("\x00\x01\xff", 3));
  EXPECT_EQ(frames[3].kind, WsFrame::Kind::binary);
  EXPECT_EQ(frames[3].data, "");
  got = replies(id);
  EXPECT_EQ(got[4]["text"], "les deux");
  EXPECT_EQ(got[5], (Json{{"t", "ws_msg"}, {"id", id}, {"b64", ""}}));
  EXPECT_FALSE(got[5].contains("text"));

  hub->issue_ws_close(id);
  ASSERT_TRUE(until_kind(id, "ws_close"));
  EXPECT_TRUE(run_until([&] { return comfy->journal().ws_closes == 1; }));
  EXPECT_EQ(comfy->open_sockets(), 0u);
}

// ComfyUI ending its sockets (closing or dying) ends every relay with "ws_close".
TEST_F(TunnelRelay, ComfyEndingClosesEveryRelay) {
  const std::string a = open();
  const std::string b = open();
  ASSERT_TRUE(until_kind(a, "ws_opened") && until_kind(b, "ws_opened"));
  comfy->close_sockets();
  ASSERT_TRUE(until_kind(a, "ws_close") && until_kind(b, "ws_close"));

  const std::string c = open();
  const std::string d = open();
  ASSERT_TRUE(until_kind(c, "ws_opened") && until_kind(d, "ws_opened"));
  comfy.reset();  // killed
  ASSERT_TRUE(until_kind(c, "ws_close") && until_kind(d, "ws_close"));
  EXPECT_EQ(tunnel_link->open_relays(), 0u);
  ASSERT_TRUE(run_until([&] { return tunnel_link->relay_tasks() == 0; }));
}

// Stopping the image service drops the relays' channels: their writers stop,
// later frames from the hub are dropped, and each relay ends with "ws_close" as
// soon as its socket does. The text service's stop leaves them alone.
TEST_F(TunnelRelay, ServiceStopsAndRelays) {
  const std::string id = open();
  ASSERT_TRUE(until_kind(id, "ws_opened"));
  tunnel_link->abort_tunnel_requests("ollama");
  EXPECT_EQ(tunnel_link->open_relays(), 1u);
  tunnel_link->abort_tunnel_requests("comfy");
  EXPECT_EQ(tunnel_link->open_relays(), 0u);
  hub->issue_ws_msg(id, "perdu");
  comfy->push({WsFrame::Kind::text, "encore là"});
  ASSERT_TRUE(run_until([&] { return replies(id).size() == 2; }));
  EXPECT_EQ(replies(id)[1]["text"], "encore là");
  comfy->close_sockets();
  ASSERT_TRUE(until_kind(id, "ws_close"));
  EXPECT_TRUE(comfy_frames().empty());
}

// A relay belongs to its session: when the session ends, the relay ends too
// (its socket to ComfyUI closes) and nothing of it reaches the next session.
TEST_F(TunnelRelay, RelaysEndWithTheirSession) {
  const std::string id = open();
  ASSERT_TRUE(until_kind(id, "ws_opened"));
  // ComfyUI counts the socket after its answer to the upgrade has left.
  ASSERT_TRUE(run_until([&] { return comfy->open_sockets() == 1u; }));
  hub->close_agents();
  ASSERT_TRUE(run_until([&] { return tunnel_link->relay_tasks() == 0; }));
  EXPECT_TRUE(run_until([&] { return comfy->journal().ws_closes == 1; }));
  EXPECT_EQ(comfy->open_sockets(), 0u);
  const auto before = replies(id).size();

  advance(2s);  // the supervisor's pause, then the next session
  ASSERT_TRUE(run_until([&] { return hub->open_agents() == 1 && core->hub_sender.get().has_value(); }));
  comfy->push({WsFrame::Kind::text, "pour personne"});
  flush_hub_queue();
  EXPECT_EQ(replies(id).size(), before);
}

// A flood of "ws_open" holds at most max_relays relays, and so their
// connections: a repeated id ends the relay it replaces, openings beyond the
// bound are refused at once, and requests still get through; the session's
// end takes them all.
TEST_F(TunnelRelay, AFloodOfOpeningsHoldsABoundedNumberOfRelays) {
  auto descriptors = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const std::string first = open();
  ASSERT_TRUE(until_kind(first, "ws_opened"));
  hub->issue_ws_close(first);
  ASSERT_TRUE(until_kind(first, "ws_close"));
  ASSERT_TRUE(run_until([&] { return tunnel_link->relay_tasks() == 0 && comfy->open_sockets() == 0; }));
  const std::size_t before = descriptors();

  constexpr int flood = 300;
  for (int i = 0; i < flood; ++i) hub->push(Json{{"t", "ws_open"}, {"id", "meme"}});
  std::vector<std::string> ids;
  for (int i = 0; i < flood; ++i) ids.push_back(open());
  auto refused = [&] {
    return std::ranges::count_if(ids, [&](const std::string& id) {
      const auto r = replies(id);
      return !r.empty() && json_string(r[0], "msg") == tunnel::comfy_not_shared_text;
    });
  };
  const auto beyond = static_cast<std::ptrdiff_t>(flood - (tunnel::max_relays - 1));
  ASSERT_TRUE(run_until([&] { return refused() == beyond && comfy->open_sockets() == tunnel::max_relays; }));
  EXPECT_EQ(tunnel_link->relay_tasks(), tunnel::max_relays);
  // The relay and ComfyUI's end of each connection are both in this process.
  EXPECT_LE(descriptors(), before + 2 * tunnel::max_relays + 16);

  gpu->llm_ready = true;
  const std::string id = request(Json::object());
  ASSERT_TRUE(until_finished(id));
  EXPECT_EQ(kinds(id).front(), "res");
  EXPECT_EQ(kinds(id).back(), "end");

  hub->close_agents();
  ASSERT_TRUE(run_until([&] { return tunnel_link->relay_tasks() == 0 && comfy->open_sockets() == 0; }));
  EXPECT_LE(descriptors(), before + 16);
}

// A ComfyUI that takes the WebSocket and then reads nothing: the hub's frames
// fill the relay's queue, which ends the relay with its "ws_close" instead of
// growing with every frame; later frames for it are dropped.
TEST_F(TunnelRelay, AServiceThatReadsNothingEndsItsRelay) {
  DeafService deaf;
  tunnel::TunnelLinks to_deaf = tunnel_links;
  to_deaf.comfy_port = deaf.port();
  tunnel_link = registry_with(to_deaf);
  const std::string id = open();
  ASSERT_TRUE(until_kind(id, "ws_opened"));
  const std::string mib(1u << 20, 'm');
  // Its socket's buffers and the queue hold a few MiB at most; more than
  // that reach the relay.
  for (int i = 0; i < 48; ++i) hub->push(Json{{"t", "ws_msg"}, {"id", id}, {"text", mib}});
  ASSERT_TRUE(until_kind(id, "ws_close"));
  ASSERT_TRUE(run_until([&] { return tunnel_link->relay_tasks() == 0; }));
  EXPECT_EQ(tunnel_link->open_relays(), 0u);
  EXPECT_EQ(kinds(id), (std::vector<std::string>{"ws_opened", "ws_close"}));
}

}  // namespace
}  // namespace velmora::testing
