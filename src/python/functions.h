// Bodies of the module's functions, called by the boundary with the matched arguments (argv[i] is the
// argument of parameter i in the order of the function's text signature; nullptr when an optional
// parameter is absent or None). Each converts its arguments first, then does its work.
#pragma once

#include "python/pyref.h"

namespace lum::py {

PyObject* stream_parse(PyObject* module, PyObject* const* argv);
PyObject* parse_print_result(PyObject* module, PyObject* const* argv);
PyObject* lexicon_available(PyObject* module, PyObject* const* argv);
PyObject* lexicon_polarity(PyObject* module, PyObject* const* argv);
PyObject* lexicon_has_hit(PyObject* module, PyObject* const* argv);
PyObject* lexicon_overrides(PyObject* module, PyObject* const* argv);
PyObject* score_short_circuit(PyObject* module, PyObject* const* argv);
PyObject* score_post_process(PyObject* module, PyObject* const* argv);
PyObject* command_prefixes(PyObject* module, PyObject* const* argv);
PyObject* mine_signals(PyObject* module, PyObject* const* argv);
PyObject* session_activity_probe(PyObject* module, PyObject* const* argv);

// Adds the ParseStream class to the module (created once per process); 0 or -1 with an exception.
int add_parse_stream_class(PyObject* module);
// Appends `name` to the module's __all__ and sets the attribute; 0 or -1 with an exception.
int add_to_module(PyObject* module, PyObject* name, PyObject* value);

}  // namespace lum::py
