#include "state/snapshot.h"

#include "velmora/config.h"

namespace velmora {

Snapshot initial_snapshot() {
  Snapshot s;
  s.version = config::version;
  return s;
}

OrderedJson to_json(const Progress& p) {
  OrderedJson j;
  j["libelle"] = p.libelle;
  j["fait"] = p.fait;
  j["total"] = p.total;
  return j;
}

OrderedJson to_json(const GpuStatus& g) {
  OrderedJson j;
  j["etat"] = g.etat;
  j["raison"] = g.raison;
  j["carte"] = g.carte;
  j["vram_mo"] = g.vram_mo;
  j["temperature"] = g.temperature;
  j["mode"] = g.mode;
  j["capacites"] = g.capacites;
  j["modeles"] = g.modeles;
  j["modeles_image"] = g.modeles_image;
  j["progression"] = g.progression ? to_json(*g.progression) : OrderedJson(nullptr);
  j["requetes"] = g.requetes;
  return j;
}

OrderedJson to_json(const StorageStatus& s) {
  OrderedJson j;
  j["actif"] = s.actif;
  j["dossier"] = s.dossier;
  j["quota_octets"] = s.quota_octets;
  j["utilise_octets"] = s.utilise_octets;
  j["fichiers"] = s.fichiers;
  j["libre_disque_octets"] = s.libre_disque_octets;
  j["erreur"] = s.erreur;
  return j;
}

OrderedJson to_json(const Snapshot& s) {
  OrderedJson j;
  j["connexion"] = s.connexion;
  j["utilisateur"] = s.utilisateur;
  j["admin"] = s.admin;
  j["appareil"] = s.appareil;
  j["hub_version"] = s.hub_version;
  j["gpu"] = to_json(s.gpu);
  j["stockage"] = to_json(s.stockage);
  j["non_lues"] = s.non_lues;
  j["mise_a_jour"] = s.mise_a_jour ? OrderedJson(*s.mise_a_jour) : OrderedJson(nullptr);
  j["version"] = s.version;
  j["erreur"] = s.erreur;
  return j;
}

std::string serialize_snapshot(const Snapshot& s) { return dump_compact(to_json(s)); }

}  // namespace velmora
