// Process-wide values that live until the process ends: nothing of them is torn down at exit, when
// pool threads (or a daemon thread of the interpreter) may still use them, and no first-use
// initialiser (the hidden lock of a function-local static, which a fork could copy held) stands
// before them.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace lum {

// A value made with its variable (at namespace scope: as the library loads, or at compile time for a
// `constinit` one when T's constructor allows it) and never destroyed.
template <class T>
union Immortal {
  template <class... Args>
  constexpr explicit Immortal(Args&&... args) : value(std::forward<Args>(args)...) {}
  ~Immortal() {}
  T value;
};

// Publishes a value made on first use, without a lock: threads that find `cell` empty each make a
// value and hand it here; the first one stored is kept for the process (never destroyed) and
// returned to all of them, and the others are dropped. So no thread waits for another one's making,
// and a fork while a value is made leaves the child nothing half done (it makes its own on first
// use). A null `made` (it could not be made) stores nothing and gives null.
template <class T, class Deleter>
T* publish_first(std::atomic<T*>& cell, std::unique_ptr<T, Deleter> made) {
  if (!made) return nullptr;
  T* first = nullptr;
  if (cell.compare_exchange_strong(first, made.get(), std::memory_order_acq_rel)) return made.release();
  return first;
}

}  // namespace lum
