// The one way this layer makes basic Python objects: str from UTF-8 text (with a fast path for ASCII),
// int, bool, an optional str, and dicts whose keys come in a fixed order.
//
// Every function runs attached to the interpreter and returns a new reference. When the interpreter
// cannot create a basic object (str, int, float, list, dict, tuple), the pending exception is
// reported as unraisable and InternalFailure is thrown; the boundary's guard turns it into the
// module's internal-failure exception.
#pragma once

#include "python/pyref.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace lum::py {

[[noreturn]] void basic_object_failed();

// `o`, or InternalFailure when it is null.
inline PyObject* checked(PyObject* o) {
  if (!o) basic_object_failed();
  return o;
}

// str of a UTF-8 text; InternalFailure when the interpreter cannot create it.
PyObject* new_str(std::string_view s);

inline PyObject* new_bool(bool b) { return Py_NewRef(b ? Py_True : Py_False); }
inline PyObject* new_int(std::int64_t v) { return checked(PyLong_FromLongLong(v)); }
inline PyObject* new_float(double v) { return checked(PyFloat_FromDouble(v)); }
inline PyObject* opt_str(const std::optional<std::string>& s) {
  return s ? new_str(*s) : Py_NewRef(Py_None);
}

// One member of a dict with a fixed key order. The value is a new reference taken over by the
// member; null means its making failed with the exception set.
struct DictMember {
  DictMember(const char* k, PyObject* v) : key(k), value(Ref::steal(v)) {}
  DictMember(const char* k, Ref v) : key(k), value(std::move(v)) {}
  const char* key;
  Ref value;
};

// A dict of the members, keys in the order given:
//   fixed_dict({{"name", new_str(n)}, {"kind", new_str(k)}})
// Returns nullptr with the exception set when a member's value is null (its making failed) or an
// insertion fails; every value is released with the list either way.
PyObject* fixed_dict(std::initializer_list<DictMember> members);

}  // namespace lum::py
