// velmora-devhub: the development hub as a program, for `make run` and for
// trying the launcher by hand. Prints its address, writes its CA certificate
// (and, on request, a bundle of the system roots plus that CA for
// SSL_CERT_FILE), then serves until interrupted, its demo applications on the
// ports after its own. With --state it keeps its CA and the devices it signed
// in across restarts.
#include "devhub/devhub.h"
#include "devhub/pages.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Below Linux's range of ports for outgoing connections (32768-60999), where
// any program's connection may hold a port for a while.
constexpr std::uint16_t default_port = 29443;
// The status when a port the hub needs is taken, for run-launcher to say where its port is set.
constexpr int port_taken_status = 3;

// Whether another socket holds this port of 127.0.0.1, as the hub's server
// binds it (address reuse on, so that a connection of an earlier run ending
// does not count).
bool port_taken(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
  close(fd);
  return taken;
}

// Names the first port of the hub's that another program holds, and what it is for.
std::optional<std::string> taken_port_message(std::uint16_t hub_port) {
  if (hub_port == 0) return std::nullopt;
  if (port_taken(hub_port)) return "le port " + std::to_string(hub_port) + ", celui du hub, est déjà pris";
  for (std::size_t i = 0; i < velmora::devhub::demo_apps.size(); ++i) {
    auto port = velmora::devhub::demo_app_port(hub_port, i);
    if (port && port_taken(*port)) {
      return "le port " + std::to_string(*port) + ", celui de l'appli de démonstration « " +
             std::string(velmora::devhub::demo_app_title(velmora::devhub::demo_apps[i])) + " » (le port du hub + " +
             std::to_string(i + 1) + "), est déjà pris";
    }
  }
  return std::nullopt;
}

std::filesystem::path default_ca_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path dir = runtime && *runtime
                                  ? std::filesystem::path(runtime) / "velmora-devhub"
                                  : std::filesystem::path("/tmp") / ("velmora-devhub-" + std::to_string(getuid()));
  return dir / "ca.pem";
}

int usage() {
  std::cerr << "usage : velmora-devhub [--port N] [--ca-out FICHIER] [--ca-bundle-out FICHIER]\n"
               "                      [--cert-out FICHIER] [--auto-confirm N] [--state DOSSIER]\n"
               "  --port N            port sur 127.0.0.1 (défaut "
            << default_port
            << ", 0 : libre) ; les applis de démonstration prennent les ports suivants (N+1, N+2)\n"
               "  --ca-out F          certificat de l'autorité du hub (défaut "
            << default_ca_path().string()
            << ")\n"
               "  --ca-bundle-out F   racines du système + cette autorité, pour SSL_CERT_FILE\n"
               "  --cert-out F        certificat du serveur (VELMORA_DEV_HUB_CERT du launcher)\n"
               "  --auto-confirm N    chaque code de connexion se confirme seul après N réponses 428\n"
               "  --fichiers D        sert les fichiers de D sous /fichiers/<nom>\n"
               "  --state D           garde dans D son autorité et les appareils connectés d'un démarrage à l'autre\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  velmora::devhub::DevHub::Options options;
  options.port = default_port;
  std::filesystem::path ca_out = default_ca_path();
  std::optional<std::filesystem::path> bundle_out;
  std::optional<std::filesystem::path> cert_out;
  std::optional<unsigned> auto_confirm;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--port") {
      try {
        unsigned long port = std::stoul(value);
        if (port > 65535) return usage();
        options.port = static_cast<std::uint16_t>(port);
      } catch (...) {
        return usage();
      }
    } else if (arg == "--ca-out") {
      ca_out = value;
    } else if (arg == "--ca-bundle-out") {
      bundle_out = value;
    } else if (arg == "--cert-out") {
      cert_out = value;
    } else if (arg == "--fichiers") {
      options.files_dir = value;
    } else if (arg == "--state") {
      options.state_dir = value;
    } else if (arg == "--auto-confirm") {
      try {
        auto_confirm = static_cast<unsigned>(std::stoul(value));
      } catch (...) {
        return usage();
      }
    } else {
      return usage();
    }
  }

  // Block the stop signals before any thread starts so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (auto taken = taken_port_message(options.port)) {
    std::cerr << "velmora-devhub : " << *taken << " par un autre programme ; --port N fait prendre au hub le port N, "
              << "à ses applis N+1 et N+2\n";
    return port_taken_status;
  }
  auto hub = velmora::devhub::DevHub::start(options);
  if (!hub) {
    std::cerr << "velmora-devhub : " << hub.error() << "\n";
    return 1;
  }
  (*hub)->set_auto_confirm(auto_confirm);
  if (auto written = (*hub)->write_ca(ca_out); !written) {
    std::cerr << "velmora-devhub : " << written.error() << "\n";
    return 1;
  }
  if (bundle_out) {
    if (auto written = velmora::devhub::write_ca_bundle(*bundle_out, (*hub)->ca_pem()); !written) {
      std::cerr << "velmora-devhub : " << written.error() << "\n";
      return 1;
    }
  }
  if (cert_out) {
    if (auto written = velmora::devhub::write_pem_file(*cert_out, (*hub)->server_cert_pem()); !written) {
      std::cerr << "velmora-devhub : " << written.error() << "\n";
      return 1;
    }
  }
  std::cout << "Hub de développement Velmora : " << (*hub)->url() << "\n"
            << "Certificat de l'autorité : " << ca_out.string() << "\n";
  if (bundle_out) std::cout << "Racines + autorité (SSL_CERT_FILE) : " << bundle_out->string() << "\n";
  if (cert_out) std::cout << "Certificat du serveur : " << cert_out->string() << "\n";
  std::cout << "Administration : " << (*hub)->url() << "/admin\n";
  for (std::string_view app : velmora::devhub::demo_apps)
    std::cout << "Appli « " << velmora::devhub::demo_app_title(app) << " » : " << (*hub)->app_url(app) << "\n";
  std::cout << std::flush;

  int received = 0;
  sigwait(&stop_signals, &received);
  std::cout << "arrêt du hub de développement\n";
  return 0;
}
