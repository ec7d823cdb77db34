// The ParseStream class: the receiving end of one stream_parse call. Receives wait with the
// interpreter lock released and convert each file's events into model objects with it held.
#include <atomic>
#include <cstddef>
#include <new>

#include "python/boundary.h"
#include "python/convert.h"
#include "python/functions.h"
#include "python/stream_py.h"

namespace lum::py {
namespace {

struct ParseStreamObject {
  PyObject_HEAD
  ResultChannel::Receiver receiver;
  std::atomic<Py_ssize_t> borrows;  // method calls in progress
};

struct Borrow {
  ParseStreamObject* s;
  explicit Borrow(PyObject* self) : s(reinterpret_cast<ParseStreamObject*>(self)) {
    s->borrows.fetch_add(1, std::memory_order_relaxed);
  }
  ~Borrow() { s->borrows.fetch_sub(1, std::memory_order_relaxed); }
};

void stream_dealloc(PyObject* self) {
  auto* s = reinterpret_cast<ParseStreamObject*>(self);
  PyTypeObject* tp = Py_TYPE(self);
  s->receiver.~Receiver();  // releases the buffered results; later sends fail
  s->borrows.~atomic();
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Hands a converted item's memory to the pool for release.
void release_detached(std::optional<StreamItem>& item) {
  Py_BEGIN_ALLOW_THREADS
  release_item(std::move(*item));
  item.reset();
  Py_END_ALLOW_THREADS
}

// The young collection that the conversions of this thread have put off. The collector is paused
// while items are converted (their objects hold no reference cycles; collecting at every few
// objects only traverses them again and again). Left at that, the next young collection would walk
// every object converted since, long out of the cache: instead, once the events converted add up to
// about the collector's young threshold, one young collection runs at once, between two events,
// while their objects are still in the cache. The same objects are walked as often as without the
// pause, only sooner, and a large item is not walked in one piece.
struct PutOffCollection {
  static constexpr std::size_t kEvents = 500;  // about the young threshold of 2000 tracked objects
  std::size_t events = 0;
};
thread_local PutOffCollection t_put_off;

// Runs gc.collect(0). Attached, with no exception set; a failure is reported as unraisable.
void collect_young() {
  static std::atomic<PyObject*> collect{nullptr};
  PyObject* fn = collect.load(std::memory_order_acquire);
  if (!fn) {
    Ref gc = Ref::steal(PyImport_ImportModule("gc"));
    fn = gc ? PyObject_GetAttrString(gc.get(), "collect") : nullptr;
    if (!fn) return PyErr_WriteUnraisable(nullptr);
    PyObject* expected = nullptr;
    if (!collect.compare_exchange_strong(expected, fn, std::memory_order_acq_rel)) {
      Py_DECREF(fn);
      fn = expected;
    }  // the function is kept for the process
  }
  Ref zero = Ref::steal(PyLong_FromLong(0));
  Ref r = Ref::steal(zero ? PyObject_CallOneArg(fn, zero.get()) : nullptr);
  if (!r) PyErr_WriteUnraisable(nullptr);
}

// (path, weight, [events]) of one item, or nullptr with the conversion's exception set.
PyObject* stream_item_to_tuple(const StreamItem& item) {
  struct GcPause {
    int was = PyGC_Disable();
    ~GcPause() {
      if (was) PyGC_Enable();
    }
  } pause;
  ConvertCache cache;
  Ref list = Ref::steal(PyList_New(Py_ssize_t(item.events.size())));
  if (!list) {
    PyErr_WriteUnraisable(nullptr);
    throw InternalFailure("the interpreter could not create a list");
  }
  // Out of the collector's sight until every slot is filled: code run by a collection (callbacks,
  // finalizers) can reach every tracked object, and must never see the empty slots.
  PyObject_GC_UnTrack(list.get());
  for (std::size_t i = 0; i < item.events.size(); ++i) {
    PyObject* o = event_to_model(item.events[i], &cache);
    if (!o) return nullptr;
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), o);
    if (pause.was && ++t_put_off.events >= PutOffCollection::kEvents) {
      t_put_off.events = 0;
      PyGC_Enable();
      collect_young();
      PyGC_Disable();
    }
  }
  PyObject_GC_Track(list.get());
  Ref path = Ref::steal(new_str(item.path));
  Ref weight = Ref::steal(PyFloat_FromDouble(item.weight));
  if (!weight) {
    PyErr_WriteUnraisable(nullptr);
    throw InternalFailure("the interpreter could not create a float");
  }
  PyObject* t = PyTuple_New(3);
  if (!t) {
    PyErr_WriteUnraisable(nullptr);
    throw InternalFailure("the interpreter could not create a tuple");
  }
  PyTuple_SET_ITEM(t, 0, path.release());
  PyTuple_SET_ITEM(t, 1, weight.release());
  PyTuple_SET_ITEM(t, 2, list.release());
  return t;
}

// Waits for the next result that converts; nullptr without an exception at the end of the stream.
PyObject* next_result(ParseStreamObject* s) {
  for (;;) {
    std::optional<StreamItem> item;
    Py_BEGIN_ALLOW_THREADS
    item = s->receiver.recv();
    if (item) item->permit.release();  // the item has left the channel
    Py_END_ALLOW_THREADS
    if (!item) return nullptr;
    PyObject* t = stream_item_to_tuple(*item);
    if (!t) PyErr_Clear();  // a result that cannot be converted is skipped
    release_detached(item);
    if (t) return t;
  }
}

PyObject* recv_body(PyObject* self, PyObject* const*) {
  Borrow b(self);
  PyObject* t = next_result(b.s);
  if (!t) Py_RETURN_NONE;
  return t;
}

PyObject* recv(PyObject* self, PyObject*) noexcept {
  return guard([&] { return recv_body(self, nullptr); });
}

constexpr const char* p_recv_many[] = {"max"};
constexpr Signature s_recv_many{"ParseStream.recv_many()", p_recv_many, 1, 1};

PyObject* recv_many_body(PyObject* self, PyObject* const* argv) {
  Borrow b(self);
  auto max = to_u64(argv[0]);
  if (!max) return fail_arg("max");
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  Ref first = Ref::steal(next_result(b.s));
  if (!first) return list.release();
  if (PyList_Append(list.get(), first.get()) < 0) return nullptr;
  while (std::uint64_t(PyList_GET_SIZE(list.get())) < *max) {
    std::optional<StreamItem> item;
    Py_BEGIN_ALLOW_THREADS
    item = b.s->receiver.try_recv();
    if (item) item->permit.release();
    Py_END_ALLOW_THREADS
    if (!item) break;
    Ref t = Ref::steal(stream_item_to_tuple(*item));
    if (!t) PyErr_Clear();
    release_detached(item);
    if (t && PyList_Append(list.get(), t.get()) < 0) return nullptr;
  }
  return list.release();
}

PyMethodDef stream_methods[] = {
    {"recv", reinterpret_cast<PyCFunction>(&recv), METH_NOARGS, "recv($self)\n--\n\n"},
    {"recv_many",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<s_recv_many, recv_many_body>)),
     METH_FASTCALL | METH_KEYWORDS, "recv_many($self, max)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot stream_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&stream_dealloc)},
    {Py_tp_methods, stream_methods},
    {Py_tp_doc, const_cast<char*>("")},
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

// Created on first use, without a lock of ours held (creating a type can let other threads in);
// when two threads race, the first one stored is kept.
PyTypeObject* parse_stream_type() {
  static std::atomic<PyObject*> type{nullptr};
  if (PyObject* t = type.load(std::memory_order_acquire)) return reinterpret_cast<PyTypeObject*>(t);
  PyObject* made = PyType_FromSpec(&stream_spec);
  if (!made) return nullptr;
  PyObject* expected = nullptr;
  if (!type.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    Py_DECREF(made);
    made = expected;
  }
  return reinterpret_cast<PyTypeObject*>(made);
}

PyObject* new_parse_stream(ResultChannel::Receiver receiver) {
  PyTypeObject* tp = parse_stream_type();
  if (!tp) return nullptr;
  PyObject* o = tp->tp_alloc(tp, 0);
  if (!o) return nullptr;  // `receiver` goes out of scope: released as on a drop
  auto* s = reinterpret_cast<ParseStreamObject*>(o);
  new (&s->receiver) ResultChannel::Receiver(std::move(receiver));
  new (&s->borrows) std::atomic<Py_ssize_t>(0);
  return o;
}

int add_parse_stream_class(PyObject* module) {
  PyTypeObject* tp = parse_stream_type();
  if (!tp) return -1;
  Ref name = Ref::steal(PyUnicode_FromString("ParseStream"));
  if (!name) return -1;
  return add_to_module(module, name.get(), reinterpret_cast<PyObject*>(tp));
}

}  // namespace lum::py
