// The test program's replacement of the global operator new, with a per-thread switch.
#include "failing_new.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool t_fail = false;
}  // namespace

namespace lum::testing {
void fail_allocations_on_this_thread(bool fail) { t_fail = fail; }
}  // namespace lum::testing

void* operator new(std::size_t n) {
  if (t_fail) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
