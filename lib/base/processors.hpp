#pragma once

namespace realtime::sys {

// How many CPUs the process may run on (its affinity mask: taskset, a container's cpuset), at
// least 1: what sizes thread and connection counts.
int UsableProcessors();

}  // namespace realtime::sys
