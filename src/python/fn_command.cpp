// Shell command prefixes: the batch is parsed by the core (command/batch.h) with the interpreter
// lock released; a pending signal (Ctrl-C) is looked at between the slices of the wait.
#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "base/heap.h"
#include "base/stop.h"
#include "command/batch.h"
#include "command/prefixes.h"
#include "python/boundary.h"
#include "python/builders.h"
#include "python/functions.h"
#include "python/imports.h"

namespace lum::py {

namespace {

// The interpreter's main thread, looked up once per process (in a fork child the forking thread is
// the main one): its identity, then the process it was looked up in (its fork_generation, plus one so
// that 0 says "not yet"), published in that order, so that a thread that finds its own process there
// finds that process's identity too. Threads that look it up at once store the same values.
constinit std::atomic<unsigned long> g_main_ident{0};
constinit std::atomic<unsigned> g_main_known_in{0};

// Whether the calling thread is the interpreter's main thread, the only one whose signal check runs
// the handlers; -1 with the exception set when the threading module cannot tell. Attached.
int on_main_thread() {
  const unsigned here = fork_generation() + 1;
  if (g_main_known_in.load(std::memory_order_acquire) != here) {
    Ref threading = Ref::steal(import_first_use(FirstUseModule::Threading));
    if (!threading) return -1;
    Ref main = Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    if (!main) return -1;
    Ref ident = Ref::steal(PyObject_GetAttrString(main.get(), "ident"));
    if (!ident) return -1;
    unsigned long value = PyLong_AsUnsignedLong(ident.get());
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
    g_main_ident.store(value, std::memory_order_relaxed);
    g_main_known_in.store(here, std::memory_order_release);
  }
  return PyThread_get_thread_ident() == g_main_ident.load(std::memory_order_relaxed) ? 1 : 0;
}

// The core call with the interpreter lock let go (without_interpreter: taken back however the call
// ends, a C++ exception thrown again once it is). On the main thread the core asks the check between
// slices of its wait: the lock is taken back there for the signal handlers to run, and let go again.
// Another thread has no handlers to run, and must not take the lock back before the call ends: a
// daemon thread would be ended there, in the middle of the wait, if the interpreter were shutting
// down.
Result<command::BatchPrefixes> prefixes_without_lock(std::vector<std::string> lines, bool main_thread) {
  StopCheck stop;
  if (main_thread) {
    PyThreadState* state = PyThreadState_Get();  // the one that the region lets go and takes back
    stop = [state] {
      PyEval_RestoreThread(state);
      bool interrupted = PyErr_CheckSignals() < 0;
      PyEval_SaveThread();
      return interrupted;
    };
  }
  return without_interpreter([&] { return command::command_prefixes(std::move(lines), stop); });
}

// The lists of str of a batch's prefixes; new reference, or null with the exception set.
PyObject* prefix_lists(const command::BatchPrefixes& prefixes) {
  Ref result = Ref::steal(PyList_New(static_cast<Py_ssize_t>(prefixes.size())));
  if (!result) return nullptr;
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    const auto& found = prefixes[i];
    Ref inner = Ref::steal(PyList_New(static_cast<Py_ssize_t>(found.size())));
    if (!inner) return nullptr;
    for (std::size_t k = 0; k < found.size(); ++k) {
      PyList_SET_ITEM(inner.get(), static_cast<Py_ssize_t>(k), new_str(found[k]));
    }
    PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), inner.release());
  }
  return result.release();
}

}  // namespace

PyObject* command_prefixes(PyObject*, PyObject* const* argv) {
  auto lines = to_str_list(argv[0]);
  if (!lines) return fail_arg("commands");
  if (lines->empty()) return PyList_New(0);

  int main_thread = on_main_thread();
  if (main_thread < 0) return nullptr;
  // The prefixes of long lines are many small blocks too: once they are converted, the heap they
  // leave free goes back to the system, as the parse's does (command/prefixes.h), with the lock let
  // go over the walk of the heap.
  bool long_lines = std::any_of(lines->begin(), lines->end(), command::is_long_line);
  PyObject* result = nullptr;
  {
    auto prefixes = prefixes_without_lock(std::move(*lines), main_thread == 1);
    result = prefixes ? prefix_lists(*prefixes) : raise_error(prefixes.error());  // Stopped: the handler's KeyboardInterrupt
  }
  if (long_lines) without_interpreter(give_back_free_heap);
  return result;
}

}  // namespace lum::py
