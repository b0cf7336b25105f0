// The settings records' JSON keys, in declaration order: the one table that both
// the writers (settings.cpp) and the readers (settings_reader.cpp) walk.
#pragma once

#include "settings/settings.h"
#include "util/json_record.h"

#include <string_view>
#include <tuple>
#include <type_traits>

namespace velmora {

constexpr auto json_fields(std::type_identity<GpuSettings>) {
  return std::tuple{
      json_field("actif", &GpuSettings::actif),
      json_field("seulement_inactif", &GpuSettings::seulement_inactif),
      json_field("inactif_minutes", &GpuSettings::inactif_minutes),
      json_field("pause_batterie", &GpuSettings::pause_batterie),
      json_field("temperature_max", &GpuSettings::temperature_max),
      json_field("programmes", &GpuSettings::programmes),
      json_field("reserve_vram_mo", &GpuSettings::reserve_vram_mo),
  };
}

constexpr auto json_fields(std::type_identity<StorageSettings>) {
  return std::tuple{
      json_field("actif", &StorageSettings::actif),
      json_field("dossier", &StorageSettings::dossier),
      json_field("quota_go", &StorageSettings::quota_go),
  };
}

constexpr auto json_fields(std::type_identity<VoixSettings>) {
  return std::tuple{
      json_field("filtre", &VoixSettings::filtre),
      json_field("niveau", &VoixSettings::niveau),
      json_field("micro", &VoixSettings::micro),
  };
}

constexpr auto json_fields(std::type_identity<Settings>) {
  return std::tuple{
      json_field("hub_url", &Settings::hub_url),
      json_field("gpu", &Settings::gpu),
      json_field("stockage", &Settings::stockage),
      json_field("voix", &Settings::voix),
      json_field("fermer_dans_la_barre", &Settings::fermer_dans_la_barre),
      json_field("notifications_windows", &Settings::notifications_windows),
  };
}

// How the reader's errors name each record.
constexpr std::string_view record_name(std::type_identity<Settings>) { return "struct Settings"; }
constexpr std::string_view record_name(std::type_identity<GpuSettings>) { return "struct GpuSettings"; }
constexpr std::string_view record_name(std::type_identity<StorageSettings>) { return "struct StorageSettings"; }
constexpr std::string_view record_name(std::type_identity<VoixSettings>) { return "struct VoixSettings"; }

}  // namespace velmora
