// stream_parse: parses many transcript files in parallel into a ParseStream.
#include "python/boundary.h"
#include "python/functions.h"

namespace lum::py {

PyObject* stream_parse(PyObject*, PyObject* const* argv) {
  if (PyUnicode_Check(argv[0])) {
    to_str_list(argv[0]);
    return fail_arg("paths");
  }
  if (!to_u64(argv[1])) return fail_arg("prefetch");
  if (argv[2] && !to_str(argv[2])) return fail_arg("spec_json");
  return not_implemented("stream_parse");
}

}  // namespace lum::py
