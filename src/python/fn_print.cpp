// The print-mode result envelope.
#include "python/boundary.h"
#include "python/functions.h"

namespace lum::py {

PyObject* parse_print_result(PyObject*, PyObject* const* argv) {
  if (!to_bytes(argv[0])) return fail_arg("raw");
  return not_implemented("parse_print_result");
}

}  // namespace lum::py
