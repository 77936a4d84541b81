/*
 * Counts the CPUs in the calling thread's affinity mask; a failed query counts as one CPU, which
 * leaves 0 helpers.
 */
#include "plugins/modules/mailstorage/maildir/mbox/beside.h"

#include <sched.h>

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

std::size_t HelperThreads() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const std::size_t usable = ::sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? std::size_t(CPU_COUNT(&cpus)) : 1;
  return usable > 1 ? usable - 1 : 0;
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
