// The one place where the other subsystems' services are wired to the shell.
#pragma once

#include "app/dev_aids.h"
#include "app/services.h"

namespace velmora::app {

// `aids`: the development and test aids in force (none in an installed program).
Services make_services(const DevAids& aids);

}  // namespace velmora::app
