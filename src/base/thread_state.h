// The per-thread state of the module, made before a thread's work rather than on first use.
//
// The C runtime gives a thread the thread-local storage of a dynamically loaded library (this
// module's own, the C++ runtime's exception state) and the records of thread-local destructors
// lazily, at the first use, and ends the process when that allocation fails: a thread that first
// throws, or first touches a thread-local parser, while memory is exhausted would take the process
// down instead of failing its call. prepare_thread() makes all of that state at a point where a
// failure can still be reported: at the start of every thread the module starts, and when a call
// enters the module on a thread (once per thread; later calls only look at a flag that needs no
// thread-local storage of the module).
//
// A file whose thread_local values have non-trivial construction or destruction registers a primer
// (at static initialisation) that touches each of them; priming allocates nothing beyond the
// runtime's own records, so that every allocation a value makes later happens in the call and
// fails as std::bad_alloc.
#pragma once

namespace lum {

using ThreadPrimer = void (*)() noexcept;

// Adds `primer` to those prepare_thread() runs. Call from a static initialiser; returns true (so
// that the result can initialise a constant), and aborts when the fixed table is full, a fault of
// the build.
bool register_thread_primer(ThreadPrimer primer) noexcept;

// Makes the calling thread's lazily made state, once per thread: true when it is there; false when
// the memory for it could not be had (nothing made then is lost, a later call tries again).
// The check is a room test: room for the whole state is taken and given back first, so that the
// state's own allocations find it; they are small. Never throws.
bool prepare_thread() noexcept;

// For primers: makes the calling thread's `value` (constructed, its destructor recorded) now.
template <class T>
inline void touch_thread_local(T& value) noexcept {
  asm volatile("" : : "r"(&value) : "memory");
}

}  // namespace lum
