// A process-wide value built once, on first use, while the threads that need it meanwhile wait: the
// pools (a build starts their threads) and the lexicon's lemmatiser model (a long load, perhaps a
// download). The other shape, a value that each thread may make and of which the first one is kept,
// is publish_first (base/immortal.h); no thread waits there.
//
// One rule for every cell:
//  - The first thread that finds the cell unbuilt builds, with no lock held; the threads that ask
//    meanwhile wait for the end of that build. The build and the wait run through the caller's
//    Detach, so without a lock of the caller (the interpreter lock).
//  - A value is published only once its build has ended, and is kept for the process (never
//    destroyed); a null value (there is none to be had) is kept too. A build's error is not kept,
//    nor an exception that leaves the build: its caller gets it, the threads that waited build again,
//    and so does the next use.
//  - Fork: a prepare handler (registered as the library loads) takes the list of cells, the lock of
//    every cell, and the fork lock of every built value whose type has one (`lock_for_fork()` and
//    `unlock_after_fork()` members); the parent lets them go after the fork, and so does the child,
//    but for the lock of a value that it forgets. Each lock is held over short work only, so the
//    fork waits for no build. The child forgets a build under way in the parent (its thread is not
//    in the child) and builds again on first use. A built value stays in the child
//    (AfterFork::Keep: the model, plain memory) or is forgotten there (AfterFork::Forget: a pool,
//    whose threads are the parent's; it is never touched in the child, and its first use there
//    builds a new one).
// A cell is constant-initialised and trivially destructible: nothing of it is made as the library
// loads or torn down at exit. Declare it at namespace scope: `constinit BuiltOnce<T> cell{&build,
// AfterFork::Keep};`.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <type_traits>

#include "base/error.h"

namespace lum {

// How a caller runs a step that may wait or take long without a lock of its own: `detach(step)` runs
// `step` once, on the calling thread, before it returns. A step lets no exception out. An empty
// Detach runs the step as it is.
using Detach = std::function<void(const std::function<void()>& step)>;

// What a fork child does with a value the parent had built.
enum class AfterFork { Keep, Forget };

namespace built_once_detail {

// The fork lock of a value (both null when its type has none).
struct ForkLock {
  void (*lock)(void*) = nullptr;
  void (*unlock)(void*) = nullptr;
};

template <class T>
constexpr ForkLock fork_lock_of() {
  if constexpr (requires(T& v) {
                  v.lock_for_fork();
                  v.unlock_after_fork();
                }) {
    return {[](void* v) { static_cast<T*>(v)->lock_for_fork(); },
            [](void* v) { static_cast<T*>(v)->unlock_after_fork(); }};
  } else {
    return {};
  }
}

// The cell without its value's type.
class Cell {
 public:
  using Build = Result<void*> (*)(const void* context);

  constexpr Cell(AfterFork after_fork, ForkLock fork_lock) : after_fork_(after_fork), fork_lock_(fork_lock) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  // True with the value when the cell is built; one atomic load.
  bool built(void*& value) const noexcept {
    if (state_.load(std::memory_order_acquire) != kBuilt) return false;
    value = value_.load(std::memory_order_relaxed);
    return true;
  }

  // The value, building it (build(context)) or waiting for another thread's build, through `detach`.
  Result<void*> get(const Detach& detach, Build build, const void* context);

  // The fork handlers.
  static void prepare_fork() noexcept;
  static void after_fork_in_parent() noexcept;
  static void after_fork_in_child() noexcept;

 private:
  enum : int { kUnbuilt, kBuilding, kBuilt };
  void enlist() noexcept;
  Result<void*> wait_or_build(Build build, const void* context);
  void end_build(const Result<void*>* built) noexcept;  // null: the build threw
  void lock_value_for_fork() noexcept;
  void unlock_value_after_fork() noexcept;

  std::mutex mutex_;  // guards the changes of state_ and value_; taken by the prepare handler
  std::atomic<int> state_{kUnbuilt};  // waited on (atomic wait) by the threads that wait for a build
  std::atomic<void*> value_{nullptr};  // set before state_ becomes kBuilt
  const AfterFork after_fork_;
  const ForkLock fork_lock_;
  std::atomic<bool> listed_{false};  // in the fork handlers' list (from its first use on)
  Cell* next_ = nullptr;
};

}  // namespace built_once_detail

template <class T>
class BuiltOnce {
 public:
  // The build: the value (kept for the process; null when there is none to be had), or an error,
  // which is not kept. It runs with no lock held, through the Detach of the caller that builds.
  using Build = Result<T*> (*)();

  constexpr BuiltOnce(Build build, AfterFork after_fork)
      : build_(build), cell_(after_fork, built_once_detail::fork_lock_of<T>()) {}

  // The value, built when this process has none yet; the build's error, or its exception
  // (std::bad_alloc), when the build that this call built or waited for failed. Waits for another
  // thread's build through `detach`: call it without locks that such a build might need.
  Result<T*> get(const Detach& detach = {}) {
    void* value = nullptr;
    if (cell_.built(value)) return static_cast<T*>(value);
    auto built = cell_.get(detach, &build_erased, &build_);
    if (!built) return unexpected(std::move(built).error());
    return static_cast<T*>(*built);
  }

 private:
  static Result<void*> build_erased(const void* context) {
    auto built = (*static_cast<const Build*>(context))();
    if (!built) return unexpected(std::move(built).error());
    return static_cast<void*>(*built);
  }

  const Build build_;
  built_once_detail::Cell cell_;
};

static_assert(std::is_trivially_destructible_v<built_once_detail::Cell>, "a cell is never torn down");

}  // namespace lum
