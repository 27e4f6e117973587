#include "platform/priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace brenx::platform {

void lower_thread_priority() {
  // On Linux the nice value belongs to the thread named by its id, not to the whole process.
  auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  (void)::setpriority(PRIO_PROCESS, tid, kBackgroundNiceness);
}

}  // namespace brenx::platform
