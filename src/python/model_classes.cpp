#include "python/model_classes.h"

#include <array>
#include <atomic>

#include "python/boundary.h"
#include "python/imports.h"

namespace lum::py {

namespace {

constexpr std::array<const char*, kModelClassCount> kClassNames = {
    "EntryMeta",    "Usage",          "CacheCreation",   "ServerToolUse", "TextBlock",
    "ThinkingBlock", "ToolUseBlock",  "ToolResultBlock", "FallbackBlock", "OtherBlock",
    "UserEvent",    "AssistantEvent", "SystemEvent",     "ModeEvent",     "OtherEvent",
    "PrintMessage", "PrintResult",    "InitInfo",        "ModelUsage",    "Plugin",
    "McpServer",
};

// A class, once found, for the process; never released. No lock: the lookup imports `lumetra.models`,
// which runs Python code (import hooks, signal handlers, the collector) that may convert too, on this
// thread or another, and a fork may come in the middle of it (see python/imports.h).
constinit std::atomic<PyObject*> g_cells[kModelClassCount];

// Attached. Threads that look the same class up at once each get it from the module; the first one
// published is kept and handed to all of them.
PyObject* lookup_class(std::atomic<PyObject*>& cell, const char* name) {
  Ref mod = Ref::steal(import_first_use(FirstUseModule::Models));
  if (!mod) return nullptr;
  Ref cls = Ref::steal(PyObject_GetAttrString(mod.get(), name));
  if (!cls) return nullptr;
  if (!PyType_Check(cls.get())) {
    type_mismatch(cls.get(), "type");
    return nullptr;
  }
  return publish_first(cell, std::move(cls));
}
}  // namespace

PyObject* import_model_class(ModelClass c) {
  std::atomic<PyObject*>& cell = g_cells[static_cast<int>(c)];
  if (PyObject* k = published(cell)) return k;
  return lookup_class(cell, kClassNames[static_cast<int>(c)]);
}

PyObject* call_model(PyObject* cls, PyObject* const* args, std::size_t n) {
  return PyObject_Vectorcall(cls, args, n, nullptr);
}
}  // namespace lum::py
