/*
 * Host name of this machine, or "PC" when gethostname fails or the name is empty or not valid
 * UTF-8.
 */
#include <unistd.h>

#include <climits>

#include "auth/token_store.h"

namespace velmora::auth {

std::string machine_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return "PC";
  std::string name(buffer);
  if (name.empty() || !utf16_units(name)) return "PC";
  return name;
}

}  // namespace velmora::auth
