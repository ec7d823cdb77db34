// The ParseStream class: the receiving end of one stream_parse call.
#include "python/boundary.h"
#include "python/functions.h"

#include <mutex>

namespace lum::py {
namespace {

struct ParseStreamObject {
  PyObject_HEAD
};

void stream_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* recv(PyObject*, PyObject*) noexcept { return not_implemented("ParseStream.recv"); }

constexpr const char* p_recv_many[] = {"max"};
constexpr Signature s_recv_many{"ParseStream.recv_many()", p_recv_many, 1, 1};
PyObject* recv_many_body(PyObject*, PyObject* const* argv) {
  auto max = to_u64(argv[0]);
  if (!max) return fail_arg("max");
  return not_implemented("ParseStream.recv_many");
}

PyMethodDef stream_methods[] = {
    {"recv", reinterpret_cast<PyCFunction>(&recv), METH_NOARGS, "recv($self, /)\n--\n\n"},
    {"recv_many",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<s_recv_many, recv_many_body>)),
     METH_FASTCALL | METH_KEYWORDS, "recv_many($self, max)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot stream_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&stream_dealloc)},
    {Py_tp_methods, stream_methods},
    {0, nullptr},
};

// The class reports the module "builtins". Not subclassable, not instantiable from Python, no
// __dict__, no weak references.
PyType_Spec stream_spec = {
    "builtins.ParseStream",
    sizeof(ParseStreamObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    stream_slots,
};

}  // namespace

PyTypeObject* parse_stream_type() {
  static PyObject* type = nullptr;
  static std::once_flag once;
  std::call_once(once, [] { type = PyType_FromSpec(&stream_spec); });
  return reinterpret_cast<PyTypeObject*>(type);
}

int add_parse_stream_class(PyObject* module) {
  PyTypeObject* tp = parse_stream_type();
  if (!tp) return -1;
  Ref name = Ref::steal(PyUnicode_FromString("ParseStream"));
  if (!name) return -1;
  return add_to_module(module, name.get(), reinterpret_cast<PyObject*>(tp));
}

}  // namespace lum::py
