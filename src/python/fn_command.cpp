// Shell command prefixes.
#include "python/boundary.h"
#include "python/functions.h"

namespace lum::py {

PyObject* command_prefixes(PyObject*, PyObject* const* argv) {
  if (!to_str_list(argv[0])) return fail_arg("commands");
  return not_implemented("command_prefixes");
}

}  // namespace lum::py
