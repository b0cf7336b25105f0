// The development hub: a local stand-in for the platform's hub, over HTTPS and
// WSS on 127.0.0.1 with a certificate from a CA made at start (or kept in its
// state folder, with the devices it signed in, across restarts). It answers the
// hub's operations (device-code login, catalogue, account, notifications, image
// model files with ranges, backup blobs, the agent WebSocket) from a small
// world, and lets tests script any route, push agent messages and read back
// everything it received. The demo applications of its catalogue are each
// served on a port of their own, so that each has an origin of its own (icons,
// site data and window identities kept apart, as with real sites). Each server
// runs on a thread of its own; every method here may be called from any other
// thread.
#pragma once

#include "devhub/devices.h"
#include "devhub/script.h"
#include "devhub/server.h"
#include "devhub/tls.h"
#include "util/json.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::devhub {

class DevHub {
 public:
  struct Options {
    // 0: any free port (tests always use 0). The demo applications listen on
    // the ports that follow (demo_app_port).
    std::uint16_t port = 0;
    bool sample_world = true;  // catalogue, notifications, models and files to show
    bool welcome_on_hello = true;
    // Served as GET /fichiers/<name> (release archives for end-to-end tests).
    std::optional<std::filesystem::path> files_dir{};
    // Where the hub keeps its TLS identity and its signed-in devices, so that
    // a restart keeps both; none: a fresh CA and no device at each start.
    std::optional<std::filesystem::path> state_dir{};
  };

  [[nodiscard]] static Result<std::unique_ptr<DevHub>> start(Options options);
  [[nodiscard]] static Result<std::unique_ptr<DevHub>> start() { return start(Options{}); }
  ~DevHub();
  DevHub(const DevHub&) = delete;
  DevHub& operator=(const DevHub&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "https://127.0.0.1:<port>", no trailing "/"
  // "https://127.0.0.1:<its port>/" for a name of demo_apps (sample world only); empty otherwise.
  std::string app_url(std::string_view app) const;
  const std::string& ca_pem() const;
  // The certificate the hub presents (its own, then the CA's).
  const std::string& server_cert_pem() const;
  [[nodiscard]] Status write_ca(const std::filesystem::path& path) const;

  // Scripted answers, ahead of the hub's own (the agent upgrade excepted).
  RouteScript& script();
  Journal journal() const;
  bool wait_until(const std::function<bool(const Journal&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  void clear_journal();

  // Accounts and login.
  void add_token(const std::string& token, Account account = {});
  void revoke_token(const std::string& token);
  // The login page's button: true when the code was waiting.
  bool confirm(const std::string& code);
  // Each new code confirms itself after this many 428 polls; none: only the button.
  void set_auto_confirm(std::optional<unsigned> polls);

  // The world's content.
  void set_catalogue(Json catalogue);          // the whole answer of "/api/catalogue"
  void set_notifications(Json notifications);  // the list "notifications"
  Json notifications() const;
  void set_config(Json config);  // the "config" of "welcome" and "config"
  Json config() const;
  void put_image_file(const std::string& chemin, std::string content);
  void put_blob(const std::string& blob, std::string content);
  std::optional<std::string> uploaded_blob(const std::string& blob) const;

  // The agent WebSocket "/api/agent".
  void refuse_agent(unsigned status);  // 0: accept known tokens again
  std::size_t open_agents() const;
  void push(const Json& message);  // to every open agent session
  void push_text(std::string text);
  void push_binary(std::string bytes);
  void ping_agents();   // their pongs are counted in the journal
  void close_agents();  // a normal close frame

  // Messages the hub itself sends (the program's admin page uses them too).
  void notify(const std::string& titre, const std::string& texte, const std::string& app, const std::string& lien);
  void send_config();
  void send_catalog_changed();
  std::string issue_fetch(std::string content);  // stores the blob and asks for it; returns its name
  void issue_upload(const std::string& blob);
  std::string issue_prove(const std::string& blob);  // returns the nonce
  void issue_delete(const std::string& blob);
  std::string issue_request(const std::string& svc, const std::string& method, const std::string& path,
                            const std::string& body);  // tunnel "req"; returns its id
  void issue_cancel(const std::string& id);
  std::string issue_ws_open(const std::string& path);  // returns the relay id
  void issue_ws_msg(const std::string& id, const std::string& text);
  void issue_ws_close(const std::string& id);

 private:
  DevHub();
  struct World;
  std::unique_ptr<World> world_;
  std::unique_ptr<Server> server_;
  std::vector<std::pair<std::string_view, std::unique_ptr<Server>>> app_servers_;  // in demo_apps' order
  TlsIdentity tls_;
  RouteScript script_;
  Recorder recorder_;
  Options options_;

  Reply handle(const Request& request);
  std::optional<std::uint16_t> app_port(std::string_view app) const;
  std::optional<Reply> upgrade(const Request& request);
  void on_agent_open(const std::shared_ptr<WsPeer>& peer);
  void on_agent_message(const std::shared_ptr<WsPeer>& peer, const WsFrame& frame);
  void on_agent_closed(const std::shared_ptr<WsPeer>& peer);
  friend struct Pages;
};

// The port of the `index`th demo application when the hub listens on
// `hub_port`: the next ports in turn (0, any free port, stays 0).
[[nodiscard]] Result<std::uint16_t> demo_app_port(std::uint16_t hub_port, std::size_t index);

}  // namespace velmora::devhub
