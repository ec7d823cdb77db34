// The shared builders of basic objects inside an embedded interpreter (the environment is set up by
// test_boundary.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "python/builders.h"

using lum::py::fixed_dict;
using lum::py::new_str;
using lum::py::Ref;

namespace {

// Builds the result from the length PyUnicode_AsUTF8AndSize returns rather than stopping at a NUL.
// A failed conversion gives "?", which no text or key tested here equals, so a failure shows up as
// a mismatch.
std::string utf8_of(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  return p ? std::string(p, static_cast<std::size_t>(n)) : "?";
}

TEST(NewStr, AsciiAndOtherTextsReadBackTheSame) {
  for (std::string_view text : {"", "a", "plain ascii text of some length, past thirty-two bytes",
                                "na\u00efve", "\u65e5\u672c\u8a9e and ascii", "\U0001F600"}) {
    Ref s = Ref::steal(new_str(text));
    ASSERT_TRUE(s);
    EXPECT_EQ(utf8_of(s.get()), text);
    // A text should be in the interpreter's ASCII form exactly when none of its UTF-8 bytes has
    // the high bit set. The empty text counts as ASCII, since all_of holds on an empty range.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
    EXPECT_EQ(PyUnicode_IS_ASCII(s.get()) != 0, ascii);
  }
}

TEST(FixedDict, KeysComeInTheGivenOrder) {
  Ref d = Ref::steal(fixed_dict({{"z", new_str("1")}, {"a", Py_NewRef(Py_None)}, {"m", new_str("3")}}));
  ASSERT_TRUE(d);
  Ref keys = Ref::steal(PyDict_Keys(d.get()));
  ASSERT_EQ(PyList_GET_SIZE(keys.get()), 3);
  EXPECT_EQ(utf8_of(PyList_GET_ITEM(keys.get(), 0)), "z");
  EXPECT_EQ(utf8_of(PyList_GET_ITEM(keys.get(), 1)), "a");
  EXPECT_EQ(utf8_of(PyList_GET_ITEM(keys.get(), 2)), "m");
}

TEST(FixedDict, AFailedMemberGivesNullAndReleasesTheOthers) {
  // The two Py_NewRef calls add two to the count. Coming back to before shows that fixed_dict
  // released both references, the one after the null entry as well as the one before it.
  Ref kept = Ref::steal(new_str("a value of its own, not cached"));
  const Py_ssize_t before = Py_REFCNT(kept.get());
  PyObject* d = fixed_dict({{"a", Py_NewRef(kept.get())}, {"b", static_cast<PyObject*>(nullptr)},
                            {"c", Py_NewRef(kept.get())}});
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(Py_REFCNT(kept.get()), before);
}

}  // namespace
