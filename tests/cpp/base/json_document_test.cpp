#include "base/json_document.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <cstddef>
#include <string>
#include <thread>

#include "../address_limit.h"

namespace {

using lum::GiveBack;
using lum::JsonDocument;
using lum::kKeepParserCapacity;
using lum::Padding;
using lum::thread_parser_capacity;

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

// A parser whose buffers for a large document could not be made is not used again as it was: its
// next, small document parses. (A parser left with part of its buffers can read a depth limit of 0
// and write through a stack it never made.) Run in a child under an address-space limit.
TEST(ParseJsonDocument, AParserThatFoundNoMemoryParsesTheNextDocument) {
#if defined(LUM_UNDER_ASAN)
  GTEST_SKIP() << "an address-space limit does not mix with the sanitizer's shadow memory";
#else
  const std::string large = "[" + std::string(64u << 20, '1') + "]";  // needs several times that room
  std::fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit before{};
    if (!lum::testing::limit_address_space(std::size_t{32} << 20, &before)) _exit(3);
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    try {
      (void)lum::parse_json_document(parser, large, lum::Padding::None, root);
      _exit(4);  // the limit left room for it: nothing shown
    } catch (const std::bad_alloc&) {
    }
    if (setrlimit(RLIMIT_AS, &before) != 0) _exit(3);
    auto err = lum::parse_json_document(parser, R"({"a": [1, {"b": 2}]})", lum::Padding::None, root);
    _exit(err == simdjson::SUCCESS && root["a"].is_array() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended with signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot limit the address space";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the next document failed, 4: no allocation failed";
#endif
}

// A JSON text of `bytes` bytes: one string.
std::string text_of(std::size_t bytes) { return "\"" + std::string(bytes - 2, 'x') + "\""; }

// Runs the steps on a fresh thread, whose parser has read nothing yet.
template <class Steps>
void on_fresh_thread(Steps steps) {
  std::thread(steps).join();
}

// The room of an unusually large document is not kept: at once when the document ends, or, for
// transcript lines, before the thread next reads a text that fits in the kept room.
TEST(JsonDocument, GivesBackTheRoomOfALargeDocument) {
  const std::string large = text_of(3 * kKeepParserCapacity);
  const std::string large_too = text_of(3 * kKeepParserCapacity - 10);
  const std::string small = text_of(100);
  on_fresh_thread([&] {
    { JsonDocument d(large); ASSERT_TRUE(d.ok()); EXPECT_GE(thread_parser_capacity(), large.size()); }
    EXPECT_LE(thread_parser_capacity(), kKeepParserCapacity) << "a large document's room is kept";
  });
  on_fresh_thread([&] {
    { JsonDocument d(large, Padding::None, GiveBack::BeforeSmallerText); ASSERT_TRUE(d.ok()); }
    const std::size_t kept = thread_parser_capacity();
    EXPECT_GE(kept, large.size()) << "a long line's room is not kept for the next line";
    { JsonDocument d(large_too, Padding::None, GiveBack::BeforeSmallerText); ASSERT_TRUE(d.ok()); }
    EXPECT_EQ(thread_parser_capacity(), kept) << "a second long line does not reuse the room";
    {
      JsonDocument d(small, Padding::None, GiveBack::BeforeSmallerText);
      ASSERT_TRUE(d.ok());
      EXPECT_LE(thread_parser_capacity(), kKeepParserCapacity) << "a short line keeps the long line's room";
    }
  });
  on_fresh_thread([&] {
    { JsonDocument d(large, Padding::None, GiveBack::BeforeSmallerText); ASSERT_TRUE(d.ok()); }
    JsonDocument d(small);
    ASSERT_TRUE(d.ok());
    EXPECT_LE(thread_parser_capacity(), kKeepParserCapacity) << "a specification keeps a long line's room";
  });
}

}  // namespace
