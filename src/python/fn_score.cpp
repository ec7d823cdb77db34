// Bucket scoring: the arguments in parameter order, then the score specification, then the scorers
// of score/ with the process-wide lexicon hit test. Everything runs with the interpreter lock held but
// the lexicon's waits and its model's build (python/lexicon_hit.h); the scorers and the lemmatiser ask
// the interpreter's signal handlers between their units of work.
#include <cstdint>
#include <string>
#include <vector>

#include "python/boundary.h"
#include "python/functions.h"
#include "python/lexicon_hit.h"
#include "score/bucket_scoring.h"
#include "score/score_spec.h"

namespace lum::py {
namespace {

// A sequence (not a str) of sequences (not str) of str, each text copied.
std::optional<std::vector<score::Bucket>> to_buckets(PyObject* o) { return to_list_of(o, to_str_list); }

// A sequence (not a str) of integers (or objects with __index__), each fitting 64 signed bits (else
// the interpreter's OverflowError).
std::optional<std::vector<std::int64_t>> to_i64_list(PyObject* o) { return to_list_of(o, to_i64); }

// The specification, or nullopt with its reader's error raised.
std::optional<score::ScoreSpec> read_spec(std::string_view spec_json) {
  auto spec = score::parse_score_spec(spec_json);
  if (!spec) {
    raise_error(spec.error());
    return std::nullopt;
  }
  return std::move(spec).value();
}

}  // namespace

PyObject* score_short_circuit(PyObject*, PyObject* const* argv) {
  auto spec_json = to_str(argv[0]);
  if (!spec_json) return fail_arg("spec_json");
  auto buckets = to_buckets(argv[1]);
  if (!buckets) return fail_arg("buckets");
  auto spec = read_spec(*spec_json);
  if (!spec) return nullptr;
  SignalStop stop;
  const auto scores = score::score_short_circuit(*spec, *buckets, stop.check());
  if (!scores) return raise_error(scores.error());  // stopped
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(scores->size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < scores->size(); ++i) {
    PyObject* item = (*scores)[i] ? PyLong_FromLongLong(*(*scores)[i]) : Py_NewRef(Py_None);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* score_post_process(PyObject*, PyObject* const* argv) {
  auto spec_json = to_str(argv[0]);
  if (!spec_json) return fail_arg("spec_json");
  auto buckets = to_buckets(argv[1]);
  if (!buckets) return fail_arg("buckets");
  auto raw = to_i64_list(argv[2]);
  if (!raw) return fail_arg("raw");
  auto spec = read_spec(*spec_json);
  if (!spec) return nullptr;
  SignalStop stop;
  const StopCheck check = stop.check();
  const score::HitTest has_hit = [&](std::string_view text, std::int32_t floor, bool want_negative) {
    return lexicon_hit(text, floor, want_negative, check);
  };
  auto scores = score::score_post_process(*spec, *buckets, *raw, has_hit, check);
  if (!scores) return raise_error(scores.error());  // stopped, no lexicon model now, a poisoned lock
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(scores->size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < scores->size(); ++i) {
    PyObject* item = PyLong_FromLongLong((*scores)[i]);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace lum::py
