// The session activity probe.
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "activity/activity.h"
#include "python/boundary.h"
#include "python/builders.h"
#include "python/functions.h"

namespace lum::py {

namespace {

// {"tool_use_id": str | None, "name": str, "kind": str}, keys in this order.
PyObject* pending_tool_to_dict(const PendingTool& p) {
  return fixed_dict({{"tool_use_id", opt_str(p.tool_use_id)},
                     {"name", new_str(p.name)},
                     {"kind", new_str(pending_kind_text(p.kind))}});
}

// {"is_waiting", "mid_tool", "last_event_epoch", "pending"}, keys in this order.
PyObject* report_to_dict(const ActivityReport& r) {
  Ref pending = Ref::steal(checked(PyList_New(Py_ssize_t(r.pending.size()))));
  for (std::size_t i = 0; i < r.pending.size(); ++i) {
    PyObject* item = pending_tool_to_dict(r.pending[i]);
    if (!item) return nullptr;
    PyList_SET_ITEM(pending.get(), Py_ssize_t(i), item);
  }
  return fixed_dict({{"is_waiting", new_bool(r.is_waiting)},
                     {"mid_tool", new_bool(r.mid_tool)},
                     {"last_event_epoch", r.last_event_epoch ? new_int(*r.last_event_epoch) : Py_NewRef(Py_None)},
                     {"pending", std::move(pending)}});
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

  // Reading, parsing and the analysis run without the interpreter. A file or a line too large for the
  // memory left is no internal failure of the probe: MemoryError.
  Result<ActivityReport> result = without_interpreter([&]() -> Result<ActivityReport> {
    try {
      return probe_session(*path, waiting, human_facing);
    } catch (const std::bad_alloc&) {
      return unexpected(Error::out_of_memory());
    }
  });

  if (!result) return raise_error(result.error(), /*filename=*/argv[0]);
  return report_to_dict(*result);
}

}  // namespace lum::py
