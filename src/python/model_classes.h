// The host package's model classes (`lumetra.models`): one process-wide cell per class, and the call
// that builds a model object from positional arguments.
#pragma once

#include "python/pyref.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace lum::py {

// The host classes, one process-wide cell each.
enum class ModelClass : std::uint8_t {
  EntryMeta,
  Usage,
  CacheCreation,
  ServerToolUse,
  TextBlock,
  ThinkingBlock,
  ToolUseBlock,
  ToolResultBlock,
  FallbackBlock,
  OtherBlock,
  UserEvent,
  AssistantEvent,
  SystemEvent,
  ModeEvent,
  OtherEvent,
  PrintMessage,
  PrintResult,
  InitInfo,
  ModelUsage,
  Plugin,
  McpServer,
};
inline constexpr int kModelClassCount = 21;

// The class of that name in `lumetra.models`, imported on first use and kept for the process. The
// result is borrowed (a filled cell is never emptied). A failed lookup leaves the cell empty, so the
// next use tries again. No lock is held over the import: threads that look up at once all import
// (the interpreter lets them wait for one another detached) and all get the class stored first.
PyObject* import_model_class(ModelClass c);

// Calls a model class with positional arguments only (vector call, no argument tuple).
PyObject* call_model(PyObject* cls, PyObject* const* args, std::size_t n);


// Owns the arguments of one constructor call.
template <std::size_t N>
struct Args {
  std::array<PyObject*, N> a{};
  ~Args() {
    if (!may_release()) return;  // a stack the runtime unwinds while the interpreter ends
    for (PyObject* o : a) Py_XDECREF(o);
  }
  PyObject*& operator[](std::size_t i) { return a[i]; }
  PyObject* call(PyObject* cls) { return call_model(cls, a.data(), N); }
};

}  // namespace lum::py
