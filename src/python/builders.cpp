/*
 * Out-of-line builder parts: the failure path behind checked, and dicts with a fixed key order.
 */
#include "python/builders.h"

#include "python/boundary.h"

namespace lum::py {

[[noreturn]] void basic_object_failed() {
  PyErr_WriteUnraisable(nullptr);
  throw InternalFailure("the interpreter could not create a basic object");
}

PyObject* fixed_dict(std::initializer_list<DictMember> members) {
  // A null value returns before the dict exists, which leaves that member's pending exception as
  // it was set.
  for (const DictMember& m : members)
    if (!m.value) return nullptr;
  Ref d = Ref::steal(checked(PyDict_New()));
  for (const DictMember& m : members)
    if (PyDict_SetItemString(d.get(), m.key, m.value.get()) < 0) return nullptr;
  return d.release();
}

}  // namespace lum::py
