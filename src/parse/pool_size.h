// The size of the parse pool: the LUMETRA_PARSE_THREADS rule and the CPUs available to the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lum {

// CPUs available to the process: the affinity mask (else the online processors, at least 1),
// bounded by the control group's CPU quota when there is one (looked up once per process).
std::size_t available_cpus();

// The pool size for a value of LUMETRA_PARSE_THREADS (nullptr when unset): a valid number as given
// (0: `available`, above 65535: 65535), else min(2 x available, 32).
std::size_t parse_pool_size(const char* env, std::size_t available);

}  // namespace lum
