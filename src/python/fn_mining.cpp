// Signal mining and scoring: arguments are converted; the scoring engine is not part of this build yet.
#include "mining/engine.h"
#include "mining/mining_spec.h"
#include "python/boundary.h"
#include "python/functions.h"
#include "python/signal_dict.h"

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

// The whole specification is read before the transcript; the interpreter lock is held throughout.
PyObject* mine_signals(PyObject*, PyObject* const* argv) {
  std::optional<std::string_view> raw = to_bytes(argv[0]);
  if (!raw) return fail_arg("raw");
  std::optional<std::string_view> spec_json = to_str(argv[1]);
  if (!spec_json) return fail_arg("spec_json");
  Expected<MiningSpec, std::string> spec = read_mining_spec(*spec_json);
  if (!spec) return raise_parse_error(ParseError::invalid(std::move(spec).error()));
  MiningContext ctx;
  MiningOutcome outcome = mine_events(*raw, *spec, ctx);
  return signals_to_list(outcome, ctx);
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
