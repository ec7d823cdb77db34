#include "command/parser_memory.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "command/batch.h"
#include "command/prefixes.h"

#include "../address_limit.h"

// The runtime's allocation functions (those of the library's own allocation header).
extern "C" {
extern void* (*ts_current_malloc)(std::size_t);
extern void* (*ts_current_realloc)(void*, std::size_t);
extern void (*ts_current_free)(void*);
}

namespace lum::command {
namespace {

// Fails the child with a message when a check does not hold.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

// Under a limit of address space the runtime's allocations fail in the middle of a parse: the line
// fails as an allocation failure, its memory (reserve included) is back, the process lives, and once
// memory is back the thread's next parser works. A batch on the pool fails the same way.
void parse_under_a_limit() {
  require(bool(command_prefixes_worker("git status")), "a first line parses");
  // Each "git status && " is a command and a list node: hundreds of megabytes of tree.
  std::string line;
  for (int i = 0; i < 2'000'000; ++i) line += "git status && ";
  std::vector<std::string> batch(64, line.substr(0, 2'000'000));
  require(bool(command_prefixes(std::vector<std::string>(8, "ls -la"), {})), "the pool is built");

  rlimit old{};
  require(lum::testing::limit_address_space(std::size_t(96) << 20, &old), "setrlimit");

  auto r = command_prefixes_worker(line);
  require(!r, "the long line fails");
  require(r.error() == Error::internal(allocation_failure_text()), "as an allocation failure");
  require(parser_reserve_in_use() == 0, "the reserve is given back");
  auto b = command_prefixes(std::move(batch), {});
  require(!b, "the batch fails");
  require(b.error() == Error::internal(allocation_failure_text()), "the batch fails as an allocation failure");
  require(parser_reserve_in_use() == 0, "the reserve is given back after the batch");

  require(setrlimit(RLIMIT_AS, &old) == 0, "setrlimit back");
  auto again = command_prefixes_worker("sudo git push && npm run build");
  require(again && *again == std::vector<std::string>{"git push", "npm run"}, "the next line parses");
  auto batch_again = command_prefixes(std::vector<std::string>(64, "make -j4 | tee log"), {});
  require(batch_again && batch_again->size() == 64 &&
              (*batch_again)[63] == std::vector<std::string>{"make", "tee"},
          "the next batch parses");
  std::exit(0);
}

TEST(ParserMemory, AnAllocationFailureFailsTheLineAndTheProcessLives) {
#ifdef LUM_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer needs more address space than a limit leaves";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(parse_under_a_limit(), ::testing::ExitedWithCode(0), "");
#endif
}

// Without a failure the reserve is never touched.
TEST(ParserMemory, AnOrdinaryParseLeavesTheReserveAlone) {
  auto r = command_prefixes_worker("git status && npm run build | tee log");
  ASSERT_TRUE(r);
  EXPECT_FALSE(parser_memory_failed());
  EXPECT_EQ(parser_reserve_in_use(), 0u);
}

// A line's runtime memory passing its budget marks the thread as a parse that gives up, however the
// bytes come (many blocks, or one block grown); bytes given back count as such, and blocks made before
// the line (freed during it) do not take the count below zero.
TEST(ParserMemory, RuntimeMemoryPastTheLinesBudgetFailsTheParse) {
  constexpr std::size_t kLine = 1000;
  constexpr std::size_t kBudget = LineRoom::kBudgetBaseBytes + kLine * LineRoom::kBudgetBytesPerLineByte;
  constexpr std::size_t kBlock = std::size_t(1) << 20;
  struct Case {
    const char* name;
    bool grow_one_block;  // else many blocks
    bool give_back_between;  // each block freed before the next
    std::size_t bytes;
    bool fails;
  };
  const Case cases[] = {
      {"many blocks within the budget", false, false, kBudget - 2 * kBlock, false},
      {"many blocks past the budget", false, false, kBudget + kBlock, true},
      {"blocks given back as they come", false, true, 4 * kBudget, false},
      {"one block grown within the budget", true, false, kBudget - 2 * kBlock, false},
      {"one block grown past the budget", true, false, kBudget + kBlock, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_parser_memory_failure();
    void* before = ts_current_malloc(64 * kBlock);  // made before the line, freed during it
    ASSERT_NE(before, nullptr);
    {
      LineRoom room(kLine);
      ASSERT_TRUE(room.ok());
      ts_current_free(before);
      std::vector<void*> blocks;
      void* grown = nullptr;
      for (std::size_t taken = kBlock; taken <= c.bytes; taken += kBlock) {
        if (c.grow_one_block) {
          grown = ts_current_realloc(grown, taken);
          ASSERT_NE(grown, nullptr);
        } else {
          blocks.push_back(ts_current_malloc(kBlock - 64));
          ASSERT_NE(blocks.back(), nullptr);
          if (c.give_back_between) {
            ts_current_free(blocks.back());
            blocks.pop_back();
          }
        }
      }
      EXPECT_EQ(parser_memory_failed(), c.fails);
      for (void* b : blocks) ts_current_free(b);
      ts_current_free(grown);
    }
    clear_parser_memory_failure();
  }
  // Outside a line nothing is counted.
  void* big = ts_current_malloc(kBudget + kBlock);
  ASSERT_NE(big, nullptr);
  EXPECT_FALSE(parser_memory_failed());
  ts_current_free(big);
  // And the thread's next line parses.
  auto r = command_prefixes_worker("git status && npm run build | tee log");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"git status", "npm run", "tee"}));
}

}  // namespace
}  // namespace lum::command
