// Where the service-stub helper program was built (see service_stub.cpp).
#pragma once

#include <filesystem>

namespace velmora::fakes {
std::filesystem::path service_stub_path();
}
