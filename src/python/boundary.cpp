/*
 * Implements the Python boundary: it matches vectorcall arguments to a parameter table, converts
 * single arguments and sequences (leaving errors that argument_error can prefix), and turns core
 * errors into Python exceptions through raise_error. The internal-failure class is built on first
 * use and published through an atomic, and raise_internal_failure falls back to MemoryError. Two
 * process-wide counters live here: g_interpreter_ending, which watch_interpreter_end clears and
 * then arms through an atexit function, and a fork generation, which a pthread_atfork child
 * handler registered at static initialization bumps. Raised takes the pending exception out of the
 * thread state on either interpreter API.
 */
#include "python/boundary.h"

#include <pthread.h>

#include <cerrno>
#include <atomic>
#include <new>

namespace lum::py {

namespace {

// Example: {a} gives 'a'; {a, b} gives 'a' and 'b'; {a, b, c} gives 'a', 'b', and 'c'. An empty
// list gives an empty string.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += names.size() > 2 ? ", " : " ";
    if (i > 0 && i + 1 == names.size()) s += "and ";
    s += '\'';
    s += names[i];
    s += '\'';
  }
  return s;
}

// Current exception, taken out of the thread state.
struct Raised {
#if PY_VERSION_HEX >= 0x030C0000
  Ref exc;
  // Takes the pending exception and clears it; the Ref owns it from here.
  Raised() : exc(Ref::steal(PyErr_GetRaisedException())) {}
  PyObject* value() const { return exc.get(); }
#else
  Ref type, val, tb;
  Raised() {
    PyObject *t, *v, *b;
    PyErr_Fetch(&t, &v, &b);
    PyErr_NormalizeException(&t, &v, &b);
    if (v && b) PyException_SetTraceback(v, b);
    type = Ref::steal(t);
    val = Ref::steal(v);
    tb = Ref::steal(b);
  }
  PyObject* value() const { return val.get(); }
#endif
};

}  // namespace

bool match_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out) {
  // Clears every slot first, so that slots no argument reaches are nullptr even on the early
  // returns.
  for (int i = 0; i < sig.count; ++i) out[i] = nullptr;
  // Example: required 1, count 3, nargs 4 gives "takes from 1 to 3 positional arguments but 4 were
  // given".
  if (nargs > sig.count) {
    const char* verb = nargs == 1 ? "was" : "were";
    if (sig.required == sig.count)
      PyErr_Format(PyExc_TypeError, "%s takes %d positional arguments but %zd %s given", sig.display,
                   sig.count, nargs, verb);
    else
      PyErr_Format(PyExc_TypeError, "%s takes from %d to %d positional arguments but %zd %s given",
                   sig.display, sig.required, sig.count, nargs, verb);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  // Sized by kMaxParams, so sig.count must not exceed it. The same holds for `out`, which entry
  // sizes the same way.
  bool given[kMaxParams] = {};
  for (Py_ssize_t i = 0; i < nargs; ++i) given[i] = true;
  // In vectorcall form the keyword values follow the positional ones in args, which is why slot k
  // reads args[nargs + k].
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, k);
    int slot = -1;
    for (int i = 0; i < sig.count; ++i) {
      if (PyUnicode_CompareWithASCIIString(name, sig.params[i]) == 0) {
        slot = i;
        break;
      }
    }
    if (slot < 0) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.display, name);
      return false;
    }
    // Catches a keyword that names a slot already filled positionally or by an earlier keyword.
    if (given[slot]) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.display,
                   sig.params[slot]);
      return false;
    }
    given[slot] = true;
    out[slot] = args[nargs + k];
  }
  // Collects every missing required parameter in table order, so one error names them all. A
  // required parameter given as None is not missing and stays Py_None.
  std::vector<const char*> missing;
  for (int i = 0; i < sig.required; ++i)
    if (!given[i]) missing.push_back(sig.params[i]);
  if (!missing.empty()) {
    std::string names = quoted_list(missing);
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", sig.display,
                 missing.size(), missing.size() == 1 ? "argument" : "arguments", names.c_str());
    return false;
  }
  // An optional parameter given as None counts as absent.
  for (int i = sig.required; i < sig.count; ++i)
    if (out[i] == Py_None) out[i] = nullptr;
  return true;
}

PyObject* internal_failure_type() {
  // Built attached without any lock of ours: creating a class can run Python code (a collection
  // with finalizers) and let other threads in, which must not then wait here holding the
  // interpreter. Two threads may both build one; the first published is kept.
  static constinit std::atomic<PyObject*> type{nullptr};
  // When a class is already published, it is returned without building another.
  if (PyObject* t = published(type)) return t;
  return publish_first(type, Ref::steal(PyErr_NewExceptionWithDoc(
                                 "_lumcore.InternalFailure",
                                 "An internal failure of the native core (a broken invariant, a poisoned "
                                 "lock). Derived from BaseException so that handlers of Exception let it pass.",
                                 PyExc_BaseException, nullptr)));
}

namespace {

// Raises the internal-failure exception with the whole text. When the interpreter cannot make the
// exception's class or its text (it has no memory left), the error of that failure (MemoryError) is
// raised instead: the process goes on.
void raise_internal_failure(std::string_view message) noexcept {
  PyObject* type = internal_failure_type();
  // A text that cannot become a str leaves the error of its decoding set instead.
  Ref text = Ref::steal(type ? PyUnicode_FromStringAndSize(message.data(), Py_ssize_t(message.size())) : nullptr);
  if (text) PyErr_SetObject(type, text.get());
  // Makes sure the function always leaves an exception set, with MemoryError when no step set one.
  if (!PyErr_Occurred()) PyErr_NoMemory();
}

}  // namespace

// Set only by interpreter_ends (from atexit) and cleared by watch_interpreter_end. Relaxed
// ordering is used because it is a lone flag.
std::atomic<bool> g_interpreter_ending{false};

namespace {

PyObject* interpreter_ends(PyObject*, PyObject*) {
  g_interpreter_ending.store(true, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

// Must outlive the function object that PyCFunction_New makes from it, hence static storage.
PyMethodDef interpreter_ends_def = {"_lumcore_interpreter_ends", &interpreter_ends, METH_NOARGS, nullptr};

// constinit makes it zero before any dynamic initialization, including the registration on the
// next lines.
constinit std::atomic<unsigned> g_fork_generation{0};
void count_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }
// Runs at static initialization with a child handler only, so the counter moves in the child and
// never in the parent.
[[maybe_unused]] const bool g_fork_counted = pthread_atfork(nullptr, nullptr, &count_fork_in_child) == 0;

}  // namespace

unsigned fork_generation() noexcept { return g_fork_generation.load(std::memory_order_relaxed); }

int watch_interpreter_end() {
  // Cleared before registering, so a flag left set by an earlier interpreter does not carry over.
  g_interpreter_ending.store(false, std::memory_order_relaxed);
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  Ref fn = Ref::steal(PyCFunction_New(&interpreter_ends_def, nullptr));
  if (!fn) return -1;
  Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  return done ? 0 : -1;
}

// Any exception other than TypeError stays set untouched. Once Raised has taken the TypeError, a
// failing later step leaves that step's own error instead.
bool argument_error(const char* param) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  Raised cause;
  Ref text = Ref::steal(PyObject_Str(cause.value()));
  if (!text) return false;
  // Example: param "text" and text "'int' object is not an instance of 'str'" give "argument
  // 'text': 'int' object is not an instance of 'str'".
  Ref msg = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", param, text.get()));
  if (!msg) return false;
  Ref exc = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, msg.get()));
  if (!exc) return false;
  // The new error takes over the conversion error's own cause (None when it has none).
  PyException_SetCause(exc.get(), PyException_GetCause(cause.value()));
  PyErr_SetObject(PyExc_TypeError, exc.get());
  return false;
}

void type_mismatch(PyObject* o, const char* expected) {
  if (o == Py_None)
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
  else
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", Py_TYPE(o)->tp_name,
                 expected);
}

std::optional<std::string_view> to_str(PyObject* o) {
  if (!PyUnicode_Check(o)) {
    type_mismatch(o, "str");
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  // Fails for a str the codec cannot encode (a lone surrogate) with a UnicodeEncodeError, which
  // argument_error leaves unprefixed.
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) return std::nullopt;
  return std::string_view(s, static_cast<std::size_t>(n));
}

std::optional<std::string_view> to_bytes(PyObject* o) {
  if (!PyBytes_Check(o)) {
    type_mismatch(o, "bytes");
    return std::nullopt;
  }
  return std::string_view(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
}

std::optional<bool> to_bool(PyObject* o) {
  // Only the two bool singletons pass; 1 or 0 is refused.
  if (!PyBool_Check(o)) {
    type_mismatch(o, "bool");
    return std::nullopt;
  }
  return o == Py_True;
}

namespace {
Ref as_index(PyObject* o) {
  // An int or int subclass is used as is; anything else needs __index__, so a float is refused
  // here.
  if (PyLong_Check(o)) return Ref::borrow(o);
  if (Py_TYPE(o)->tp_as_number == nullptr || Py_TYPE(o)->tp_as_number->nb_index == nullptr) {
    type_mismatch(o, "int");
    return Ref();
  }
  return Ref::steal(PyNumber_Index(o));
}
}  // namespace

std::optional<std::int32_t> to_i32(PyObject* o) {
  Ref i = as_index(o);
  if (!i) return std::nullopt;
  long long v = PyLong_AsLongLong(i.get());
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  // Example: 2**31 is 2147483648, above INT32_MAX, so it gets this OverflowError. Values beyond
  // long long already failed in PyLong_AsLongLong.
  if (v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return std::nullopt;
  }
  return static_cast<std::int32_t>(v);
}

std::optional<std::int64_t> to_i64(PyObject* o) {
  Ref i = as_index(o);
  if (!i) return std::nullopt;
  long long v = PyLong_AsLongLong(i.get());
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

std::optional<std::uint64_t> to_u64(PyObject* o) {
  Ref i = as_index(o);
  if (!i) return std::nullopt;
  unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
  // A negative value fails here with PyLong_AsUnsignedLongLong's OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

Py_ssize_t sequence_length(PyObject* o) {
  // Checked before PySequence_Check because a str passes that check.
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "a 'str' is not taken as a sequence of 'str'");
    return -1;
  }
  if (!PySequence_Check(o)) {
    type_mismatch(o, "Sequence");
    return -1;
  }
  return PySequence_Size(o);
}

std::optional<std::vector<std::string>> to_str_list(PyObject* o) {
  // Copies each string, since the view lives only as long as the element that to_list_of releases
  // after the call.
  return to_list_of(o, [](PyObject* e) -> std::optional<std::string> {
    auto s = to_str(e);
    if (!s) return std::nullopt;
    return std::string(*s);
  });
}

PyObject* raise_error(const Error& e, PyObject* filename) noexcept {
  if (PyErr_Occurred()) return nullptr;  // a signal handler's exception, raised during the call
  // Every text is built from its bytes and length, so that a NUL inside it is kept.
  switch (e.kind) {
    case Error::Kind::MissingField: {
      Ref key = Ref::steal(PyUnicode_FromStringAndSize(e.text.data(), Py_ssize_t(e.text.size())));
      // When making the text or its quoted form fails, that failure's error stays set in place of
      // the KeyError.
      Ref quoted = key ? Ref::steal(PyUnicode_FromFormat("'%U'", key.get())) : Ref();
      if (quoted) PyErr_SetObject(PyExc_KeyError, quoted.get());
      return nullptr;
    }
    case Error::Kind::Invalid: {
      Ref msg = Ref::steal(PyUnicode_FromStringAndSize(e.text.data(), Py_ssize_t(e.text.size())));
      if (msg) PyErr_SetObject(PyExc_ValueError, msg.get());
      return nullptr;
    }
    case Error::Kind::OutOfMemory:
      return PyErr_NoMemory();
    case Error::Kind::Os:
      // PyErr_SetFromErrno reads errno to choose the OSError subclass and its message.
      errno = e.errnum;
      return filename ? PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename)
                      : PyErr_SetFromErrno(PyExc_OSError);
    case Error::Kind::Stopped:  // with no exception set: the stop check broke its contract
      raise_internal_failure("a call stopped without a pending exception");
      return nullptr;
    case Error::Kind::Internal:
      break;
  }
  raise_internal_failure(e.text);
  return nullptr;
}

PyObject* raise_caught(const char* what) noexcept { return raise_error(error_of_exception(what)); }

// Example: ValueError("bad") gives "ValueError: bad"; an empty message gives just "ValueError".
std::string take_error_text() {
  Raised err;
  if (!err.value()) return "unknown error";
  Ref text = Ref::steal(PyObject_Str(err.value()));
  const char* t = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (!t) {
    // Clears the error of the failed str conversion; the original exception was already taken by
    // Raised.
    PyErr_Clear();
    return "unknown error";
  }
  std::string out = Py_TYPE(err.value())->tp_name;
  if (*t) out = out + ": " + t;
  return out;
}

PyObject* not_implemented(const char* name) {
  PyErr_Format(PyExc_NotImplementedError, "%s is not available in this build", name);
  return nullptr;
}

}  // namespace lum::py
