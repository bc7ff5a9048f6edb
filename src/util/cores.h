// How many cores this process may run on.
#pragma once

namespace tiervale::util {

// The CPUs in the process's affinity mask (what taskset or a container's cpuset leaves
// it), at least 1; the machine's count when the mask cannot be read. Unlike
// std::thread::hardware_concurrency, which counts every CPU online. Thread-safe.
unsigned usableCores();

}  // namespace tiervale::util
