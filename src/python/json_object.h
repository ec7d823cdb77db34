// Owned JSON values into plain Python values.
//
// Runs attached to the interpreter and returns a new reference, or nullptr with the interpreter's
// exception set (InternalFailure when a basic object cannot be made, as with new_str).
#pragma once

#include "python/pyref.h"

#include "event/json_value.h"

namespace lum::py {

// Plain Python value of a JSON value: None, bool, int, float, str, list, dict (document order; a
// repeated key keeps its first position and its last value). Iterative: nesting depth costs heap,
// not stack.
PyObject* json_to_object(JsonRef v);
inline PyObject* json_to_object(const JsonValue& v) { return json_to_object(v.root()); }

}  // namespace lum::py
