/*
 * Trims the glibc heap; on other C libraries it does nothing.
 */
#include "base/heap.h"

#include <malloc.h>

namespace lum {

void give_back_free_heap() noexcept {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace lum
