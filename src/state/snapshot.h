// The state that the page draws: Snapshot and its parts, with their JSON form
// (keys in declaration order, optionals as null, compact). The state words are
// enums; each has one table of the words the page sees.
#pragma once

#include "util/json.h"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The link with the hub.
enum class ConnectionState { non_connecte, connexion, connecte, hors_ligne };
inline constexpr std::array<std::string_view, 4> connection_state_words = {"non_connecte", "connexion", "connecte",
                                                                           "hors_ligne"};
constexpr std::string_view word(ConnectionState s) { return connection_state_words.at(static_cast<std::size_t>(s)); }

// The page's word for the GPU sharing state.
enum class GpuPageState { desactive, preparation, en_pause, disponible };
inline constexpr std::array<std::string_view, 4> gpu_page_state_words = {"desactive", "preparation", "en_pause",
                                                                         "disponible"};
constexpr std::string_view word(GpuPageState s) { return gpu_page_state_words.at(static_cast<std::size_t>(s)); }

// For test failure messages and logs: the word.
std::ostream& operator<<(std::ostream& out, ConnectionState s);
std::ostream& operator<<(std::ostream& out, GpuPageState s);

struct Progress {
  std::string libelle;
  std::uint64_t fait = 0;
  std::uint64_t total = 0;
  bool operator==(const Progress&) const = default;
};

struct GpuStatus {
  GpuPageState etat = GpuPageState::desactive;
  std::string raison;
  std::string carte;
  std::uint64_t vram_mo = 0;
  std::uint32_t temperature = 0;
  std::string mode = "llm";
  std::vector<std::string> capacites;
  std::vector<std::string> modeles;
  std::vector<std::string> modeles_image;
  std::optional<Progress> progression;
  std::uint32_t requetes = 0;
  bool operator==(const GpuStatus&) const = default;
};

struct StorageStatus {
  bool actif = false;
  std::string dossier;
  std::uint64_t quota_octets = 0;
  std::uint64_t utilise_octets = 0;
  std::uint64_t fichiers = 0;
  std::uint64_t libre_disque_octets = 0;
  std::string erreur;
  bool operator==(const StorageStatus&) const = default;
};

struct Snapshot {
  ConnectionState connexion = ConnectionState::non_connecte;
  std::string utilisateur;
  bool admin = false;
  std::string appareil;
  std::string hub_version;
  GpuStatus gpu;
  StorageStatus stockage;
  std::uint32_t non_lues = 0;
  std::optional<std::string> mise_a_jour;
  std::string version;
  std::string erreur;
  bool operator==(const Snapshot&) const = default;
};

Snapshot initial_snapshot();

OrderedJson to_json(const Progress& p);
OrderedJson to_json(const GpuStatus& g);
OrderedJson to_json(const StorageStatus& s);
OrderedJson to_json(const Snapshot& s);
std::string serialize_snapshot(const Snapshot& s);

}  // namespace velmora
