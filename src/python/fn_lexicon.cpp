// Sentiment lexicon functions, and the lexicon's hit test for the bodies that hold the interpreter lock.
#include <functional>

#include "lexicon/lemmatizer.h"
#include "lexicon/word_lists.h"
#include "python/boundary.h"
#include "python/functions.h"
#include "python/lexicon_hit.h"

namespace lum::py {

namespace {

// Runs a step of the lexicon (a wait, the slot's build, a sentence under the model's lock) with the
// interpreter lock released.
void detached_step(const std::function<void()>& step) { without_interpreter(step); }

}  // namespace

Result<bool> lexicon_hit(std::string_view text, std::int32_t floor, bool want_negative, const StopCheck& check) {
  const lexicon::Detach detach = &detached_step;
  return lexicon::has_lexicon_hit(text, floor, want_negative, check, detach);
}

Result<lexicon::LemmatizerModel*> lexicon_slot() {
  const lexicon::Detach detach = &detached_step;
  return lexicon::lemmatizer_slot(detach);
}

// A model that cannot be had now (out of memory, no file descriptor left) is not available either.
PyObject* lexicon_available(PyObject*, PyObject* const*) {
  auto slot = lexicon_slot();
  return PyBool_FromLong(slot && *slot != nullptr);
}

PyObject* lexicon_polarity(PyObject*, PyObject* const* argv) {
  auto lemma = to_str(argv[0]);
  if (!lemma) return fail_arg("lemma");
  return PyLong_FromLong(lexicon::lemma_polarity(*lemma));
}

PyObject* lexicon_has_hit(PyObject*, PyObject* const* argv) {
  auto text = to_str(argv[0]);
  if (!text) return fail_arg("text");
  auto floor = to_i32(argv[1]);
  if (!floor) return fail_arg("floor");
  auto want_negative = to_bool(argv[2]);
  if (!want_negative) return fail_arg("want_negative");
  SignalStop stop;
  auto hit = lexicon_hit(*text, *floor, *want_negative, stop.check());
  if (!hit) return raise_error(hit.error());
  return PyBool_FromLong(*hit);
}

PyObject* lexicon_overrides(PyObject*, PyObject* const*) {
  const auto entries = lexicon::lexicon_overrides();
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& [word, score] = entries[i];
    Ref tuple = Ref::steal(Py_BuildValue("(s#l)", word.data(), static_cast<Py_ssize_t>(word.size()),
                                         static_cast<long>(score)));
    if (!tuple) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), tuple.release());
  }
  return list.release();
}

}  // namespace lum::py
