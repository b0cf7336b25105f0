// Prints the initialisation script that the program gives an application window, for settings whose
// filter is "aucun" (so that the script pre-loads nothing; the test sets the filter and the assets base
// through the script's own `config`).
#include "app/voice.h"

#include <iostream>

int main() {
  velmora::Settings settings;
  settings.voix.filtre = "aucun";
  std::cout << velmora::app::voice_init_script(settings);
  return velmora::app::noise_filter_script().empty() ? 1 : 0;
}
