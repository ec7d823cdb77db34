#include "python/builders.h"

#include <cstring>

#include "python/boundary.h"

namespace lum::py {

namespace {

bool is_ascii(const char* p, std::size_t n) {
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

}  // namespace

[[noreturn]] void basic_object_failed() {
  PyErr_WriteUnraisable(nullptr);
  throw InternalFailure("the interpreter could not create a basic object");
}

PyObject* new_str(std::string_view s) {
  // Texts are valid UTF-8 and mostly ASCII: a compact ASCII str is filled with one copy. Empty and
  // one-character texts go through the decoder, which hands out the interpreter's shared objects.
  if (s.size() > 1 && is_ascii(s.data(), s.size())) {
    PyObject* o = checked(PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127));
    std::memcpy(PyUnicode_DATA(o), s.data(), s.size());
    return o;
  }
  return checked(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
}

PyObject* fixed_dict(std::initializer_list<DictMember> members) {
  for (const DictMember& m : members)
    if (!m.value) return nullptr;
  Ref d = Ref::steal(checked(PyDict_New()));
  for (const DictMember& m : members)
    if (PyDict_SetItemString(d.get(), m.key, m.value.get()) < 0) return nullptr;
  return d.release();
}

}  // namespace lum::py
