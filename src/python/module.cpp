// The module's entry point and its execution slot.
#include "python/boundary.h"
#include "python/functions.h"
#include "python/imports.h"

namespace lum::py {
namespace {

// Parameter names in the order the body reads argv; each array must name the same parameters, in
// the same order, as its row's text signature in methods.
constexpr const char* p_stream_parse[] = {"paths", "prefetch", "spec_json"};
constexpr const char* p_raw[] = {"raw"};
constexpr const char* p_lemma[] = {"lemma"};
constexpr const char* p_has_hit[] = {"text", "floor", "want_negative"};
constexpr const char* p_short_circuit[] = {"spec_json", "buckets"};
constexpr const char* p_post_process[] = {"spec_json", "buckets", "raw"};
constexpr const char* p_commands[] = {"commands"};
constexpr const char* p_mine[] = {"raw", "spec_json"};
constexpr const char* p_probe[] = {"path", "waiting_tools", "human_facing_tools"};

// The two numbers are the parameter count and how many of those parameters are required, as the
// text signatures show: stream_parse requires 2 of 3 (spec_json=None), and session_activity_probe
// requires 1 of 3.
constexpr Signature s_stream_parse{"stream_parse()", p_stream_parse, 3, 2};
constexpr Signature s_parse_print_result{"parse_print_result()", p_raw, 1, 1};
constexpr Signature s_lexicon_polarity{"lexicon_polarity()", p_lemma, 1, 1};
constexpr Signature s_lexicon_has_hit{"lexicon_has_hit()", p_has_hit, 3, 3};
constexpr Signature s_score_short_circuit{"score_short_circuit()", p_short_circuit, 2, 2};
constexpr Signature s_score_post_process{"score_post_process()", p_post_process, 3, 3};
constexpr Signature s_command_prefixes{"command_prefixes()", p_commands, 1, 1};
constexpr Signature s_mine_signals{"mine_signals()", p_mine, 2, 2};
constexpr Signature s_session_activity_probe{"session_activity_probe()", p_probe, 3, 1};

// METH_NOARGS adapter: the body still runs inside guard and receives a null argv, since it
// declares no parameters.
template <Body F>
PyObject* no_args(PyObject* self, PyObject*) {
  return guard([&] { return F(self, nullptr); });
}

// Fastcall entry instantiated for one signature and body; the cast through a plain function
// pointer type lets it fill the PyCFunction slot, and the flags make CPython call it with the
// argument vector and keyword names it actually takes.
#define FASTCALL(sig, body) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<sig, body>)), METH_FASTCALL | METH_KEYWORDS
#define NOARGS(body) &no_args<body>, METH_NOARGS

// Rows in the order in which exec_module adds them.
PyMethodDef methods[] = {
    {"stream_parse", FASTCALL(s_stream_parse, stream_parse),
     "stream_parse(paths, prefetch, spec_json=None)\n--\n\n"},
    {"parse_print_result", FASTCALL(s_parse_print_result, parse_print_result),
     "parse_print_result(raw)\n--\n\n"},
    {"lexicon_available", NOARGS(lexicon_available), "lexicon_available()\n--\n\n"},
    {"lexicon_polarity", FASTCALL(s_lexicon_polarity, lexicon_polarity),
     "lexicon_polarity(lemma)\n--\n\n"},
    {"lexicon_has_hit", FASTCALL(s_lexicon_has_hit, lexicon_has_hit),
     "lexicon_has_hit(text, floor, want_negative)\n--\n\n"},
    {"lexicon_overrides", NOARGS(lexicon_overrides), "lexicon_overrides()\n--\n\n"},
    {"score_short_circuit", FASTCALL(s_score_short_circuit, score_short_circuit),
     "score_short_circuit(spec_json, buckets)\n--\n\n"},
    {"score_post_process", FASTCALL(s_score_post_process, score_post_process),
     "score_post_process(spec_json, buckets, raw)\n--\n\n"},
    {"command_prefixes", FASTCALL(s_command_prefixes, command_prefixes),
     "command_prefixes(commands)\n--\n\n"},
    {"mine_signals", FASTCALL(s_mine_signals, mine_signals), "mine_signals(raw, spec_json)\n--\n\n"},
    {"session_activity_probe", FASTCALL(s_session_activity_probe, session_activity_probe),
     "session_activity_probe(path, waiting_tools=None, human_facing_tools=None)\n--\n\n"},
};

// The module keeps its objects for Python (the model classes, the dict keys, the exception class, its
// types, the modules it imports) process-wide, so they all belong to one interpreter: the main one.
// Another interpreter's import raises ImportError. The multiple-interpreters slot says so to the
// CPython versions that know it, for the interpreters that check it; this check covers the others
// (3.11, and an interpreter made with the legacy settings, which skips the slot's check).
bool in_main_interpreter() {
  // Interpreters are compared by identity of their state, so any interpreter other than the main
  // one fails the import with ImportError.
  if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
  PyErr_SetString(PyExc_ImportError,
                  "_lumcore does not support loading in subinterpreters: its objects belong to the main "
                  "interpreter");
  return false;
}

int exec_module(PyObject* module) {
  if (!in_main_interpreter()) return -1;
  if (!prepare_thread()) {  // the importing thread, as every thread that calls in (see guard)
    raise_error(Error::out_of_memory());
    return -1;
  }
  if (!PyModule_Check(module)) {
    type_mismatch(module, "PyModule");
    return -1;
  }
  // The hook is installed before any function exists, so every first-use import those functions
  // make is counted against forks; a later exec in the same process finds the hook already
  // registered.
  if (install_fork_hook() < 0) return -1;
  for (PyMethodDef& def : methods) {
    // The module's __name__ becomes each function's __module__.
    Ref modname = Ref::steal(PyModule_GetNameObject(module));
    if (!modname) return -1;
    Ref fn = Ref::steal(PyCFunction_NewEx(&def, module, modname.get()));
    if (!fn) return -1;
    // The name is read back from the new function, so __all__ and the module attribute use the
    // same str object.
    Ref name = Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
    if (!name) return -1;
    if (!PyUnicode_Check(name.get())) {
      type_mismatch(name.get(), "PyString");
      return -1;
    }
    if (add_to_module(module, name.get(), fn.get()) < 0) return -1;
  }
  // The ParseStream class is added last, after the functions and the interpreter-end watch; any
  // step that fails returns -1 with the exception set, which fails the import.
  if (watch_interpreter_end() < 0) return -1;
  return add_parse_stream_class(module);
}

// Multi-phase init: CPython creates the module, then runs exec_module; the #ifdef rows are left
// out on versions whose headers lack those slots, and Py_mod_gil declares that the module does not
// need the GIL on free-threaded builds.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
#ifdef Py_mod_multiple_interpreters
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// No per-module state (size 0) and no method table: exec_module adds the functions one by one, so
// each also lands in __all__.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_lumcore", "", 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

int add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  // A missing __all__ (AttributeError only) starts as a new empty list; any other lookup error, or
  // an __all__ that is not a list, fails the call.
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  } else if (!PyList_Check(all.get())) {
    type_mismatch(all.get(), "PyList");
    return -1;
  }
  if (PyList_Append(all.get(), name) < 0) {
    // The append's exception is replaced by an internal error that carries its text.
    raise_error(Error::internal("could not append __name__ to __all__: " + take_error_text()));
    return -1;
  }
  return PyObject_SetAttr(module, name, value);
}

}  // namespace lum::py

// The init function's name must match "_lumcore" in definition; it returns the definition rather
// than a module, as multi-phase init expects.
PyMODINIT_FUNC PyInit__lumcore(void) { return PyModuleDef_Init(&lum::py::definition); }
