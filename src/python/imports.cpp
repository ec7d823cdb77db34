#include "python/imports.h"

#include <array>
#include <atomic>

namespace lum::py {

namespace {

struct Imported {
  const char* name;
  std::atomic<int> under_way{0};  // imports of the module started and not yet returned
};

// Constant-initialised and trivially destructible: usable from any thread at any time, at exit too.
constinit std::array<Imported, 4> g_modules = {{{"lumetra.models"}, {"datetime"}, {"threading"}, {"gc"}}};

constinit std::atomic<bool> g_hook_installed{false};

// Rounds of the before-fork hook: one waits for the imports under way; the next ones for imports that
// other threads started while the first waited (the wait lets the interpreter go). A module once
// imported is found at once by later imports, which hold no module lock, so more rounds are rare.
constexpr int kForkRounds = 4;

// Before a fork, in the forking thread, attached: imports each module with an import under way, which
// waits for that import to end. An import under way on this same thread (a fork from inside it)
// returns at once with the module as it is.
PyObject* before_fork(PyObject*, PyObject*) {
  for (int round = 0; round < kForkRounds; ++round) {
    bool waited = false;
    for (Imported& m : g_modules) {
      if (m.under_way.load(std::memory_order_acquire) == 0) continue;
      waited = true;
      Ref mod = Ref::steal(PyImport_ImportModule(m.name));
      // A failure here (the other thread's import failed, or a signal handler raised while this one
      // waited) is dropped: the fork goes on, and a failed import leaves nothing half made.
      if (!mod) PyErr_Clear();
    }
    if (!waited) break;
  }
  Py_RETURN_NONE;
}

PyMethodDef g_before_fork_def = {"_lumcore_before_fork", &before_fork, METH_NOARGS, nullptr};

}  // namespace

PyObject* import_first_use(FirstUseModule which) {
  Imported& m = g_modules[static_cast<int>(which)];
  m.under_way.fetch_add(1, std::memory_order_acq_rel);
  PyObject* mod = PyImport_ImportModule(m.name);
  m.under_way.fetch_sub(1, std::memory_order_acq_rel);
  return mod;
}

int install_fork_hook() {
  if (g_hook_installed.load(std::memory_order_acquire)) return 0;
  Ref os = Ref::steal(PyImport_ImportModule("os"));
  if (!os) return -1;
  Ref register_at_fork = Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork"));
  if (!register_at_fork) return -1;
  Ref hook = Ref::steal(PyCFunction_New(&g_before_fork_def, nullptr));
  if (!hook) return -1;
  Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "before", hook.get()));
  if (!kwargs) return -1;
  Ref args = Ref::steal(PyTuple_New(0));
  if (!args) return -1;
  Ref done = Ref::steal(PyObject_Call(register_at_fork.get(), args.get(), kwargs.get()));
  if (!done) return -1;
  g_hook_installed.store(true, std::memory_order_release);
  return 0;
}

}  // namespace lum::py
