// The session activity probe.
#include "python/boundary.h"
#include "python/functions.h"

namespace lum::py {

PyObject* session_activity_probe(PyObject*, PyObject* const* argv) {
  if (!to_str(argv[0])) return fail_arg("path");
  if (argv[1] && !to_str_list(argv[1])) return fail_arg("waiting_tools");
  if (argv[2] && !to_str_list(argv[2])) return fail_arg("human_facing_tools");
  return not_implemented("session_activity_probe");
}

}  // namespace lum::py
