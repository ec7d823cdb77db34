// Parsed JSON values for the mining tests, read as the specification reader reads them (integers
// beyond 64 bits as floating values); each value keeps its own parser alive. With them, the shared
// shape of a reader's table test: a case of JSON text and the first error text it must give.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <simdjson.h>

#include "base/error.h"
#include "base/json_document.h"

namespace lum::testing {

class Json {
 public:
  explicit Json(const std::string& text) : parser_(std::make_unique<simdjson::dom::parser>()) {
    if (parse_json_document(*parser_, text, Padding::None, root_) != simdjson::SUCCESS)
      throw std::invalid_argument("test JSON does not parse: " + text);
  }
  simdjson::dom::element root() const { return root_; }

 private:
  std::unique_ptr<simdjson::dom::parser> parser_;
  simdjson::dom::element root_;
};

// The result of reader(root) for the JSON text; the reader's value must own all it holds.
template <class Reader>
auto read_json(Reader reader, const std::string& json) {
  Json doc(json);
  return reader(doc.root());
}

// The value of a read that must succeed; a failure is reported and gives the empty value.
template <class T>
T value_or_failure(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().text;
    return T{};
  }
  return std::move(*r);
}

struct ReadCase {
  const char* name;
  const char* json;
  const char* error;  // nullptr: read succeeds
};

// The read succeeds when the case expects no error, and otherwise fails with exactly its text.
template <class T>
void expect_read_result(const Result<T>& r, const ReadCase& c) {
  if (!c.error) {
    EXPECT_TRUE(r) << r.error().text;
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::invalid(c.error));
}

}  // namespace lum::testing
