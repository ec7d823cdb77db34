// The test program's replacement of the global operator new (every form that the others are made
// of, so that allocation and release always pair up), with a per-thread switch.
#include "failing_new.h"

#include <cstdlib>
#include <new>

namespace {
thread_local long t_fail_after = -1;  // -1: never
thread_local long t_failed = 0;

void* allocate(std::size_t n) noexcept {
  if (t_fail_after == 0) {
    ++t_failed;
    return nullptr;
  }
  if (t_fail_after > 0) --t_fail_after;
  return std::malloc(n ? n : 1);
}
}  // namespace

namespace lum::testing {
void fail_allocations_after(long after) {
  t_failed = 0;
  t_fail_after = after;
}
void stop_failing_allocations() { t_fail_after = -1; }
long failed_allocations() { return t_failed; }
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
