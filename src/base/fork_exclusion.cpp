#include "base/fork_exclusion.h"

#include <pthread.h>

#include <atomic>

namespace lum {

namespace {

// The fork lock, made of two counters (constant-initialised, never destroyed): the calls under way,
// and the forks under way (a fork waits for the calls to end; a call that comes while a fork waits or
// runs waits for it, so that calls that follow one another never hold a fork off). Sequentially
// consistent: a call counts itself and then looks for a fork, a fork counts itself and then looks for
// calls, so at least one of them sees the other.
constinit std::atomic<int> g_calls{0};
constinit std::atomic<int> g_forks{0};

void before_fork() {
  g_forks.fetch_add(1);
  for (int calls; (calls = g_calls.load()) != 0;) g_calls.wait(calls);
}

void after_fork_in_parent() {
  if (g_forks.fetch_sub(1) == 1) g_forks.notify_all();
}

// The child's only thread is the forking one: no call is under way and nobody waits.
void after_fork_in_child() {
  g_calls.store(0);
  g_forks.store(0);
}

// Registered as the library loads, before any thread calls in.
[[maybe_unused]] const bool g_fork_handlers_registered =
    pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;

}  // namespace

ForkExclusion::ForkExclusion() noexcept {
  for (;;) {
    for (int forks; (forks = g_forks.load()) != 0;) g_forks.wait(forks);
    g_calls.fetch_add(1);
    if (g_forks.load() == 0) return;
    // A fork came meanwhile: let it go first.
    if (g_calls.fetch_sub(1) == 1) g_calls.notify_all();
  }
}

ForkExclusion::~ForkExclusion() {
  if (g_calls.fetch_sub(1) == 1) g_calls.notify_all();
}

}  // namespace lum
