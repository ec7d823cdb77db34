// The size of the parse pool: the LUMETRA_PARSE_THREADS rule over the CPUs available to the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/cpus.h"

namespace lum {

// The pool size for a value of LUMETRA_PARSE_THREADS (nullptr when unset): a valid number as given
// (0: `available`, above 65535: 65535), else min(2 x available, 32).
std::size_t parse_pool_size(const char* env, std::size_t available);

}  // namespace lum
