// The ParseStream class: the receiving end of one stream_parse call. Receives wait with the
// interpreter lock released and convert each file's events into model objects with it held.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "python/boundary.h"
#include "python/convert.h"
#include "python/functions.h"
#include "python/imports.h"
#include "python/stream_py.h"

namespace lum::py {
namespace {

struct ParseStreamObject {
  PyObject_HEAD
  ResultChannel::Receiver receiver;
  std::atomic<Py_ssize_t> borrows;  // method calls in progress
  // What receives that an exception such as KeyboardInterrupt cut short had taken: results already
  // converted (a list, or nullptr), then the items whose conversion was cut short (one per receive
  // cut short; several when receives on several threads were). The next receives hand them out
  // first, in this order. Touched attached and under held_lock (see HeldLock).
  PyObject* held_results;
  std::list<StreamItem> held_items;  // a list: made without allocating, unlike a deque
  std::mutex held_lock;
  // The process that created the stream (its fork_generation): its producer and tasks run
  // only there. A child forked from it has a copy of the channel that no thread of its own will ever
  // fill, and locks that a thread of the parent may have held at the fork.
  unsigned owner;
};

bool owned_here(const ParseStreamObject* s) { return s->owner == fork_generation(); }

// Whether this process created the stream. When not, the receive ends and delivers nothing: a signal
// handler that forked and then raised an exception that is not an Exception (SystemExit,
// KeyboardInterrupt) keeps it; otherwise the RuntimeError is set. Asked on entry, and again each time
// the receive is back from Python code (a signal handler, a model's __init__, a collection), any of
// which may have forked: the thread then goes on in the child.
bool check_owner(const ParseStreamObject* s) {
  if (owned_here(s)) return true;
  if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_SetString(PyExc_RuntimeError,
                  "ParseStream: the stream belongs to the process that created it; "
                  "a forked child cannot receive from it");
  return false;
}

// held_lock, for a receive that touches what is held. Receives on several threads may touch it at
// once: on a free-threaded interpreter, and with the interpreter lock too, since a receive lets the
// lock go while it waits and converts with Python code that may switch threads. Held over plain
// moves and list operations that run no Python code, never over a wait; a thread that finds it taken
// waits for it with the interpreter lock released.
class HeldLock {
 public:
  explicit HeldLock(ParseStreamObject* s) : lock_(s->held_lock, std::try_to_lock) {
    if (!lock_.owns_lock()) without_interpreter([&] { lock_.lock(); });
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Receives wait in slices, so that a signal (Ctrl-C) is handled while nothing arrives.
constexpr std::chrono::milliseconds kWaitSlice{100};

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
  if (owned_here(s)) {
    s->receiver.~Receiver();  // releases the buffered results; later sends fail
    s->held_items.~list();
    s->held_lock.~mutex();
  }
  // In a forked child the channel's and the permits' copies and the held items with their lock stay
  // untouched (a lock in them may be held for ever) and their memory is left behind.
  Py_XDECREF(s->held_results);
  s->borrows.~atomic();
  tp->tp_free(self);
  Py_DECREF(tp);
}

// The young collection that the conversions of this thread have put off. The collector is paused
// while items are converted (their objects hold no reference cycles; collecting at every few
// objects only traverses them again and again). Left at that, the next young collection would walk
// every object converted since, long out of the cache: instead, once the events converted add up to
// about the collector's young threshold, one young collection runs at once, between two events,
// while their objects are still in the cache. The same objects are walked as often as without the
// pause, only sooner, and a large item is not walked in one piece. The threshold is the one the
// program set (gc.set_threshold); 0 turns these collections off, as it does the automatic ones.
class PutOffCollection {
 public:
  enum class Step { NotDue, Due, Interrupted };
  // Counts one converted event: whether the collection is due now, or Interrupted with the exception
  // of a signal handler set (see keep_interrupt). Attached, no exception set.
  Step count_event() {
    if (++events_ < limit_) return Step::NotDue;
    events_ = 0;
    long threshold = young_threshold();
    if (threshold < 0 && PyErr_Occurred()) return Step::Interrupted;
    limit_ = threshold > 0 ? std::size_t(threshold) / kTrackedPerEvent + 1 : kRecheckEvents;
    bool due = threshold > 0 && !first_;
    first_ = false;
    return due ? Step::Due : Step::NotDue;
  }
  // Runs gc.collect(0); false when it was interrupted (the exception stays set).
  static bool collect_young();

 private:
  static constexpr std::size_t kTrackedPerEvent = 4;  // event, metadata, block tuple, a block or two
  static constexpr std::size_t kRecheckEvents = 4096;
  std::size_t events_ = 0;
  std::size_t limit_ = 0;  // read from the threshold at the first event
  bool first_ = true;

  static PyObject* gc_function(std::atomic<PyObject*>& cell, const char* name);
  // gc.get_threshold()[0]; -1 when it cannot be read, with the exception still set when it was
  // interrupted.
  static long young_threshold();
  // After a failed call into the collector's module: an ordinary exception (from a collection
  // callback or a finalizer) is reported as unraisable and the conversion goes on (false); any other
  // (KeyboardInterrupt or SystemExit from a signal handler that ran meanwhile, even inside the first
  // import of the module) stays set for the receive to raise (true).
  static bool keep_interrupt();
};
thread_local PutOffCollection t_put_off;

// The function kept in `cell` (looked up once, kept for the process), or nullptr with the exception
// set.
PyObject* PutOffCollection::gc_function(std::atomic<PyObject*>& cell, const char* name) {
  if (PyObject* fn = published(cell)) return fn;
  Ref gc = Ref::steal(import_first_use(FirstUseModule::Gc));
  return gc ? publish_first(cell, Ref::steal(PyObject_GetAttrString(gc.get(), name))) : nullptr;
}

long PutOffCollection::young_threshold() {
  static constinit std::atomic<PyObject*> get_threshold{nullptr};
  PyObject* fn = gc_function(get_threshold, "get_threshold");
  Ref t = Ref::steal(fn ? PyObject_CallNoArgs(fn) : nullptr);
  long v = t && PyTuple_Check(t.get()) && PyTuple_GET_SIZE(t.get()) > 0
               ? PyLong_AsLong(PyTuple_GET_ITEM(t.get(), 0))
               : -1;
  if (PyErr_Occurred()) {
    keep_interrupt();
    return -1;
  }
  return v;
}

bool PutOffCollection::keep_interrupt() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return true;
  PyErr_WriteUnraisable(nullptr);
  return false;
}

bool PutOffCollection::collect_young() {
  static constinit std::atomic<PyObject*> collect{nullptr};
  PyObject* fn = gc_function(collect, "collect");
  Ref zero = Ref::steal(fn ? PyLong_FromLong(0) : nullptr);
  Ref r = Ref::steal(zero ? PyObject_CallOneArg(fn, zero.get()) : nullptr);
  return r || !keep_interrupt();
}

// (path, weight, [events]) of one item of stream `s`, or nullptr with the conversion's exception set
// (check_owner's when a conversion forked).
PyObject* stream_item_to_tuple(const ParseStreamObject* s, const StreamItem& item) {
  struct GcPause {
    int was = PyGC_Disable();
    ~GcPause() {
      if (was && may_release()) PyGC_Enable();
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
    if (!check_owner(s)) {
      Py_XDECREF(o);
      return nullptr;
    }
    if (!o) return nullptr;
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), o);
    if (!pause.was) continue;
    PutOffCollection::Step step = t_put_off.count_event();
    if (!check_owner(s) || step == PutOffCollection::Step::Interrupted) return nullptr;
    if (step == PutOffCollection::Step::Due) {
      PyGC_Enable();  // as the program left it, for the collection and whatever it runs
      bool collected = PutOffCollection::collect_young();
      PyGC_Disable();
      if (!check_owner(s) || !collected) return nullptr;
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

// The next result held back by an interrupted receive (a new reference), or nullptr.
PyObject* take_held_result(ParseStreamObject* s) {
  HeldLock held(s);
  if (!s->held_results) return nullptr;
  PyObject* t = nullptr;
  if (PyList_GET_SIZE(s->held_results) > 0) {
    t = Py_NewRef(PyList_GET_ITEM(s->held_results, 0));
    PyList_SetSlice(s->held_results, 0, 1, nullptr);  // shrinks a list: cannot fail
  }
  if (PyList_GET_SIZE(s->held_results) == 0) Py_CLEAR(s->held_results);
  return t;
}

// Sets the pending exception aside for the length of a scope and raises it again at its end.
struct PendingAside {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exc = PyErr_GetRaisedException();
  ~PendingAside() { PyErr_SetRaisedException(exc); }
#else
  PyObject *type, *value, *tb;
  PendingAside() { PyErr_Fetch(&type, &value, &tb); }
  ~PendingAside() { PyErr_Restore(type, value, tb); }
#endif
};

// Keeps the item for the next receives, after those held already; under held_lock. An item for which
// there is no room is released as a result that finds no memory is.
void hold_item(ParseStreamObject* s, std::optional<StreamItem>& item) {
  try {
    s->held_items.push_back(std::move(*item));
  } catch (const std::bad_alloc&) {
  }
  item.reset();
}

// An exception that is not an Exception (KeyboardInterrupt, SystemExit) is no conversion failure:
// it ends the receive. The item stays with the stream for the next receive, after `converted`.
// In a forked child (check_owner's exception) the receive ends too, and the item, a copy of the
// parent's, is released here with nothing held back: the stream has no next receive in the child.
bool interrupted(ParseStreamObject* s, std::optional<StreamItem>& item, PyObject* converted) {
  if (!owned_here(s)) {
    item.reset();
    return true;
  }
  if (PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PendingAside aside;
  bool join_failed = false;
  {
    HeldLock held(s);
    hold_item(s, item);
    if (converted && PyList_GET_SIZE(converted) > 0) {
      // Results another receive held back meanwhile follow these. The join needs memory: when the
      // interpreter has none, the stream keeps what it held and the failure is an internal one,
      // reported once held_lock is let go (the report runs Python code).
      if (!s->held_results) {
        s->held_results = Py_NewRef(converted);
      } else if (PyList_SetSlice(converted, PyList_GET_SIZE(converted), PyList_GET_SIZE(converted),
                                 s->held_results) < 0) {
        join_failed = true;
      } else {
        Py_SETREF(s->held_results, Py_NewRef(converted));
      }
    }
  }
  if (join_failed) basic_object_failed();
  return true;
}

// The next item: the held one, else one from the channel (waiting when `wait`). Nullopt at the end,
// when nothing waits (without `wait`), or with a signal handler's exception set.
std::optional<StreamItem> next_item(ParseStreamObject* s, bool wait) {
  std::optional<StreamItem> item;
  {
    HeldLock held(s);
    if (!s->held_items.empty()) {
      item.emplace(std::move(s->held_items.front()));
      s->held_items.pop_front();
      return item;
    }
  }
  for (;;) {
    ResultChannel::TryStatus status = ResultChannel::TryStatus::Ended;
    without_interpreter([&] {
      item = wait ? s->receiver.recv_for(kWaitSlice, &status) : s->receiver.try_recv(&status);
      if (item) item->permit.release();  // the item has left the channel
    });
    if (item || status != ResultChannel::TryStatus::Empty || !wait) return item;
    if (PyErr_CheckSignals() < 0 || !check_owner(s)) return std::nullopt;
  }
}

// Waits for the next result that converts; nullptr at the end of the stream (no exception set) or
// when the receive was interrupted (exception set).
PyObject* next_result(ParseStreamObject* s) {
  if (PyObject* t = take_held_result(s)) return t;
  for (;;) {
    std::optional<StreamItem> item = next_item(s, true);
    if (!item) return nullptr;
    PyObject* t = stream_item_to_tuple(s, *item);
    if (!t) {
      if (interrupted(s, item, nullptr)) return nullptr;
      PyErr_Clear();  // a result that cannot be converted is skipped
    }
    release_detached(item);
    if (t) return t;
  }
}

PyObject* recv_body(PyObject* self, PyObject* const*) {
  Borrow b(self);
  if (!check_owner(b.s)) return nullptr;
  PyObject* t = next_result(b.s);
  if (!t) {
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
  }
  return t;
}

PyObject* recv(PyObject* self, PyObject*) {
  return guard([&] { return recv_body(self, nullptr); });
}

constexpr const char* p_recv_many[] = {"max"};
constexpr Signature s_recv_many{"ParseStream.recv_many()", p_recv_many, 1, 1};

PyObject* recv_many_body(PyObject* self, PyObject* const* argv) {
  Borrow b(self);
  auto max = to_u64(argv[0]);
  if (!max) return fail_arg("max");
  if (!check_owner(b.s)) return nullptr;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  Ref first = Ref::steal(next_result(b.s));
  if (!first) return PyErr_Occurred() ? nullptr : list.release();
  if (PyList_Append(list.get(), first.get()) < 0) return nullptr;
  while (std::uint64_t(PyList_GET_SIZE(list.get())) < *max) {
    if (Ref held = Ref::steal(take_held_result(b.s))) {
      if (PyList_Append(list.get(), held.get()) < 0) return nullptr;
      continue;
    }
    std::optional<StreamItem> item = next_item(b.s, false);
    if (!item) break;
    Ref t = Ref::steal(stream_item_to_tuple(b.s, *item));
    if (!t) {
      if (interrupted(b.s, item, list.get())) return nullptr;
      PyErr_Clear();
    }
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
// when two threads race, the first one published is kept.
PyTypeObject* parse_stream_type() {
  static constinit std::atomic<PyObject*> type{nullptr};
  if (PyObject* t = published(type)) return reinterpret_cast<PyTypeObject*>(t);
  return reinterpret_cast<PyTypeObject*>(publish_first(type, Ref::steal(PyType_FromSpec(&stream_spec))));
}

void release_detached(std::optional<StreamItem>& item) {
  without_interpreter([&] {
    release_item(std::move(*item));
    item.reset();
  });
}

PyObject* new_parse_stream(ResultChannel::Receiver receiver) {
  PyTypeObject* tp = parse_stream_type();
  if (!tp) return nullptr;
  PyObject* o = tp->tp_alloc(tp, 0);
  if (!o) return nullptr;  // `receiver` goes out of scope: released as on a drop
  auto* s = reinterpret_cast<ParseStreamObject*>(o);
  new (&s->receiver) ResultChannel::Receiver(std::move(receiver));
  new (&s->borrows) std::atomic<Py_ssize_t>(0);
  s->held_results = nullptr;
  new (&s->held_items) std::list<StreamItem>();
  new (&s->held_lock) std::mutex();
  s->owner = fork_generation();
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
