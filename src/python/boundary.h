// The boundary every Python-callable function and method of the module goes through: argument
// matching against a static parameter table, per-parameter conversion with the "argument '{}': "
// prefix, the internal-failure exception, and raise_error, the one place where an error of the core
// becomes a Python exception.
#pragma once

#include "python/pyref.h"

#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "base/thread_state.h"

namespace lum::py {

// A failed invariant inside a body; reaches Python as the internal-failure exception.
struct InternalFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Signature {
  const char* display;        // "stream_parse()" or "ParseStream.recv_many()"
  const char* const* params;  // parameter names in order
  int count;                  // number of parameters
  int required;               // the leading `required` parameters are required
};

inline constexpr int kMaxParams = 4;

// Matches positional and keyword arguments (vectorcall form) to the parameter table. On success
// out[i] holds the borrowed argument of parameter i, or nullptr when an optional parameter was not
// given or was given as None. On failure returns false with the TypeError set.
bool match_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out);

// The class of the internal-failure exception (derived directly from BaseException); created once.
PyObject* internal_failure_type();
// The one way an error of the core reaches Python: sets its exception and returns nullptr.
//   MissingField: KeyError("'{key}'").
//   Invalid: ValueError with the whole text, NUL bytes included.
//   Os: the OSError subclass of its errno (FileNotFoundError, PermissionError, ...), with `filename`
//       (when given) as the exception's filename.
//   OutOfMemory: MemoryError.
//   Internal: the internal-failure exception with the whole text; MemoryError when the interpreter
//       has no memory for that exception's class or text.
//   Stopped: the exception the caller's stop check left set (KeyboardInterrupt, ...) stays as it is.
// Whatever the error, a Python exception already set wins and stays: the core never sets one, so it
// came from a signal handler that a stop check (SignalStop) ran during the call, and the call ended
// at that point.
PyObject* raise_error(const Error& e, PyObject* filename = nullptr) noexcept;

// Clears the interpreter-ending flag of pyref.h (a module loaded again after the interpreter was
// ended and made again) and registers the exit function that sets it: an `atexit` function, as those
// run before the interpreter ends daemon threads. Called once per module load; -1 with the exception
// set on failure.
int watch_interpreter_end();

// The forks between the library's load and this process: a child counts one more than its parent had
// when it forked, so no process shares the value of one of its ancestors. What a process keeps for
// itself (a stream, the main thread's identity) records it to tell cheaply whether it is still in that
// process (getpid is a system call, and a process id can come back in a descendant).
unsigned fork_generation() noexcept;

// raise_error of the error of a caught exception with this text (error_of_exception, base/error.h);
// for guard.
PyObject* raise_caught(const char* what) noexcept;

// Runs a body, turning any C++ exception into the internal-failure exception, through raise_error: a
// Python exception that the body left set (a signal handler's KeyboardInterrupt, raised by a stop
// check before the failure) wins and stays. The calling thread is prepared first (see base/thread_state.h): a
// thread for which there is not even that room gets MemoryError without running the body.
// One unwinding passes through: a thread that takes the interpreter lock back while the interpreter
// ends (a daemon thread waiting in a receive, or converting one: a model's __init__ may hand the
// lock to another thread and take it back) is ended by the runtime with a forced unwind of its
// stack, which must reach the thread's start. So neither the guard nor the entries over it are
// noexcept; nothing else leaves them. The thread has no thread state then: the owners of Python
// references on its stack leave them alone (may_release in pyref.h).
template <class F>
PyObject* guard(F&& body) {
  if (!prepare_thread()) return raise_error(Error::out_of_memory());
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    return raise_caught(e.what());
  } catch (...) {
    return raise_caught("internal failure in the native core");
  }
}

// Runs `work` with the interpreter lock released and returns what it returns; the thread takes the
// lock back however `work` ends. A C++ exception of `work` is caught inside the region and thrown
// again once the thread holds the lock, so that none leaves the region without the thread's state
// (the guard then raises it as the internal failure). The runtime's forced unwind (see guard) passes
// through: `work` that takes the lock back itself can end a daemon thread there. Call attached.
template <class F>
auto without_interpreter(F&& work) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr failure;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  PyThreadState* state = PyEval_SaveThread();
  try {
    if constexpr (std::is_void_v<R>)
      work();
    else
      result.emplace(work());
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  PyEval_RestoreThread(state);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) return std::move(*result);
}

// Vectorcall entry: matching, then the body with the matched arguments, under the guard.
using Body = PyObject* (*)(PyObject* self, PyObject* const* argv);
template <const Signature& Sig, Body F>
PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[kMaxParams] = {};
  if (!match_args(Sig, args, nargs, kwnames, argv)) return nullptr;
  return guard([&] { return F(self, argv); });
}

// Re-raises a TypeError of a conversion as "argument '{param}': {text}" whose cause is the cause of
// the original; any other exception stays as it is. Call after a converter failed; returns false.
bool argument_error(const char* param);

// Converters: each returns nullopt with the (un-prefixed) Python exception set on failure, so that
// callers write  `auto v = to_str(o); if (!v) return fail_arg("name");`.
// A str (or subclass) as UTF-8; the view lives as long as the object.
std::optional<std::string_view> to_str(PyObject* o);
// bytes (or subclass); the view lives as long as the object.
std::optional<std::string_view> to_bytes(PyObject* o);
// bool (True or False only).
std::optional<bool> to_bool(PyObject* o);
// Integers (or objects with __index__).
std::optional<std::int32_t> to_i32(PyObject* o);
std::optional<std::int64_t> to_i64(PyObject* o);
std::optional<std::uint64_t> to_u64(PyObject* o);
// The length of a sequence that is not a str, or -1 with the TypeError set: a str is refused and
// never split into characters.
Py_ssize_t sequence_length(PyObject* o);
// A sequence (not a str) converted element by element with `item`, a converter as above.
template <class F>
auto to_list_of(PyObject* o, F&& item)
    -> std::optional<std::vector<typename std::invoke_result_t<F&, PyObject*>::value_type>> {
  Py_ssize_t n = sequence_length(o);
  if (n < 0) return std::nullopt;
  std::vector<typename std::invoke_result_t<F&, PyObject*>::value_type> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref element = Ref::steal(PySequence_GetItem(o, i));
    if (!element) return std::nullopt;
    auto v = item(element.get());
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  return out;
}
// A sequence of str, each copied.
std::optional<std::vector<std::string>> to_str_list(PyObject* o);

// Sets the TypeError "'{type}' object is not an instance of '{expected}'" ("'None' is not an
// instance of '{expected}'" for None).
void type_mismatch(PyObject* o, const char* expected);

inline PyObject* fail_arg(const char* param) {
  argument_error(param);
  return nullptr;
}

// The stop check that a body hands to a long core call which runs with the interpreter lock held: each
// ask runs the interpreter's signal handlers (PyErr_CheckSignals), and once a handler has raised (a
// Ctrl-C's KeyboardInterrupt) it answers true to every later ask, so the core stops at its next unit of
// work and fails with Stopped, which raise_error leaves to the handler's exception. Asked on the
// calling thread only (as every StopCheck) and lives as long as the call: nothing of it is shared
// between threads, so its flag needs no guard, with or without the interpreter lock.
class SignalStop {
 public:
  StopCheck check() {
    return [this] { return raised_ || (raised_ = PyErr_CheckSignals() < 0); };
  }

 private:
  bool raised_ = false;
};

// Takes the current Python exception out of the thread state and returns its description.
std::string take_error_text();

// Raises NotImplementedError for a function whose body is not part of this build.
PyObject* not_implemented(const char* name);

}  // namespace lum::py
