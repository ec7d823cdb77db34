// A fixed-size pool of named worker threads that run queued tasks. Pools are process-wide and live
// until the process ends; their threads are started with a 2 MiB stack. Exit does not wait for
// them: a task may still run while the process exits, so nothing a task uses may be destroyed at
// exit (process-wide objects are never destroyed). A process-wide pool is a BuiltOnce value
// (base/built_once.h) that a fork child forgets: the parent's threads are not in the child.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"

namespace lum {

class ThreadPool {
 public:
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Starts `threads` workers (at least one) named name(i), cut to the 15 bytes that the kernel
  // keeps, and returns once all of them run, each prepared as prepare_thread() does (after every
  // worker's thread exists). When a thread cannot be started or prepared, the workers already
  // started end and the error is Internal ("could not start worker thread {i}", or "worker threads
  // could not get their thread state (out of memory)"). A pool lives for the rest of the process;
  // thread-local state that a task creates lives as long as its thread.
  static Result<ThreadPool*> start(std::size_t threads,
                                   const std::function<std::string(std::size_t)>& name);

  void submit(std::function<void()> task);
  std::size_t size() const { return size_; }

  // Runs f(i) for i in [0, n) on the pool and waits until all have finished. The calling thread
  // takes part, so this never waits on a pool that is busy with other work, and does all of it when
  // no helper can be queued for want of memory. `f` must not throw.
  void parallel_for(std::size_t n, const std::function<void(std::size_t)>& f);

  // For the fork handlers of its cell (base/built_once.h): the pool's lock, taken before a fork and
  // let go after it in the parent (its workers hold it over short work only).
  void lock_for_fork() { mutex_.lock(); }
  void unlock_after_fork() { mutex_.unlock(); }

 private:
  ThreadPool() = default;
  static void* run(void* self);
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::size_t size_ = 0;
  std::condition_variable started_cv_;
  bool open_ = false;           // every worker's thread exists: they may make their state
  std::size_t started_ = 0;     // workers running (named and prepared) so far
  std::size_t unprepared_ = 0;  // workers that could not be prepared (and ended)
  bool stopping_ = false;       // set when the pool could not be built: idle workers end
};

// Starts a detached thread with a 2 MiB stack and the given name (none when empty), prepared as
// prepare_thread() does before `body` runs; returns once it is. False when it cannot be started or
// prepared (the body is then dropped without running).
bool start_thread(std::function<void()> body, const std::string& name);

}  // namespace lum
