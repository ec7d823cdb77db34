// Signal mining and scoring: arguments are converted; the engines are not part of this build yet.
#include "python/boundary.h"
#include "python/functions.h"

namespace lum::py {
namespace {

bool to_buckets(PyObject* o) {
  if (PyUnicode_Check(o) || !PySequence_Check(o)) return to_str_list(o).has_value();
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item || !to_str_list(item.get())) return false;
  }
  return true;
}

bool to_i64_list(PyObject* o) {
  if (PyUnicode_Check(o)) return to_str_list(o).has_value();
  if (!PySequence_Check(o)) {
    type_mismatch(o, "Sequence");
    return false;
  }
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) return false;
    if (!PyLong_Check(item.get())) {
      type_mismatch(item.get(), "int");
      return false;
    }
    long long v = PyLong_AsLongLong(item.get());
    if (v == -1 && PyErr_Occurred()) return false;
  }
  return true;
}

}  // namespace

PyObject* mine_signals(PyObject*, PyObject* const* argv) {
  if (!to_bytes(argv[0])) return fail_arg("raw");
  if (!to_str(argv[1])) return fail_arg("spec_json");
  return not_implemented("mine_signals");
}

PyObject* score_short_circuit(PyObject*, PyObject* const* argv) {
  if (!to_str(argv[0])) return fail_arg("spec_json");
  if (!to_buckets(argv[1])) return fail_arg("buckets");
  return not_implemented("score_short_circuit");
}

PyObject* score_post_process(PyObject*, PyObject* const* argv) {
  if (!to_str(argv[0])) return fail_arg("spec_json");
  if (!to_buckets(argv[1])) return fail_arg("buckets");
  if (!to_i64_list(argv[2])) return fail_arg("raw");
  return not_implemented("score_post_process");
}

}  // namespace lum::py
