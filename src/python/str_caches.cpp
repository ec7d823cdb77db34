#include "python/str_caches.h"

#include <pthread.h>

#include <mutex>
#include <new>
#include <vector>

#include "base/immortal.h"
#include "base/thread_state.h"

namespace lum::py {

namespace {

// The references a cache holds; the interpreter lock must be held.
void release_caches(ThreadCaches* c) {
  for (auto& slot : c->keys.slots) {
    Py_XDECREF(slot.obj);
    Py_XDECREF(slot.last_value);
  }
  for (auto& slot : c->values.slots) {
    Py_XDECREF(slot.obj);
    Py_XDECREF(slot.last_value);
  }
  delete c;
}

// The caches of threads that ended, kept for the next threads that convert: memory is bounded by the
// number of threads converting at once, not by the number of threads that ever converted. A thread
// gives its caches back as it ends, without the interpreter (which it may outlive); the references of
// caches beyond kMaxIdleCaches are released later by a thread that holds the interpreter lock.
constexpr std::size_t kMaxIdleCaches = 64;
struct IdleCaches {
  std::mutex m;  // held over short work only (a push, a pop, a cut of the list)
  std::vector<ThreadCaches*> list;
};

// Constant-initialised and never destroyed: threads may end after static teardown.
constinit Immortal<IdleCaches> g_idle;

IdleCaches& idle_caches() { return g_idle.value; }

// No fork copies the list's lock held by a thread that is ending: the lock is taken before every
// fork and let go on both sides after it (registered as the library loads).
void lock_idle() { g_idle.value.m.lock(); }
void unlock_idle() { g_idle.value.m.unlock(); }
[[maybe_unused]] const bool g_idle_fork_handlers = pthread_atfork(&lock_idle, &unlock_idle, &unlock_idle) == 0;

struct CachesHolder {
  ThreadCaches* caches = nullptr;
  CachesHolder() = default;
  CachesHolder(const CachesHolder&) = delete;
  CachesHolder& operator=(const CachesHolder&) = delete;
  ~CachesHolder() {
    if (!caches) return;
    IdleCaches& idle = idle_caches();
    std::lock_guard lock(idle.m);
    try {
      idle.list.push_back(caches);
    } catch (const std::bad_alloc&) {
      // No room to keep them: these caches stay allocated, unused, as all caches once did.
    }
  }
};
thread_local CachesHolder t_caches;
[[maybe_unused]] const bool t_caches_primed =
    register_thread_primer([]() noexcept { touch_thread_local(t_caches); });

}  // namespace

// This thread's caches: its own, else those of a thread that ended, else new ones.
ThreadCaches* thread_caches() {
  if (ThreadCaches* c = t_caches.caches) return c;
  ThreadCaches* c = nullptr;
  std::vector<ThreadCaches*> surplus;
  {
    IdleCaches& idle = idle_caches();
    std::lock_guard lock(idle.m);
    if (!idle.list.empty()) {
      c = idle.list.back();
      idle.list.pop_back();
    }
    if (idle.list.size() > kMaxIdleCaches) {
      surplus.assign(idle.list.begin() + kMaxIdleCaches, idle.list.end());
      idle.list.resize(kMaxIdleCaches);
    }
  }
  for (ThreadCaches* x : surplus) release_caches(x);
  if (!c) c = new ThreadCaches{};
  t_caches.caches = c;
  return c;
}

PyObject* StrCache::get(std::string_view s) {
  if (obj_ && text_ == s) return Py_NewRef(obj_.get());
  PyObject* o = new_str(s);
  text_.assign(s);
  obj_ = Ref::borrow(o);
  return o;
}

}  // namespace lum::py
