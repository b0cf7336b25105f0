#include "fakes/service_stub_path.h"

namespace velmora::fakes {
std::filesystem::path service_stub_path() { return VELMORA_SERVICE_STUB; }
}  // namespace velmora::fakes
