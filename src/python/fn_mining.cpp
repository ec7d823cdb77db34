// Signal mining: arguments are converted; the engine is not part of this build yet.
#include "python/boundary.h"
#include "python/functions.h"

namespace lum::py {

PyObject* mine_signals(PyObject*, PyObject* const* argv) {
  if (!to_bytes(argv[0])) return fail_arg("raw");
  if (!to_str(argv[1])) return fail_arg("spec_json");
  return not_implemented("mine_signals");
}

}  // namespace lum::py
