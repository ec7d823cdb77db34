// Sentiment lexicon functions.
#include "python/boundary.h"
#include "python/functions.h"

namespace lum::py {

PyObject* lexicon_available(PyObject*, PyObject* const*) { return not_implemented("lexicon_available"); }

PyObject* lexicon_polarity(PyObject*, PyObject* const* argv) {
  if (!to_str(argv[0])) return fail_arg("lemma");
  return not_implemented("lexicon_polarity");
}

PyObject* lexicon_has_hit(PyObject*, PyObject* const* argv) {
  if (!to_str(argv[0])) return fail_arg("text");
  if (!to_i32(argv[1])) return fail_arg("floor");
  if (!to_bool(argv[2])) return fail_arg("want_negative");
  return not_implemented("lexicon_has_hit");
}

PyObject* lexicon_overrides(PyObject*, PyObject* const*) { return not_implemented("lexicon_overrides"); }

}  // namespace lum::py
