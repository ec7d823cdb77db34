#include "base/thread_state.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace lum {

namespace {

constexpr std::size_t kMaxPrimers = 32;

// Room taken and given back before the state is made: the module's thread-local block (a few KiB),
// the C++ runtime's, the destructor records and the first exception, with a wide margin. Below the
// allocator's threshold for mappings, so that it returns to the thread's arena, where the state's
// allocations find it.
constexpr std::size_t kRoom = std::size_t{64} << 10;

// Constant-initialised, so that registrations from any file's static initialisers find them ready.
std::atomic<ThreadPrimer> primers[kMaxPrimers];
std::atomic<std::size_t> primer_count{0};

// Whether a thread is prepared is kept in a pthread key, not in a thread_local: reading a key needs
// no thread-local storage of this library, so the check itself can never be the first use. The key
// is made as the library loads, before any thread calls in: no first-use initialiser (and its hidden
// lock, which a fork could copy held) stands on the path of every call.
struct PreparedKey {
  pthread_key_t key{};
  bool ok = false;
};
PreparedKey make_prepared_key() {
  PreparedKey made;
  made.ok = pthread_key_create(&made.key, nullptr) == 0;
  return made;
}
const PreparedKey g_prepared = make_prepared_key();
char prepared_marker;

// The C++ runtime's per-thread exception state and the unwinder's first-use set-up.
void first_exception() noexcept {
  try {
    throw prepared_marker;
  } catch (char) {
  }
}

}  // namespace

bool register_thread_primer(ThreadPrimer primer) noexcept {
  std::size_t i = primer_count.fetch_add(1, std::memory_order_acq_rel);
  if (i >= kMaxPrimers) {
    std::fprintf(stderr, "lumetra: internal failure: more than %zu thread primers\n", kMaxPrimers);
    std::abort();
  }
  primers[i].store(primer, std::memory_order_release);
  return true;
}

bool prepare_thread() noexcept {
  const PreparedKey& k = g_prepared;
  if (k.ok && pthread_getspecific(k.key) != nullptr) return true;
  void* room = std::malloc(kRoom);
  if (room == nullptr) return false;
  std::free(room);
  first_exception();
  std::size_t n = std::min(primer_count.load(std::memory_order_acquire), kMaxPrimers);
  for (std::size_t i = 0; i < n; ++i) {
    if (ThreadPrimer p = primers[i].load(std::memory_order_acquire)) p();
  }
  // When the key cannot hold the mark (no room for its second-level table), the next call primes
  // again: every step is done once per thread by the runtime, the rest is cheap.
  if (k.ok) pthread_setspecific(k.key, &prepared_marker);
  return true;
}

}  // namespace lum
