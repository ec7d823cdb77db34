/*
 * Chooses the parse thread count from LUMETRA_PARSE_THREADS and the available CPUs.
 */
#include "parse/pool_size.h"

#include <algorithm>

#include "base/decimal.h"

namespace lum {

std::size_t parse_pool_size(const char* env, std::size_t available) {
  if (env) {
    if (auto v = parse_unsigned_decimal(env)) {
      if (*v == 0) return available;
      return std::size_t(std::min<std::uint64_t>(*v, 65535));
    }
  }
  // Unset or unreadable: for example, 4 CPUs give 8, and 24 give 32.
  return std::min<std::size_t>(2 * available, 32);
}

}  // namespace lum
