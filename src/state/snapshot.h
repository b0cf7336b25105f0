// The state that the page draws: Snapshot and its parts, with their JSON form
// (keys in declaration order, optionals as null, compact).
#pragma once

#include "util/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct Progress {
  std::string libelle;
  std::uint64_t fait = 0;
  std::uint64_t total = 0;
  bool operator==(const Progress&) const = default;
};

struct GpuStatus {
  std::string etat = "desactive";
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
  std::string connexion = "non_connecte";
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
