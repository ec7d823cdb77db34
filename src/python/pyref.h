// Owning references to Python objects, and when their owners may release them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <memory>
#include <utility>

#include "base/immortal.h"

namespace lum::py {

// Set once the interpreter has begun to end (its exit functions run; see watch_interpreter_end in
// boundary.h), cleared when the module is loaded. Read through may_release.
extern std::atomic<bool> g_interpreter_ending __attribute__((visibility("hidden")));

// Whether the calling thread may release references (and make any other call into the interpreter)
// now: always, but on the stack of a daemon thread that the runtime ends while the interpreter ends.
// Such a thread is ended where it takes the interpreter lock back (inside a conversion, a model
// class's __init__ may hand the lock to another thread and take it back), by a forced unwind of its
// stack without a thread state (see guard in boundary.h): the owners on that stack leave their
// references alone, as the process is ending. One relaxed load while the interpreter runs.
inline bool may_release() noexcept {
  if (!g_interpreter_ending.load(std::memory_order_relaxed)) [[likely]]
    return true;
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#else
  return _PyThreadState_UncheckedGet() != nullptr;
#endif
}

// Releases an owned reference (may be null), unless the thread may not (may_release).
inline void release_owned(PyObject* o) noexcept {
  if (o && may_release()) Py_DECREF(o);
}

// Owns one strong reference (or none).
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (may be null).
  static Ref steal(PyObject* o) { return Ref(o); }
  // Takes a new reference to a borrowed object.
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      release_owned(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { release_owned(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

// publish_first (base/immortal.h) for a Python object made on first use and kept for the process:
// threads that find `cell` empty each make one (attached) and hand the new reference here; the first
// one stored is kept in the cell, never released, and returned to all of them (borrowed: it lives for
// the process); the others are released. A null `made` (its exception set) stores nothing and gives
// null. A cell is constant-initialised: `constinit std::atomic<PyObject*> cell{nullptr};`.
inline PyObject* publish_first(std::atomic<PyObject*>& cell, Ref made) {
  struct Release {
    void operator()(PyObject* o) const noexcept { release_owned(o); }
  };
  return lum::publish_first(cell, std::unique_ptr<PyObject, Release>(made.release()));
}

// The object published in `cell`, or nullptr when none is yet.
inline PyObject* published(const std::atomic<PyObject*>& cell) noexcept {
  return cell.load(std::memory_order_acquire);
}

}  // namespace lum::py
