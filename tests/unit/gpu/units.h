#pragma once

// One mebibyte, the unit of the memory sizes in the GPU tests.
inline constexpr unsigned long long mib = 1024 * 1024;
