// The Python modules that the module imports on first use (`lumetra.models` for the model classes,
// `datetime` for timestamps, `threading` for the main thread's identity, `gc` for the collections a
// receive puts off), and what a fork does about such an import under way.
//
// The interpreter keeps a lock per module while it imports it. A fork copies that lock as it is: had
// another thread of the parent been importing the module at the fork, the child would find the module
// half made and wait for ever for a thread it does not have. So every first-use import goes through
// import_first_use, which counts the imports of its module under way, and the interpreter's
// before-fork hook (install_fork_hook) imports each module with an import under way before the fork:
// that waits, with the interpreter lock released, until the other thread's import is done. No lock of
// the module is held over any import.
#pragma once

#include "python/pyref.h"

namespace lum::py {

enum class FirstUseModule { Models, Datetime, Threading, Gc };

// PyImport_ImportModule of that module (a new reference, or nullptr with the exception set), counted
// while under way. Attached; holds no lock of the module. Two threads that import at once both get the
// module back (the interpreter lets the second wait for the first).
PyObject* import_first_use(FirstUseModule m);

// Registers the before-fork hook with os.register_at_fork, once per process (later calls do nothing);
// 0, or -1 with the exception set. The hook never fails the fork: an import that fails in it is
// dropped, and the child then meets what it would have met without the hook.
int install_fork_hook();

}  // namespace lum::py
