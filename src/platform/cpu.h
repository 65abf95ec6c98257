#pragma once

namespace platform {

// The processors this process may run on: those of its affinity mask, and on
// Linux no more than its cgroup's CPU quota allows (a container limited to
// two CPUs on a large host gets two). At least 1.
int UsableCores();

}  // namespace platform
