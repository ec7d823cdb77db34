#include "command/batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../case_name.h"
#include "base/cpus.h"
#include "command/prefixes.h"
#include "../failing_new.h"

namespace lum::command {
namespace {

using Strings = std::vector<std::string>;

// Line after line on this thread, as the batch must give them.
BatchPrefixes one_by_one(const Strings& lines) {
  BatchPrefixes out;
  for (const std::string& line : lines) {
    auto r = command_prefixes_worker(line);
    EXPECT_TRUE(r) << line;
    out.push_back(r ? *r : Strings{});
  }
  return out;
}

Strings numbered(std::size_t n) {
  Strings lines;
  for (std::size_t i = 0; i < n; ++i)
    lines.push_back("git sub" + std::to_string(i) + " && tool" + std::to_string(i) + " x; wc -l");
  return lines;
}

struct BatchCase {
  const char* name;
  Strings lines;
};

class Batches : public ::testing::TestWithParam<BatchCase> {};

TEST_P(Batches, GiveEachLineItsPrefixesInInputOrder) {
  const Strings& lines = GetParam().lines;
  auto r = command_prefixes(lines, {});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, one_by_one(lines));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Batches,
    ::testing::Values(BatchCase{"Empty", {}},
                      BatchCase{"OneLineOnTheCaller", {"sudo -E env FOO=1 cargo +nightly build"}},
                      BatchCase{"FourShortLinesOnTheCaller", numbered(4)},
                      BatchCase{"FiveShortLinesOnThePool", numbered(5)},
                      BatchCase{"ManyLinesOnThePool", numbered(5000)},
                      BatchCase{"BrokenAndEmptyLinesOnThePool",
                                {"", "echo \"unterminated", std::string(2000, '|'), "ls", "(((", "sudo"}}),
    [](const ::testing::TestParamInfo<BatchCase>& info) { return std::string(info.param.name); });

// Lines whose parse takes tens of milliseconds each (the grammar's error recovery is quadratic in a
// run of separators): enough of them keep the pool busy for seconds.
Strings slow_batch() { return Strings(64 * available_cpus(), std::string(4000, '|')); }

TEST(BatchStop, IsAskedOnTheCallingThreadAndEndsTheBatchWithNoResult) {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> asked{0};
  std::atomic<bool> elsewhere{false};
  StopCheck stop = [&] {
    if (std::this_thread::get_id() != caller) elsewhere = true;
    return ++asked == 2;  // the second slice of the wait is the last
  };
  auto r = command_prefixes(slow_batch(), stop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::stopped());
  EXPECT_EQ(asked.load(), 2);
  EXPECT_FALSE(elsewhere.load());

  // The pool is free again, and the parsers given up mid-line start the next line afresh.
  Strings lines = numbered(200);
  auto next = command_prefixes(lines, {});
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(*next, one_by_one(lines));
}

// The same batch from several threads at once, each stopped: each caller gets its own stop.
TEST(BatchStop, StopsOnlyTheBatchOfItsCaller) {
  Strings lines = numbered(3000);
  BatchPrefixes expected = one_by_one(lines);
  std::vector<std::thread> threads;
  std::atomic<int> stopped{0}, complete{0};
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      if (k % 2 == 0) {
        auto r = command_prefixes(slow_batch(), [] { return true; });
        if (!r && r.error().kind == Error::Kind::Stopped) ++stopped;
      } else {
        auto r = command_prefixes(lines, [] { return false; });
        if (r && *r == expected) ++complete;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stopped.load(), 2);
  EXPECT_EQ(complete.load(), 2);
}

// The batch turns what its stop check throws into its error. When the exception's words cannot be
// copied for want of memory, the batch fails as an allocation failure instead of ending the process.
void stop_check_throws_without_memory() {
  const std::runtime_error thrown(std::string(200, 'x'));  // longer than any string kept inline
  auto r = command_prefixes(slow_batch(), [&]() -> bool {
    lum::testing::fail_allocations_after(0);
    throw thrown;
  });
  lum::testing::stop_failing_allocations();
  if (r || r.error() != Error::internal(allocation_failure_text())) std::exit(1);
  Strings lines = numbered(64);
  auto next = command_prefixes(lines, {});
  if (!next || *next != one_by_one(lines)) std::exit(2);
  std::exit(0);
}

TEST(BatchStop, ACheckThatThrowsWithoutMemoryFailsTheBatch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stop_check_throws_without_memory(), ::testing::ExitedWithCode(0), "");
}

// A small batch runs on the calling thread and asks nothing.
TEST(BatchStop, IsNotAskedForABatchOnTheCallingThread) {
  auto r = command_prefixes(numbered(3), [] {
    ADD_FAILURE() << "asked";
    return true;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 3u);
}

}  // namespace
}  // namespace lum::command
