#include "python/imports.h"

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/thread_state.h"
#include "python/boundary.h"

namespace lum::py {

namespace {

struct Imported {
  const char* name;
  std::atomic<int> under_way{0};  // imports of the module started and not yet returned, by any thread
  // Set in a child forked while another thread of the parent imported the module: the import can
  // never end in this process (and in its own children).
  std::atomic<bool> lost{false};
};

constexpr std::size_t kModules = 4;

// Constant-initialised and trivially destructible: usable from any thread at any time, at exit too.
constinit std::array<Imported, kModules> g_modules = {{{"lumetra.models"}, {"datetime"}, {"threading"}, {"gc"}}};

// The imports of each module under way on this thread (a fork from inside one goes on in the child).
// Trivial: no primer; the thread is prepared before the first count (import_first_use).
thread_local std::array<int, kModules> t_own{};

constinit std::atomic<bool> g_hook_installed{false};

// How long a fork waits for other threads' imports under way, and how often it looks. The modules
// import in milliseconds; an import that takes longer is waiting for something, perhaps for what the
// forking thread holds (a lock that another before-fork hook took), and would never end.
constexpr std::chrono::seconds kForkImportWait{2};
constexpr std::chrono::milliseconds kForkImportLook{1};

// This thread's imports of module i under way; 0 when the thread was never prepared (it never
// counted an import then).
int own_imports(std::size_t i, bool prepared) { return prepared ? t_own[i] : 0; }

bool others_import(bool prepared) {
  for (std::size_t i = 0; i < kModules; ++i)
    if (g_modules[i].under_way.load(std::memory_order_acquire) > own_imports(i, prepared)) return true;
  return false;
}

// Before a fork, in the forking thread, attached: waits, with the interpreter lock released, until no
// other thread imports one of the modules, for kForkImportWait at most. The forking thread's own
// imports go on in the child and are not waited for.
PyObject* before_fork(PyObject*, PyObject*) {
  const bool prepared = prepare_thread();
  if (!others_import(prepared)) Py_RETURN_NONE;
  const auto deadline = std::chrono::steady_clock::now() + kForkImportWait;
  without_interpreter([&] {
    while (others_import(prepared) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(kForkImportLook);
  });
  Py_RETURN_NONE;
}

// In the child, on the forking thread: the other threads' imports under way are lost; only this
// thread's own go on.
PyObject* after_fork_in_child(PyObject*, PyObject*) {
  const bool prepared = prepare_thread();
  for (std::size_t i = 0; i < kModules; ++i) {
    const int own = own_imports(i, prepared);
    if (g_modules[i].under_way.exchange(own, std::memory_order_acq_rel) > own)
      g_modules[i].lost.store(true, std::memory_order_release);
  }
  Py_RETURN_NONE;
}

PyMethodDef g_before_fork_def = {"_lumcore_before_fork", &before_fork, METH_NOARGS, nullptr};
PyMethodDef g_after_fork_in_child_def = {"_lumcore_after_fork_in_child", &after_fork_in_child, METH_NOARGS,
                                         nullptr};

// Whether sys.modules holds the module, completely made (its spec not marked as initialising): a lost
// import that had made it before the fork left nothing to wait for. Never imports, never waits.
bool complete_in_sys_modules(const char* name) {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  Ref key = Ref::steal(PyUnicode_FromString(name));
  if (!key) return false;
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(modules, key.get(), &found) <= 0) return false;
  Ref mod = Ref::steal(found);
#else
  Ref mod = Ref::borrow(PyDict_GetItemWithError(modules, key.get()));
  if (!mod) return false;
#endif
  Ref spec = Ref::steal(PyObject_GetAttrString(mod.get(), "__spec__"));
  if (!spec) return false;
  Ref initializing = Ref::steal(PyObject_GetAttrString(spec.get(), "_initializing"));
  if (!initializing) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  }
  int set = PyObject_IsTrue(initializing.get());
  return set == 0;
}

}  // namespace

PyObject* import_first_use(FirstUseModule which) {
  if (!prepare_thread()) return raise_error(Error::out_of_memory());
  const auto i = static_cast<std::size_t>(which);
  Imported& m = g_modules[i];
  if (m.lost.load(std::memory_order_acquire)) {
    if (!complete_in_sys_modules(m.name)) {
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_ImportError,
                     "%s cannot be imported in this process: another thread of the parent process was "
                     "importing it when this process was forked",
                     m.name);
      return nullptr;
    }
    m.lost.store(false, std::memory_order_release);
  }
  ++t_own[i];
  m.under_way.fetch_add(1, std::memory_order_acq_rel);
  PyObject* mod = PyImport_ImportModule(m.name);
  m.under_way.fetch_sub(1, std::memory_order_acq_rel);
  --t_own[i];
  return mod;
}

int install_fork_hook() {
  if (g_hook_installed.load(std::memory_order_acquire)) return 0;
  Ref os = Ref::steal(PyImport_ImportModule("os"));
  if (!os) return -1;
  Ref register_at_fork = Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork"));
  if (!register_at_fork) return -1;
  Ref before = Ref::steal(PyCFunction_New(&g_before_fork_def, nullptr));
  if (!before) return -1;
  Ref in_child = Ref::steal(PyCFunction_New(&g_after_fork_in_child_def, nullptr));
  if (!in_child) return -1;
  Ref kwargs = Ref::steal(Py_BuildValue("{s:O,s:O}", "before", before.get(), "after_in_child", in_child.get()));
  if (!kwargs) return -1;
  Ref args = Ref::steal(PyTuple_New(0));
  if (!args) return -1;
  Ref done = Ref::steal(PyObject_Call(register_at_fork.get(), args.get(), kwargs.get()));
  if (!done) return -1;
  g_hook_installed.store(true, std::memory_order_release);
  return 0;
}

}  // namespace lum::py
