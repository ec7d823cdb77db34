#include "base/thread_pool.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <new>
#include <stdexcept>

#include "base/thread_state.h"

namespace lum {

namespace {

constexpr std::size_t kStackSize = 2 * 1024 * 1024;

// How a new thread's preparation went, told to the thread that starts it.
struct Handshake {
  std::mutex m;
  std::condition_variable cv;
  enum class State { Waiting, Ready, Failed } state = State::Waiting;
};

struct Start {
  std::function<void()> body;
  std::string name;
  Handshake* handshake;  // the starter's, untouched once the outcome is told; null: body prepares
};

void* trampoline(void* arg) {
  std::unique_ptr<Start> s(static_cast<Start*>(arg));
  if (!s->name.empty()) {
    std::string name = s->name.substr(0, 15);  // the kernel keeps 15 bytes
    pthread_setname_np(pthread_self(), name.c_str());
  }
  if (!s->handshake) {
    s->body();
    return nullptr;
  }
  // The thread's runtime state is made before its work, so that running out of memory later is an
  // exception in that work rather than the end of the process.
  const bool ready = prepare_thread();
  {
    std::lock_guard lock(s->handshake->m);
    s->handshake->state = ready ? Handshake::State::Ready : Handshake::State::Failed;
    s->handshake->cv.notify_one();
  }
  if (ready) s->body();
  return nullptr;  // a thread that is not ready drops its body unrun
}

// Starts the detached thread; false when it cannot be started (the body is dropped unrun).
bool spawn(std::function<void()> body, const std::string& name, Handshake* handshake) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* s = new Start{std::move(body), name, handshake};
  pthread_t t;
  int rc = pthread_create(&t, &attr, &trampoline, s);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete s;
    return false;
  }
  return true;
}

}  // namespace

bool start_thread(std::function<void()> body, const std::string& name) {
  Handshake handshake;
  if (!spawn(std::move(body), name, &handshake)) return false;
  std::unique_lock lock(handshake.m);
  handshake.cv.wait(lock, [&] { return handshake.state != Handshake::State::Waiting; });
  return handshake.state == Handshake::State::Ready;
}

Result<ThreadPool*> ThreadPool::start(std::size_t threads,
                                      const std::function<std::string(std::size_t)>& name) {
  auto* pool = new ThreadPool();  // lives for the process: its threads refer to it
  if (threads == 0) threads = 1;
  // The workers that did start give their stacks back; the pool object stays, since they may still
  // be on their way out.
  auto stop = [pool] {
    {
      std::lock_guard lock(pool->mutex_);
      pool->stopping_ = true;
    }
    pool->started_cv_.notify_all();
    pool->ready_.notify_all();
  };
  // All stacks first, then the workers' state: a worker's first allocation also reserves the
  // address space of its allocator arena, which would otherwise take the room of the stacks still
  // to come.
  // A start that finds no memory (a name, a thread's start record) stops the workers already
  // started as a start that pthread_create refuses does: none waits for the pool to open for ever.
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      ThreadPool* p = pool;
      if (!spawn([p] { run(p); }, name(i), nullptr)) {
        stop();
        return internal_failure("could not start worker thread " + std::to_string(i));
      }
      ++pool->size_;
    }
  } catch (...) {
    stop();
    throw;
  }
  std::unique_lock lock(pool->mutex_);
  pool->open_ = true;
  pool->started_cv_.notify_all();
  // Every worker is named, prepared and running when the pool is handed out.
  pool->started_cv_.wait(lock, [&] { return pool->started_ + pool->unprepared_ == threads; });
  if (pool->unprepared_ > 0) {
    lock.unlock();
    stop();
    return internal_failure("worker threads could not get their thread state (out of memory)");
  }
  return pool;
}

void* ThreadPool::run(void* self) {
  auto* pool = static_cast<ThreadPool*>(self);
  {
    std::unique_lock lock(pool->mutex_);
    pool->started_cv_.wait(lock, [&] { return pool->open_ || pool->stopping_; });
    if (!pool->open_) return nullptr;
  }
  const bool ready = prepare_thread();
  {
    std::lock_guard lock(pool->mutex_);
    ++(ready ? pool->started_ : pool->unprepared_);
  }
  pool->started_cv_.notify_all();
  if (!ready) return nullptr;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(pool->mutex_);
      pool->ready_.wait(lock, [&] { return !pool->tasks_.empty() || pool->stopping_; });
      if (pool->tasks_.empty()) return nullptr;
      task = std::move(pool->tasks_.front());
      pool->tasks_.pop_front();
    }
    task();
  }
}

void ThreadPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void ThreadPool::parallel_for(std::size_t n, const std::function<void(std::size_t)>& f) {
  if (n == 0) return;
  struct Shared {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::mutex m;
    std::condition_variable cv;
  };
  auto shared = std::make_shared<Shared>();
  auto work = [shared, n, &f] {
    std::size_t finished = 0;
    for (std::size_t i; (i = shared->next.fetch_add(1)) < n;) {
      f(i);
      ++finished;
    }
    if (finished && shared->done.fetch_add(finished) + finished == n) {
      std::lock_guard lock(shared->m);
      shared->cv.notify_all();
    }
  };
  std::size_t helpers = std::min(size_, n - 1);
  try {
    for (std::size_t k = 0; k < helpers; ++k) submit(work);
  } catch (const std::bad_alloc&) {
    // Fewer helpers for want of memory: the ones queued and this thread do all the work, and this
    // thread waits for them, since they use `f`.
  }
  work();
  std::unique_lock lock(shared->m);
  shared->cv.wait(lock, [&] { return shared->done.load() == n; });
}

}  // namespace lum
