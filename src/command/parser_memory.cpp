// The runtime's allocator: the C library first, set-aside memory when it has no memory.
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
#include <memory>
#include <mutex>

#include "base/immortal.h"

namespace lum::command {

namespace {

// Address space only until memory runs out: the pages are touched when the reserve is used, and
// given back when it is empty again.
constexpr std::size_t kReserveBytes = std::size_t(16) << 20;

// Every block of set-aside memory starts with its size; blocks keep malloc's alignment.
struct alignas(alignof(std::max_align_t)) Header {
  std::size_t size;
};

constexpr std::size_t rounded(std::size_t n) {
  constexpr std::size_t a = alignof(std::max_align_t);
  return (n + a - 1) / a * a;
}

// A region that blocks are cut from, front to back, one after another; they come back in any order,
// and the region is used from its start again once every block is back. Blocks live only while a
// failed line is given up, so a region empties soon after each use.
struct Region {
  char* base = nullptr;
  std::size_t size = 0;
  std::size_t top = 0;     // bytes cut since the region was last empty
  std::size_t live = 0;    // blocks not given back yet
  std::size_t in_use = 0;  // their bytes, headers included

  bool holds(const void* p) const {
    const char* c = static_cast<const char*>(p);
    return base && c >= base && c < base + size;
  }

  // A block of `n` bytes, or null when the region has no room for it.
  void* cut(std::size_t n) {
    if (!base || n > size) return nullptr;
    std::size_t need = sizeof(Header) + rounded(n);
    if (need > size - top) return nullptr;
    auto* h = reinterpret_cast<Header*>(base + top);
    h->size = n;
    top += need;
    in_use += need;
    ++live;
    return h + 1;
  }

  // Grows or shrinks the block `p` to `n` bytes where it is, when it is the last one cut and the
  // region has room (so that an array the runtime doubles while memory is short costs its last size
  // only, not the sum of its sizes); returns the change of the bytes it holds, or false.
  bool resize_last(void* p, std::size_t n, std::ptrdiff_t* change) {
    Header* h = static_cast<Header*>(p) - 1;
    char* end = static_cast<char*>(p) + rounded(h->size);
    if (end != base + top || n > size) return false;
    const std::size_t start = static_cast<char*>(p) - base;
    if (rounded(n) > size - start) return false;
    *change = std::ptrdiff_t(rounded(n)) - std::ptrdiff_t(rounded(h->size));
    top = start + rounded(n);
    in_use += *change;
    h->size = n;
    return true;
  }

  // Takes a block back; returns the bytes it held.
  std::size_t give_back(void* p) {
    Header* h = static_cast<Header*>(p) - 1;
    std::size_t bytes = sizeof(Header) + rounded(h->size);
    in_use -= bytes;
    if (--live == 0) {
      // Empty again: the pages go back to the system, the address space stays set aside.
      madvise(base, top, MADV_DONTNEED);
      top = 0;
    }
    return bytes;
  }
};

void* map_region(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// The process-wide reserve. Its address space is mapped on first use and published first-wins
// (`base`, publish_first); its blocks are cut and taken back under `mutex`, held over short work only
// and taken by the fork handlers registered with it.
struct Reserve {
  std::mutex mutex;
  std::atomic<char*> base{nullptr};  // the mapping, once published; never unmapped
  Region region;                     // guarded by `mutex`; its base is `base` once one is published
};

struct UnmapReserve {
  void operator()(char* p) const { munmap(p, kReserveBytes); }
};

// The calling thread's line room (LineRoom); plain data, so that it needs no construction or
// destruction. Its blocks are freed on this thread only: they belong to the thread's parser and the
// trees and cursors of its line.
thread_local Region t_room;
// Bytes of every thread's line room in use, and whether any thread has a room at all (so that a free
// looks at its thread's room only then).
std::atomic<std::size_t> g_room_in_use{0};
std::atomic<std::size_t> g_rooms{0};

// Made at compile time (no lock of a function-local static, which a fork could leave held) and never
// destroyed: threads may free runtime memory while the process runs its exit handlers.
constinit Immortal<Reserve> g_reserve;

Reserve& reserve() { return g_reserve.value; }

// Before fork(): no thread is in the middle of the reserve (or of setting it up) in the child.
void lock_reserve() { reserve().mutex.lock(); }
void unlock_reserve() { reserve().mutex.unlock(); }
// A fork child has only the forking thread, which holds no reserve memory (a line that used the
// reserve gives it back before it ends): the child starts with the whole reserve free. The rooms of
// the other threads are theirs, never used in the child; only the forking thread's own counts.
void reset_reserve_in_child() {
  Reserve& r = reserve();
  r.region.top = r.region.live = r.region.in_use = 0;
  g_rooms.store(t_room.base ? 1 : 0, std::memory_order_relaxed);
  g_room_in_use.store(t_room.in_use, std::memory_order_relaxed);
  r.mutex.unlock();
}

// Registered when the module is loaded, before any thread can take the lock.
[[maybe_unused]] const bool g_reserve_fork_handlers =
    pthread_atfork(&lock_reserve, &unlock_reserve, &reset_reserve_in_child) == 0;

// Whether an allocation of this thread came from set-aside memory, or its line's parse passed its
// budget, since the flag was last cleared.
thread_local bool t_failed = false;

// The budget of the line the thread parses (LineRoom), 0 when it parses none, and the bytes its
// runtime has taken since the line began, less those it gave back (blocks made before the line, such
// as the parser's own buffers, may be freed during it: the count does not go below 0).
thread_local std::size_t t_budget = 0;
thread_local std::size_t t_spent = 0;

void count_taken(std::size_t bytes) {
  if (t_budget == 0) return;
  t_spent += bytes;
  if (t_spent > t_budget) t_failed = true;
}

void count_given_back(std::size_t bytes) {
  if (t_budget == 0) return;
  t_spent -= std::min(t_spent, bytes);
}

bool in_room(const void* p) { return g_rooms.load(std::memory_order_relaxed) != 0 && t_room.holds(p); }

bool in_reserve(const void* p) {
  const char* base = reserve().base.load(std::memory_order_acquire);
  const char* c = static_cast<const char*>(p);
  return base && c >= base && c < base + kReserveBytes;
}

// A block of `n` bytes from the thread's room, else from the reserve. Never null: when neither has
// room the process ends, as the runtime's own allocator ends it.
void* take(std::size_t n) {
  t_failed = true;
  if (void* p = t_room.cut(n)) {
    g_room_in_use.fetch_add(sizeof(Header) + rounded(n), std::memory_order_relaxed);
    return p;
  }
  Reserve& r = reserve();
  {
    std::lock_guard lock(r.mutex);
    if (!r.region.base) {
      // The first block since the reserve was published: the region takes its mapping.
      r.region.base = r.base.load(std::memory_order_acquire);
      r.region.size = r.region.base ? kReserveBytes : 0;
    }
    if (void* p = r.region.cut(n)) return p;
  }
  std::fprintf(stderr, "tree-sitter failed to allocate %zu bytes (reserve spent)\n", n);
  std::abort();
}

std::size_t block_size(void* p) {
  return in_room(p) || in_reserve(p) ? (static_cast<Header*>(p) - 1)->size : malloc_usable_size(p);
}

void* parser_malloc(std::size_t n) {
  void* p = std::malloc(n);
  if (!p && n != 0) p = take(n);
  if (p) count_taken(block_size(p));
  return p;
}

void* parser_calloc(std::size_t count, std::size_t size) {
  if (void* p = std::calloc(count, size); p || count == 0 || size == 0) {
    if (p) count_taken(block_size(p));
    return p;
  }
  std::size_t n;
  if (__builtin_mul_overflow(count, size, &n)) n = SIZE_MAX;  // more than any room has
  void* p = take(n);
  std::memset(p, 0, n);
  count_taken(n);
  return p;
}

void parser_free(void* p) {
  if (!p) return;
  count_given_back(block_size(p));
  if (in_room(p)) {
    g_room_in_use.fetch_sub(t_room.give_back(p), std::memory_order_relaxed);
  } else if (in_reserve(p)) {
    Reserve& r = reserve();
    std::lock_guard lock(r.mutex);
    r.region.give_back(p);
  } else {
    std::free(p);
  }
}

void* parser_realloc(void* old, std::size_t n) {
  if (!old || !(in_room(old) || in_reserve(old))) {
    const std::size_t before = old ? block_size(old) : 0;
    if (void* p = std::realloc(old, n); p || n == 0) {
      count_given_back(before);
      if (p) count_taken(block_size(p));
      return p;
    }
  }
  // A set-aside block, or the C library has no memory (`old` is still valid then): the block where
  // it is when it is the last of the thread's room, else a new block, from the C library if it has
  // memory again, and the old contents copied over.
  if (old && n != 0 && in_room(old)) {
    const std::size_t before = block_size(old);
    std::ptrdiff_t change = 0;
    if (t_room.resize_last(old, n, &change)) {
      if (change >= 0) {
        g_room_in_use.fetch_add(std::size_t(change), std::memory_order_relaxed);
      } else {
        g_room_in_use.fetch_sub(std::size_t(-change), std::memory_order_relaxed);
      }
      count_given_back(before);
      count_taken(n);
      return old;
    }
  }
  void* p = parser_malloc(n);
  if (!p) p = take(n);  // n == 0
  if (old) {
    std::memcpy(p, old, std::min(block_size(old), n));
    parser_free(old);
  }
  return p;
}

// Gives the calling thread's room, empty, back to the system.
void unmap_room() {
  munmap(t_room.base, t_room.size);
  t_room.base = nullptr;
  t_room.size = t_room.top = 0;
  g_rooms.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

// The runtime's functions are replaced as the library loads, before any thread can make a parser, so
// that every parser, tree and scanner of the process is made and freed with these functions. Until a
// reserve is published no parser is made (use_parser_memory is asked first), so nothing is ever served
// from a reserve that is not there.
[[maybe_unused]] const bool g_allocator_installed =
    (ts_set_allocator(&parser_malloc, &parser_calloc, &parser_realloc, &parser_free), true);

bool use_parser_memory() {
  Reserve& r = reserve();
  if (r.base.load(std::memory_order_acquire)) return true;
  return publish_first(r.base, std::unique_ptr<char, UnmapReserve>(static_cast<char*>(map_region(kReserveBytes))));
}

LineRoom::LineRoom(std::size_t line_bytes) : ok_(true) {
  std::size_t budget;
  if (__builtin_mul_overflow(line_bytes, kBudgetBytesPerLineByte, &budget) ||
      __builtin_add_overflow(budget, kBudgetBaseBytes, &budget))
    budget = SIZE_MAX;
  t_budget = budget;
  t_spent = 0;
  if (line_bytes <= kReserveLineBytes) return;
  std::size_t want;
  if (__builtin_mul_overflow(line_bytes, kBytesPerLineByte, &want)) {
    ok_ = false;
    return;
  }
  if (t_room.base) {
    if (t_room.size >= want) return;  // a room kept from an earlier line is large enough
    if (t_room.live != 0) {
      ok_ = false;  // its blocks may still come back: it cannot be replaced
      return;
    }
    unmap_room();
  }
  void* region = map_region(want);
  if (!region) {
    ok_ = false;
    return;
  }
  t_room.base = static_cast<char*>(region);
  t_room.size = want;
  g_rooms.fetch_add(1, std::memory_order_relaxed);
}

LineRoom::~LineRoom() {
  t_budget = t_spent = 0;
  if (t_room.base && t_room.live == 0) unmap_room();
}

bool parser_memory_failed() { return t_failed; }

void clear_parser_memory_failure() { t_failed = false; }

std::size_t parser_reserve_in_use() {
  Reserve& r = reserve();
  std::lock_guard lock(r.mutex);
  return r.region.in_use + g_room_in_use.load(std::memory_order_relaxed);
}

}  // namespace lum::command
