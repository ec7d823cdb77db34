// The Python modules that the module imports on first use (`lumetra.models` for the model classes,
// `datetime` for timestamps, `threading` for the main thread's identity, `gc` for the collections a
// receive puts off), and what a fork does about such an import under way.
//
// The interpreter keeps a lock per module while it imports it. A fork copies that lock as it is: had
// another thread of the parent been importing the module at the fork, the child would find the module
// half made and wait for ever for a thread it does not have. So every first-use import goes through
// import_first_use, which counts the imports of its module under way (in all and on the calling
// thread), and the interpreter's before-fork hook (install_fork_hook) waits, with the interpreter lock
// released, until no other thread imports one of these modules, for two seconds at most: never for
// ever, since the import may be waiting for something the forking thread holds (a lock that another
// before-fork hook took). The child's hook marks each module that another thread was still importing
// as lost: in the child, import_first_use of a lost module raises ImportError at once (unless the
// module turns out complete in sys.modules) instead of waiting for the dead thread. No lock of the
// module is held over any import.
#pragma once

#include "python/pyref.h"

namespace lum::py {

enum class FirstUseModule { Models, Datetime, Threading, Gc };

// PyImport_ImportModule of that module (a new reference, or nullptr with the exception set), counted
// while under way. Attached; holds no lock of the module. Two threads that import at once both get the
// module back (the interpreter lets the second wait for the first). In a child forked while another
// thread imported the module: ImportError, never a wait.
PyObject* import_first_use(FirstUseModule m);

// Registers the before-fork and the child's after-fork hooks with os.register_at_fork, once per
// process (later calls do nothing); 0, or -1 with the exception set. The hooks never fail the fork.
int install_fork_hook();

}  // namespace lum::py
