// The print-mode result envelope.
#include "python/boundary.h"
#include "python/functions.h"
#include "python/print_convert.h"

namespace lum::py {

// Takes raw as bytes; reading the envelope, and any error that raises, are left to
// read_print_result.
PyObject* parse_print_result(PyObject*, PyObject* const* argv) {
  std::optional<std::string_view> raw = to_bytes(argv[0]);
  if (!raw) return fail_arg("raw");
  return read_print_result(*raw);
}

}  // namespace lum::py
