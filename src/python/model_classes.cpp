#include "python/model_classes.h"

#include <array>
#include <atomic>
#include <mutex>

#include "python/boundary.h"

namespace lum::py {

namespace {

constexpr std::array<const char*, kModelClassCount> kClassNames = {
    "EntryMeta",    "Usage",          "CacheCreation",   "ServerToolUse", "TextBlock",
    "ThinkingBlock", "ToolUseBlock",  "ToolResultBlock", "FallbackBlock", "OtherBlock",
    "UserEvent",    "AssistantEvent", "SystemEvent",     "ModeEvent",     "OtherEvent",
    "PrintMessage", "PrintResult",    "InitInfo",        "ModelUsage",    "Plugin",
    "McpServer",
};

struct ClassCell {
  std::atomic<PyObject*> cls{nullptr};
  std::mutex lookup;  // admits one lookup at a time; waited on detached
};
ClassCell g_cells[kModelClassCount];

// Runs attached, with the cell's lookup lock held.
PyObject* lookup_class(ClassCell& cell, const char* name) {
  Ref mod = Ref::steal(PyImport_ImportModule("lumetra.models"));
  if (!mod) return nullptr;
  Ref cls = Ref::steal(PyObject_GetAttrString(mod.get(), name));
  if (!cls) return nullptr;
  if (!PyType_Check(cls.get())) {
    type_mismatch(cls.get(), "type");
    return nullptr;
  }
  PyObject* k = cls.release();  // kept for the process
  cell.cls.store(k, std::memory_order_release);
  return k;
}

PyObject* import_slow(ClassCell& cell, const char* name) {
  PyThreadState* ts = PyEval_SaveThread();
  if (PyObject* k = cell.cls.load(std::memory_order_acquire)) {
    PyEval_RestoreThread(ts);
    return k;
  }
  std::unique_lock lock(cell.lookup);
  PyObject* k = cell.cls.load(std::memory_order_acquire);
  PyEval_RestoreThread(ts);
  if (k) return k;
  return lookup_class(cell, name);
}
}  // namespace

PyObject* import_model_class(ModelClass c) {
  ClassCell& cell = g_cells[static_cast<int>(c)];
  if (PyObject* k = cell.cls.load(std::memory_order_acquire)) return k;
  return import_slow(cell, kClassNames[static_cast<int>(c)]);
}

PyObject* call_model(PyObject* cls, PyObject* const* args, std::size_t n) {
  return PyObject_Vectorcall(cls, args, n, nullptr);
}
}  // namespace lum::py
