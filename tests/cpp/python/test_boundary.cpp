// The boundary helpers inside an embedded interpreter: C++ failures never unwind into Python.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "../failing_new.h"
#include "python/boundary.h"

using lum::py::Ref;

namespace {

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override { Py_InitializeEx(0); }
};
const auto* const interpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// Takes the raised exception; returns its type and text.
std::pair<PyObject*, std::string> take() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  Ref s = Ref::steal(PyObject_Str(v.get()));
  return {t.get(), s ? PyUnicode_AsUTF8(s.get()) : "?"};
}

TEST(Guard, CppExceptionBecomesTheInternalFailure) {
  struct Case {
    std::function<PyObject*()> body;
    std::string text;
  };
  Case cases[] = {
      {[]() -> PyObject* { throw lum::py::InternalFailure("lexicon model mutex poisoned: x"); },
       "lexicon model mutex poisoned: x"},
      {[]() -> PyObject* { throw std::bad_alloc(); }, "std::bad_alloc"},
      {[]() -> PyObject* { throw 42; }, "internal failure in the native core"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lum::py::guard(c.body), nullptr);
    ASSERT_TRUE(PyErr_Occurred());
    auto [type, text] = take();
    EXPECT_EQ(type, lum::py::internal_failure_type());
    EXPECT_EQ(text, c.text);
  }
}

// An exception whose text finds no room to be copied is the internal failure with the allocation
// failure text, as every caught exception of the core is (base/error.h, error_of_exception).
TEST(Guard, AnExceptionWhoseTextFindsNoRoomIsTheAllocationFailure) {
  struct LongWords : std::exception {
    const char* what() const noexcept override {
      return "a failure whose words are too long to be held without an allocation";
    }
  };
  EXPECT_EQ(lum::py::guard([]() -> PyObject* {
              lum::testing::fail_allocations_after(0);
              throw LongWords();
            }),
            nullptr);
  const long failed = lum::testing::failed_allocations();
  lum::testing::stop_failing_allocations();
  EXPECT_GT(failed, 0);
  ASSERT_TRUE(PyErr_Occurred());
  auto [type, text] = take();
  EXPECT_EQ(type, lum::py::internal_failure_type());
  EXPECT_EQ(text, "std::bad_alloc");
}

// A stop check that ran a signal handler left its exception set, and then the body failed in C++ (a
// step after the check found no memory, say): the handler's exception is what the call raises.
TEST(Guard, AnExceptionTheBodyLeftSetWinsOverItsCppFailure) {
  struct Case {
    PyObject* pending;
    std::function<PyObject*()> body;
  };
  Case cases[] = {
      {PyExc_KeyboardInterrupt, []() -> PyObject* { throw std::bad_alloc(); }},
      {PyExc_KeyboardInterrupt, []() -> PyObject* { throw lum::py::InternalFailure("x"); }},
      {PyExc_SystemExit, []() -> PyObject* { throw 42; }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lum::py::guard([&] {
                PyErr_SetNone(c.pending);
                return c.body();
              }),
              nullptr);
    EXPECT_EQ(take().first, c.pending);
  }
}

TEST(Guard, InternalFailureIsABaseExceptionButNoException) {
  PyObject* t = lum::py::internal_failure_type();
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(PyObject_IsSubclass(t, PyExc_BaseException));
  EXPECT_FALSE(PyObject_IsSubclass(t, PyExc_Exception));
  Ref bases = Ref::steal(PyObject_GetAttrString(t, "__bases__"));
  ASSERT_EQ(PyTuple_GET_SIZE(bases.get()), 1);
  EXPECT_EQ(PyTuple_GET_ITEM(bases.get(), 0), PyExc_BaseException);
}

TEST(Guard, PassesResultsThrough) {
  PyObject* v = lum::py::guard([] { return PyLong_FromLong(7); });
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(PyLong_AsLong(v), 7);
  Py_DECREF(v);
}

TEST(RaiseError, MissingFieldIsAKeyErrorOfTheQuotedKey) {
  EXPECT_EQ(lum::py::raise_error(lum::Error::missing("uuid")), nullptr);
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  EXPECT_EQ(type, PyExc_KeyError);
  Ref args = Ref::steal(PyObject_GetAttrString(value, "args"));
  ASSERT_EQ(PyTuple_GET_SIZE(args.get()), 1);
  EXPECT_STREQ(PyUnicode_AsUTF8(PyTuple_GET_ITEM(args.get(), 0)), "'uuid'");
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
}

TEST(RaiseError, EachKindHasItsExceptionAndTheWholeText) {
  const std::string with_nul("unknown event kind: a\0b", 23);
  const struct {
    lum::Error error;
    PyObject* type;
    std::string text;
  } cases[] = {
      {lum::Error::invalid("message content is neither a string nor a list"), PyExc_ValueError,
       "message content is neither a string nor a list"},
      {lum::Error::invalid(with_nul), PyExc_ValueError, with_nul},
      {lum::Error::os(ENOENT), PyExc_FileNotFoundError, "[Errno 2] No such file or directory"},
      {lum::Error::os(EACCES), PyExc_PermissionError, "[Errno 13] Permission denied"},
      {lum::Error::internal("poisoned"), lum::py::internal_failure_type(), "poisoned"},
      {lum::Error::out_of_memory(), PyExc_MemoryError, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lum::py::raise_error(c.error), nullptr);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    EXPECT_EQ(t.get(), c.type);
    Ref str = Ref::steal(PyObject_Str(v.get()));
    Py_ssize_t n = 0;
    const char* text = str ? PyUnicode_AsUTF8AndSize(str.get(), &n) : nullptr;
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, std::size_t(n)), c.text);
  }
}

TEST(RaiseError, OsErrorNamesTheFileItIsGiven) {
  Ref path = Ref::steal(PyUnicode_FromString("/no/such/file"));
  lum::py::raise_error(lum::Error::os(ENOENT), path.get());
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  EXPECT_EQ(t.get(), PyExc_FileNotFoundError);
  Ref filename = Ref::steal(PyObject_GetAttrString(v.get(), "filename"));
  EXPECT_EQ(filename.get(), path.get());
}

// A signal handler's exception, set while the call asked its stop check, wins over whatever error the
// call ended with; a stop with no such exception is a broken contract, an internal failure.
TEST(RaiseError, APendingExceptionWinsOverTheError) {
  for (const lum::Error& e : {lum::Error::stopped(), lum::Error::invalid("x"), lum::Error::internal("y")}) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    EXPECT_EQ(lum::py::raise_error(e), nullptr);
    EXPECT_EQ(take().first, PyExc_KeyboardInterrupt);
  }
  EXPECT_EQ(lum::py::raise_error(lum::Error::stopped()), nullptr);
  EXPECT_EQ(take().first, lum::py::internal_failure_type());
}

// The interpreter's allocations of its object and memory domains fail while one lives.
class FailingInterpreterMemory {
 public:
  FailingInterpreterMemory() {
    PyMem_GetAllocator(PYMEM_DOMAIN_MEM, &saved_mem_);
    PyMem_GetAllocator(PYMEM_DOMAIN_OBJ, &saved_obj_);
    PyMemAllocatorEx mem{&saved_mem_, &fail, &fail_calloc, &fail_realloc, &free_in};
    PyMemAllocatorEx obj{&saved_obj_, &fail, &fail_calloc, &fail_realloc, &free_in};
    PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &mem);
    PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &obj);
  }
  ~FailingInterpreterMemory() {
    PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &saved_mem_);
    PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &saved_obj_);
  }

 private:
  static void* fail(void*, size_t) { return nullptr; }
  static void* fail_calloc(void*, size_t, size_t) { return nullptr; }
  static void* fail_realloc(void*, void*, size_t) { return nullptr; }
  static void free_in(void* saved, void* p) {
    auto* a = static_cast<PyMemAllocatorEx*>(saved);
    a->free(a->ctx, p);
  }
  PyMemAllocatorEx saved_mem_{}, saved_obj_{};
};

// The first internal failure of the process makes the exception's class: when the interpreter has no
// memory for it, the call raises MemoryError and the process goes on.
TEST(RaiseError, AnInternalFailureWithoutRoomForItsClassIsAMemoryError) {
  {
    FailingInterpreterMemory failing;
    EXPECT_EQ(lum::py::raise_error(lum::Error::internal("broken")), nullptr);
  }
  EXPECT_EQ(take().first, PyExc_MemoryError);
  EXPECT_EQ(lum::py::raise_error(lum::Error::internal("broken")), nullptr);  // with memory back
  EXPECT_EQ(take(), std::make_pair(lum::py::internal_failure_type(), std::string("broken")));
}

}  // namespace
