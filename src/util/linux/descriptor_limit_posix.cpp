/*
 * Sets the descriptor soft limit to the hard limit when it sits below it, and reports the limit
 * found and the limit now in force.
 */
#include "util/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velmora {

Result<DescriptorLimit> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(std::string(std::strerror(errno)));
  DescriptorLimit result{limit.rlim_cur, limit.rlim_cur};
  // Already at the hard limit, so nothing is set.
  if (limit.rlim_cur == limit.rlim_max) return result;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(std::string(std::strerror(errno)));
  result.now = limit.rlim_cur;
  return result;
}

}  // namespace velmora
