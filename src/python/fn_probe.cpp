// The session activity probe.
#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "activity/activity.h"
#include "python/boundary.h"
#include "python/functions.h"

namespace lum::py {

namespace {

// {"tool_use_id": str | None, "name": str, "kind": str}, keys in this order.
PyObject* pending_tool_to_dict(const PendingTool& p) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  Ref id = p.tool_use_id
               ? Ref::steal(PyUnicode_FromStringAndSize(p.tool_use_id->data(), Py_ssize_t(p.tool_use_id->size())))
               : Ref::borrow(Py_None);
  if (!id || PyDict_SetItemString(d.get(), "tool_use_id", id.get()) < 0) return nullptr;
  Ref name = Ref::steal(PyUnicode_FromStringAndSize(p.name.data(), Py_ssize_t(p.name.size())));
  if (!name || PyDict_SetItemString(d.get(), "name", name.get()) < 0) return nullptr;
  std::string_view k = pending_kind_text(p.kind);
  Ref kind = Ref::steal(PyUnicode_FromStringAndSize(k.data(), Py_ssize_t(k.size())));
  if (!kind || PyDict_SetItemString(d.get(), "kind", kind.get()) < 0) return nullptr;
  return d.release();
}

// {"is_waiting", "mid_tool", "last_event_epoch", "pending"}, keys in this order.
PyObject* report_to_dict(const ActivityReport& r) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  if (PyDict_SetItemString(d.get(), "is_waiting", r.is_waiting ? Py_True : Py_False) < 0) return nullptr;
  if (PyDict_SetItemString(d.get(), "mid_tool", r.mid_tool ? Py_True : Py_False) < 0) return nullptr;
  Ref epoch = r.last_event_epoch ? Ref::steal(PyLong_FromLongLong(*r.last_event_epoch)) : Ref::borrow(Py_None);
  if (!epoch || PyDict_SetItemString(d.get(), "last_event_epoch", epoch.get()) < 0) return nullptr;
  Ref pending = Ref::steal(PyList_New(Py_ssize_t(r.pending.size())));
  if (!pending) return nullptr;
  for (std::size_t i = 0; i < r.pending.size(); ++i) {
    PyObject* item = pending_tool_to_dict(r.pending[i]);
    if (!item) return nullptr;
    PyList_SET_ITEM(pending.get(), Py_ssize_t(i), item);
  }
  if (PyDict_SetItemString(d.get(), "pending", pending.get()) < 0) return nullptr;
  return d.release();
}

}  // namespace

PyObject* session_activity_probe(PyObject*, PyObject* const* argv) {
  std::optional<std::string_view> path = to_str(argv[0]);
  if (!path) return fail_arg("path");
  std::optional<std::vector<std::string>> waiting_names, human_names;
  if (argv[1]) {
    waiting_names = to_str_list(argv[1]);
    if (!waiting_names) return fail_arg("waiting_tools");
  }
  if (argv[2]) {
    human_names = to_str_list(argv[2]);
    if (!human_names) return fail_arg("human_facing_tools");
  }
  const StringSet waiting = tool_set_or_default(std::move(waiting_names), default_waiting_tools());
  const StringSet human_facing = tool_set_or_default(std::move(human_names), default_human_facing_tools());

  // Reading, parsing and the analysis run without the interpreter. Nothing may leave this block by an
  // exception, or the thread would go on without its thread state: a failure is carried out of it.
  std::optional<ProbeResult> result;
  std::exception_ptr failure;
  Py_BEGIN_ALLOW_THREADS
  try {
    result.emplace(probe_session(*path, waiting, human_facing));
  } catch (...) {
    failure = std::current_exception();
  }
  Py_END_ALLOW_THREADS
  if (failure) std::rethrow_exception(failure);

  if (!result->has_value()) {
    const ProbeError& err = result->error();
    if (const auto* os = std::get_if<OsError>(&err)) {
      errno = os->errnum;
      return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, argv[0]);
    }
    return raise_parse_error(std::get<ParseError>(err));
  }
  return report_to_dict(result->value());
}

}  // namespace lum::py
