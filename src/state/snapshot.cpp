#include "state/snapshot.h"

#include "util/json_record.h"
#include "velmora/config.h"

#include <ostream>
#include <tuple>
#include <type_traits>

namespace velmora {

// The JSON keys of the records, in declaration order.
constexpr auto json_fields(std::type_identity<Progress>) {
  return std::tuple{
      json_field("libelle", &Progress::libelle),
      json_field("fait", &Progress::fait),
      json_field("total", &Progress::total),
  };
}

constexpr auto json_fields(std::type_identity<GpuStatus>) {
  return std::tuple{
      json_field("etat", &GpuStatus::etat),
      json_field("raison", &GpuStatus::raison),
      json_field("carte", &GpuStatus::carte),
      json_field("vram_mo", &GpuStatus::vram_mo),
      json_field("temperature", &GpuStatus::temperature),
      json_field("mode", &GpuStatus::mode),
      json_field("capacites", &GpuStatus::capacites),
      json_field("modeles", &GpuStatus::modeles),
      json_field("modeles_image", &GpuStatus::modeles_image),
      json_field("progression", &GpuStatus::progression),
      json_field("requetes", &GpuStatus::requetes),
  };
}

constexpr auto json_fields(std::type_identity<StorageStatus>) {
  return std::tuple{
      json_field("actif", &StorageStatus::actif),
      json_field("dossier", &StorageStatus::dossier),
      json_field("quota_octets", &StorageStatus::quota_octets),
      json_field("utilise_octets", &StorageStatus::utilise_octets),
      json_field("fichiers", &StorageStatus::fichiers),
      json_field("libre_disque_octets", &StorageStatus::libre_disque_octets),
      json_field("erreur", &StorageStatus::erreur),
  };
}

constexpr auto json_fields(std::type_identity<Snapshot>) {
  return std::tuple{
      json_field("connexion", &Snapshot::connexion),
      json_field("utilisateur", &Snapshot::utilisateur),
      json_field("admin", &Snapshot::admin),
      json_field("appareil", &Snapshot::appareil),
      json_field("hub_version", &Snapshot::hub_version),
      json_field("gpu", &Snapshot::gpu),
      json_field("stockage", &Snapshot::stockage),
      json_field("non_lues", &Snapshot::non_lues),
      json_field("mise_a_jour", &Snapshot::mise_a_jour),
      json_field("version", &Snapshot::version),
      json_field("erreur", &Snapshot::erreur),
  };
}

std::ostream& operator<<(std::ostream& out, ConnectionState s) { return out << word(s); }
std::ostream& operator<<(std::ostream& out, GpuPageState s) { return out << word(s); }

Snapshot initial_snapshot() {
  Snapshot s;
  s.version = config::version;
  return s;
}

OrderedJson to_json(const Progress& p) { return record_to_json(p); }
OrderedJson to_json(const GpuStatus& g) { return record_to_json(g); }
OrderedJson to_json(const StorageStatus& s) { return record_to_json(s); }
OrderedJson to_json(const Snapshot& s) { return record_to_json(s); }

std::string serialize_snapshot(const Snapshot& s) { return dump_compact(to_json(s)); }

}  // namespace velmora
