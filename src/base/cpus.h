// The CPUs a process may run on, which sizes its thread pools.
#pragma once

#include <cstddef>

namespace lum {

// CPUs available to the process: the affinity mask (else the online processors, at least 1),
// bounded by the control group's CPU quota when there is one (looked up once per process).
std::size_t available_cpus();

}  // namespace lum
