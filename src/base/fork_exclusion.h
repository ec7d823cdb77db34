// Calls into a library that take a process-wide lock of the library's own which no fork handler of
// that library takes: PCRE2's JIT compile and its freeing of a pattern's JIT code take the lock of its
// executable-memory allocator. A fork while another thread holds such a lock would leave it held in
// the child for ever (the child's next JIT compile waits for it). So every such call of the core runs
// through excluding_fork: any number of such calls run at once, and a prepare handler (registered as
// the library loads) waits until the calls under way have returned (each is short: one compile or one
// free); no new one starts until the fork is done. Such a call must not wait for anything while it
// runs, nor run another one inside it.
#pragma once

#include <utility>

namespace lum {

// Counts as a call under way for its scope (waiting first for a fork under way to end).
class ForkExclusion {
 public:
  ForkExclusion() noexcept;
  ~ForkExclusion();
  ForkExclusion(const ForkExclusion&) = delete;
  ForkExclusion& operator=(const ForkExclusion&) = delete;
};

// Runs `call` with no fork under way meanwhile.
template <class F>
decltype(auto) excluding_fork(F&& call) {
  ForkExclusion hold;
  return std::forward<F>(call)();
}

}  // namespace lum
