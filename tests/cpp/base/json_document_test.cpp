#include "base/json_document.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using lum::JsonDocument;

TEST(JsonDocument, IntegerBeyond64BitsIsReadAsAFloatingValue) {
  JsonDocument d(R"({"n": 18446744073709551616, "s": "99999999999999999999"})");
  ASSERT_TRUE(d.ok());
  double n = 0;
  ASSERT_EQ(d.root()["n"].get_double().get(n), simdjson::SUCCESS);
  EXPECT_DOUBLE_EQ(n, 18446744073709551616.0);
  std::string_view s;
  ASSERT_EQ(d.root()["s"].get_string().get(s), simdjson::SUCCESS);
  EXPECT_EQ(s, "99999999999999999999");  // digits inside strings are left alone
}

TEST(JsonDocument, InvalidTextGivesTheReadersMessage) {
  JsonDocument d("{\"a\": ");
  EXPECT_FALSE(d.ok());
  EXPECT_FALSE(d.error_message().empty());
}

TEST(JsonDocument, ASecondDocumentOnTheThreadLeavesTheFirstOneValid) {
  JsonDocument outer(R"({"k": "outer"})");
  ASSERT_TRUE(outer.ok());
  {
    JsonDocument inner(R"({"k": "inner"})");
    ASSERT_TRUE(inner.ok());
    EXPECT_EQ(std::string_view(inner.root()["k"].get_string().value()), "inner");
  }
  EXPECT_EQ(std::string_view(outer.root()["k"].get_string().value()), "outer");
  JsonDocument next(R"([1])");  // read while `outer` is still alive
  EXPECT_TRUE(next.ok());
  EXPECT_EQ(std::string_view(outer.root()["k"].get_string().value()), "outer");
}

}  // namespace
