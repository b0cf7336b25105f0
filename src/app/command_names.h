// The names of the page's 21 commands, in one list: the dispatcher's table is
// checked against it when the program is compiled, and the page's wrapper
// (page/src/commandNames.js) is generated from it by velmora-page-commands.
// Kept free of other includes so that the build-time generator stays small.
#pragma once

#include <array>
#include <string_view>

namespace velmora::app {

inline constexpr std::array<std::string_view, 21> command_names = {"etat",
                                                                   "reglages",
                                                                   "enregistrer_reglages",
                                                                   "connexion",
                                                                   "deconnexion",
                                                                   "catalogue",
                                                                   "moi",
                                                                   "notifications",
                                                                   "marquer_lues",
                                                                   "ouvrir_appli",
                                                                   "ouvrir_admin",
                                                                   "icone_site",
                                                                   "installer_appli",
                                                                   "desinstaller_appli",
                                                                   "applis_installees",
                                                                   "liberer_sauvegarde",
                                                                   "autostart_etat",
                                                                   "autostart",
                                                                   "verifier_mise_a_jour",
                                                                   "installer_mise_a_jour",
                                                                   "ouvrir_journaux"};

}  // namespace velmora::app
