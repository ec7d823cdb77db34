#include "base/built_once.h"

#include <cxxabi.h>
#include <pthread.h>

#include <exception>
#include <optional>

namespace lum::built_once_detail {

namespace {

// Every cell in use (cells live for the process and are never unlisted), and the lock that guards
// the list: constant-initialised and never destroyed, so that the fork handlers can use them from
// the library's load to the very end.
static_assert(std::is_trivially_destructible_v<std::mutex>);
constinit std::mutex g_cells_mutex;
constinit Cell* g_cells_head = nullptr;

// Registered as the library loads, before any thread calls in.
[[maybe_unused]] const bool g_fork_handlers_registered =
    pthread_atfork(&Cell::prepare_fork, &Cell::after_fork_in_parent, &Cell::after_fork_in_child) == 0;

}  // namespace

void Cell::enlist() noexcept {
  if (listed_.load(std::memory_order_acquire)) return;
  std::lock_guard hold(g_cells_mutex);
  if (listed_.load(std::memory_order_relaxed)) return;
  next_ = g_cells_head;
  g_cells_head = this;
  listed_.store(true, std::memory_order_release);
}

Result<void*> Cell::get(const Detach& detach, Build build, const void* context) {
  // Listed before its first build, so that a fork during the build finds the cell.
  enlist();
  struct Step {
    Cell& cell;
    Build build;
    const void* context;
    std::optional<Result<void*>> out;
    std::exception_ptr failure;
    void run() {
      try {
        out.emplace(cell.wait_or_build(build, context));
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        failure = std::current_exception();
      }
    }
  } step{*this, build, context, std::nullopt, nullptr};
  if (detach) {
    // One reference: the step's function is held in place, so handing it over allocates nothing.
    detach([&step] { step.run(); });
  } else {
    step.run();
  }
  if (step.failure) std::rethrow_exception(step.failure);
  return std::move(*step.out);
}

Result<void*> Cell::wait_or_build(Build build, const void* context) {
  for (;;) {
    {
      std::lock_guard hold(mutex_);
      const int state = state_.load(std::memory_order_relaxed);
      if (state == kBuilt) return value_.load(std::memory_order_relaxed);
      if (state == kUnbuilt) {
        state_.store(kBuilding, std::memory_order_relaxed);
        break;
      }
    }
    state_.wait(kBuilding, std::memory_order_acquire);
  }
  // This thread builds, with no lock held. However the build ends, the state leaves kBuilding.
  std::optional<Result<void*>> built;
  try {
    built.emplace(build(context));
  } catch (...) {
    end_build(nullptr);
    throw;
  }
  end_build(&*built);
  return std::move(*built);
}

void Cell::end_build(const Result<void*>* built) noexcept {
  {
    std::lock_guard hold(mutex_);
    if (built && *built) {
      value_.store(**built, std::memory_order_relaxed);
      state_.store(kBuilt, std::memory_order_release);
    } else {
      state_.store(kUnbuilt, std::memory_order_release);
    }
  }
  state_.notify_all();
}

void Cell::lock_value_for_fork() noexcept {
  void* value = value_.load(std::memory_order_relaxed);
  if (fork_lock_.lock && value && state_.load(std::memory_order_relaxed) == kBuilt) fork_lock_.lock(value);
}

void Cell::unlock_value_after_fork() noexcept {
  void* value = value_.load(std::memory_order_relaxed);
  if (fork_lock_.unlock && value && state_.load(std::memory_order_relaxed) == kBuilt) fork_lock_.unlock(value);
}

// Before fork(): the list's lock, every cell's lock, then the fork lock of every built value (a value's
// lock is never held by a thread that waits for a cell's lock), so that the child copies every cell and
// value whole and no value changes hands meanwhile.
void Cell::prepare_fork() noexcept {
  g_cells_mutex.lock();
  for (Cell* c = g_cells_head; c; c = c->next_) {
    c->mutex_.lock();
    c->lock_value_for_fork();
  }
}

void Cell::after_fork_in_parent() noexcept {
  for (Cell* c = g_cells_head; c; c = c->next_) {
    c->unlock_value_after_fork();
    c->mutex_.unlock();
  }
  g_cells_mutex.unlock();
}

// The child's only thread is the one that forked: no build is under way here and nobody waits.
void Cell::after_fork_in_child() noexcept {
  for (Cell* c = g_cells_head; c; c = c->next_) {
    const int state = c->state_.load(std::memory_order_relaxed);
    if (state == kBuilt && c->after_fork_ == AfterFork::Forget) {
      // The parent's value (a pool and its threads) is abandoned: never touched, unlocked or freed.
      c->value_.store(nullptr, std::memory_order_relaxed);
      c->state_.store(kUnbuilt, std::memory_order_relaxed);
    } else if (state == kBuilding) {
      c->state_.store(kUnbuilt, std::memory_order_relaxed);  // its builder is not here
    } else {
      c->unlock_value_after_fork();
    }
    c->mutex_.unlock();
  }
  g_cells_mutex.unlock();
}

}  // namespace lum::built_once_detail
