// A fixed-size pool of named worker threads that run queued tasks. Pools are process-wide and live
// until the process ends; their threads are started with a 2 MiB stack.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace lum {

class ThreadPool {
 public:
  // Starts `threads` workers (at least one; fewer when the system refuses more) named name_prefix + index (cut to the 15 bytes that
  // the kernel keeps). Thread-local state that a task creates lives as long as its thread.
  ThreadPool(std::size_t threads, std::string name_prefix);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Starts `threads` workers named name(i); nullptr with `error` set when a thread cannot be
  // started (the workers already started then stay idle for the life of the process).
  static ThreadPool* start(std::size_t threads, const std::function<std::string(std::size_t)>& name,
                           std::string* error);

  void submit(std::function<void()> task);
  std::size_t size() const { return size_; }

  // Runs f(i) for i in [0, n) on the pool and waits until all have finished. The calling thread
  // takes part, so this never waits on a pool that is busy with other work.
  void parallel_for(std::size_t n, const std::function<void(std::size_t)>& f);

 private:
  ThreadPool() = default;
  static void* run(void* self);
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::size_t size_ = 0;
  std::condition_variable started_cv_;
  std::size_t started_ = 0;  // workers running (named) so far
};

// Starts a detached thread with a 2 MiB stack and the given name (none when empty); false when it
// cannot be started.
bool start_thread(std::function<void()> body, const std::string& name);

}  // namespace lum
