// The one place where the other subsystems' services are wired to the shell.
#pragma once

#include "app/services.h"

namespace velmora::app {

Services make_services();

}  // namespace velmora::app
