#include "base/fork_exclusion.h"

#include <pthread.h>

#include <cstring>

namespace lum {

namespace {

// Constant-initialised and never destroyed. A waiting fork goes before new calls (writer
// preference), so calls that follow one another never hold a fork off.
constinit pthread_rwlock_t g_fork_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

void before_fork() { pthread_rwlock_wrlock(&g_fork_lock); }

void after_fork_in_parent() { pthread_rwlock_unlock(&g_fork_lock); }

// The lock records the thread that took it, which has another id in the child: the child's lock is
// made anew (the child's only thread is the forking one; no call is under way there).
void after_fork_in_child() {
  static constexpr pthread_rwlock_t kFree = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
  std::memcpy(static_cast<void*>(&g_fork_lock), &kFree, sizeof kFree);
}

// Registered as the library loads, before any thread calls in.
[[maybe_unused]] const bool g_fork_handlers_registered =
    pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;

}  // namespace

ForkExclusion::ForkExclusion() noexcept { pthread_rwlock_rdlock(&g_fork_lock); }

ForkExclusion::~ForkExclusion() { pthread_rwlock_unlock(&g_fork_lock); }

}  // namespace lum
