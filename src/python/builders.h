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
#include <cstring>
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

// Whether every byte is below 0x80.
inline bool is_ascii(const char* p, std::size_t n) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::uint64_t acc = 0;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, p + i, 32);
    acc |= w[0] | w[1] | w[2] | w[3];
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  for (; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
  return (acc & kHigh) == 0;
}

// str of a UTF-8 text; InternalFailure when the interpreter cannot create it. Inline: it is called
// for every text of every converted record.
inline PyObject* new_str(std::string_view s) {
  // Texts are valid UTF-8 and mostly ASCII: a compact ASCII str is filled with one copy. Empty and
  // one-character texts go through the decoder, which hands out the interpreter's shared objects.
  if (s.size() > 1 && is_ascii(s.data(), s.size())) {
    PyObject* o = checked(PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127));
    std::memcpy(PyUnicode_DATA(o), s.data(), s.size());
    return o;
  }
  return checked(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
}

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
