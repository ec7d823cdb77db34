// The test program's replacement of the global operator new (every form that the others are made
// of, so that allocation and release always pair up), with a per-thread switch.
#include "failing_new.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool t_fail = false;

void* allocate(std::size_t n) noexcept { return t_fail ? nullptr : std::malloc(n ? n : 1); }
}  // namespace

namespace lum::testing {
void fail_allocations_on_this_thread(bool fail) { t_fail = fail; }
}  // namespace lum::testing

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
