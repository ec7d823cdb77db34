// The runtime's allocator: the C library first, the reserve when it has no memory.
#include "command/parser_memory.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace lum::command {

namespace {

// Address space only until memory runs out: the pages are touched when the reserve is used, and
// given back when it is empty again. Far more than the runtime asks between two progress checks
// (a hundred parse steps) on any line of a few megabytes.
constexpr std::size_t kReserveBytes = std::size_t(16) << 20;

// Every block of the reserve starts with its size; blocks keep malloc's alignment.
struct alignas(alignof(std::max_align_t)) Header {
  std::size_t size;
};

constexpr std::size_t rounded(std::size_t n) {
  constexpr std::size_t a = alignof(std::max_align_t);
  return (n + a - 1) / a * a;
}

// Blocks are cut from the front of the region one after another and come back in any order; the
// region is used from its start again once every block is back. Blocks live only while a failed
// line is given up, so the region empties soon after each use.
struct Reserve {
  std::mutex mutex;
  std::atomic<char*> base{nullptr};  // set once, under `mutex`, before the allocator is installed
  std::size_t top = 0;               // bytes cut since the region was last empty
  std::size_t live = 0;              // blocks not given back yet
  std::size_t in_use = 0;            // their bytes, headers included
};

// Never destroyed: threads may free runtime memory while the process runs its exit handlers.
Reserve& reserve() {
  static Reserve* const r = new Reserve;
  return *r;
}

// Whether an allocation of this thread came from the reserve since the flag was last cleared.
thread_local bool t_failed = false;

bool in_reserve(const void* p) {
  const char* base = reserve().base.load(std::memory_order_acquire);
  const char* c = static_cast<const char*>(p);
  return base && c >= base && c < base + kReserveBytes;
}

// A block of `n` bytes from the reserve. Never null: when the reserve is spent the process ends,
// as the runtime's own allocator ends it.
void* take(std::size_t n) {
  Reserve& r = reserve();
  {
    std::lock_guard lock(r.mutex);
    std::size_t need = sizeof(Header) + rounded(n);
    if (n <= kReserveBytes && need <= kReserveBytes - r.top) {
      auto* h = reinterpret_cast<Header*>(r.base.load(std::memory_order_relaxed) + r.top);
      h->size = n;
      r.top += need;
      r.in_use += need;
      ++r.live;
      return h + 1;
    }
  }
  std::fprintf(stderr, "tree-sitter failed to allocate %zu bytes (reserve spent)\n", n);
  std::abort();
}

void give_back(void* p) {
  Reserve& r = reserve();
  Header* h = static_cast<Header*>(p) - 1;
  std::lock_guard lock(r.mutex);
  r.in_use -= sizeof(Header) + rounded(h->size);
  if (--r.live == 0) {
    // Empty again: the pages go back to the system, the address space stays set aside.
    madvise(r.base.load(std::memory_order_relaxed), r.top, MADV_DONTNEED);
    r.top = 0;
  }
}

std::size_t block_size(void* p) {
  return in_reserve(p) ? (static_cast<Header*>(p) - 1)->size : malloc_usable_size(p);
}

void* parser_malloc(std::size_t n) {
  if (void* p = std::malloc(n); p || n == 0) return p;
  t_failed = true;
  return take(n);
}

void* parser_calloc(std::size_t count, std::size_t size) {
  if (void* p = std::calloc(count, size); p || count == 0 || size == 0) return p;
  t_failed = true;
  std::size_t n;
  if (__builtin_mul_overflow(count, size, &n)) n = SIZE_MAX;  // more than the reserve has
  void* p = take(n);
  std::memset(p, 0, n);
  return p;
}

void parser_free(void* p) {
  if (p && in_reserve(p)) {
    give_back(p);
  } else {
    std::free(p);
  }
}

void* parser_realloc(void* old, std::size_t n) {
  if (!old || !in_reserve(old)) {
    if (void* p = std::realloc(old, n); p || n == 0) return p;
  }
  // A block of the reserve, or the C library has no memory (`old` is still valid then): a new
  // block, from the C library if it has memory again, and the old contents copied over.
  void* p = std::malloc(n);
  if (!p) {
    t_failed = true;
    p = take(n);
  }
  if (old) {
    std::memcpy(p, old, std::min(block_size(old), n));
    parser_free(old);
  }
  return p;
}

// A fork child has only the forking thread, which holds no reserve memory (a line that used the
// reserve gives it back before it ends): the child starts with the whole reserve free.
void lock_reserve() { reserve().mutex.lock(); }
void unlock_reserve() { reserve().mutex.unlock(); }
void reset_reserve_in_child() {
  Reserve& r = reserve();
  r.top = r.live = r.in_use = 0;
  r.mutex.unlock();
}

}  // namespace

bool use_parser_memory() {
  Reserve& r = reserve();
  static std::mutex setup;
  std::lock_guard lock(setup);
  if (r.base.load(std::memory_order_relaxed)) return true;
  void* region = mmap(nullptr, kReserveBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) return false;
  r.base.store(static_cast<char*>(region), std::memory_order_release);
  pthread_atfork(&lock_reserve, &unlock_reserve, &reset_reserve_in_child);
  ts_set_allocator(&parser_malloc, &parser_calloc, &parser_realloc, &parser_free);
  return true;
}

bool parser_memory_failed() { return t_failed; }

void clear_parser_memory_failure() { t_failed = false; }

std::size_t parser_reserve_in_use() {
  Reserve& r = reserve();
  std::lock_guard lock(r.mutex);
  return r.in_use;
}

}  // namespace lum::command
