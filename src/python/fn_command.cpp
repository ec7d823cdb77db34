// Shell command prefixes: the batch is parsed by the core (command/batch.h) with the interpreter
// lock released; a pending signal (Ctrl-C) is looked at between the slices of the wait.
#include <string>
#include <vector>

#include "base/stop.h"
#include "command/batch.h"
#include "python/boundary.h"
#include "python/builders.h"
#include "python/functions.h"

namespace lum::py {

namespace {

// The core call with the interpreter lock let go (and taken back however the call ends). The core
// asks the check on this thread between slices of its wait: the lock is taken back there for the
// signal handlers to run, and let go again.
Expected<command::BatchPrefixes, command::BatchError> prefixes_without_lock(
    const std::vector<std::string>& lines) {
  struct Released {
    PyThreadState* state = PyEval_SaveThread();
    ~Released() { PyEval_RestoreThread(state); }
  } released;
  StopCheck stop = [&released] {
    PyEval_RestoreThread(released.state);
    bool interrupted = PyErr_CheckSignals() < 0;
    released.state = PyEval_SaveThread();
    return interrupted;
  };
  return command::command_prefixes(lines, stop);
}

}  // namespace

PyObject* command_prefixes(PyObject*, PyObject* const* argv) {
  auto lines = to_str_list(argv[0]);
  if (!lines) return fail_arg("commands");
  if (lines->empty()) return PyList_New(0);

  auto prefixes = prefixes_without_lock(*lines);
  if (!prefixes) {
    if (prefixes.error().stopped) return nullptr;  // the handler's exception (KeyboardInterrupt) is set
    throw InternalFailure(prefixes.error().text);
  }

  Ref result = Ref::steal(PyList_New(static_cast<Py_ssize_t>(prefixes->size())));
  if (!result) return nullptr;
  for (std::size_t i = 0; i < prefixes->size(); ++i) {
    const auto& found = (*prefixes)[i];
    Ref inner = Ref::steal(PyList_New(static_cast<Py_ssize_t>(found.size())));
    if (!inner) return nullptr;
    for (std::size_t k = 0; k < found.size(); ++k) {
      PyList_SET_ITEM(inner.get(), static_cast<Py_ssize_t>(k), new_str(found[k]));
    }
    PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), inner.release());
  }
  return result.release();
}

}  // namespace lum::py
