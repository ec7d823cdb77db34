// For tests that run a step under a limit of address space (RLIMIT_AS), in a child process: whether
// the sanitizer is on (its shadow memory does not fit under such a limit), the address space the
// process maps, and the limit set to that plus some room.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#define LUM_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUM_UNDER_ASAN 1
#endif
#endif

namespace lum::testing {

// The address space this process maps now, in bytes; 0 when it cannot be read.
inline std::size_t address_space() {
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return std::size_t(pages) * std::size_t(sysconf(_SC_PAGESIZE));
}

// Lowers the soft limit of address space to what the process maps now plus `room` bytes; `before`,
// when given, receives the limits as they were (for setrlimit to put them back). False when the
// mapped size cannot be read or the limit cannot be set.
inline bool limit_address_space(std::size_t room, rlimit* before = nullptr) {
  rlimit limits{};
  if (getrlimit(RLIMIT_AS, &limits) != 0) return false;
  if (before) *before = limits;
  const std::size_t mapped = address_space();
  if (mapped == 0) return false;
  limits.rlim_cur = rlim_t(mapped + room);
  return setrlimit(RLIMIT_AS, &limits) == 0;
}

}  // namespace lum::testing
