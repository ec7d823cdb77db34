// A fork while other threads compile and free patterns: the engine's JIT memory lock is never copied
// held into the child, whose own compile and search go through.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "protocol/regex.h"

namespace lum {
namespace {

// Large enough that each JIT compile maps executable memory of its own, and each free unmaps it,
// with the engine's lock held.
std::string large_pattern() {
  std::string p = "(?i)\\b(?:foo";
  for (int i = 0; i < 3000; ++i) p += "|w" + std::to_string(i) + "x";
  return p + ")+\\d{2,}";
}

bool compiles_and_finds(const std::string& pattern) {
  auto re = Regex::compile(pattern);
  return re && re->search("say FOOw17x42 now").has_value();
}

TEST(RegexFork, AChildCompilesThoughOtherThreadsCompiledAndFreedAtTheFork) {
#ifdef __SANITIZE_ADDRESS__
  // That sanitizer's allocator takes no lock of its own across a fork: a child forked while another
  // thread allocates may find it held, whatever the code under test does.
  GTEST_SKIP() << "the address sanitizer's allocator is not fork-safe while other threads allocate";
#endif
  const std::string pattern = large_pattern();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!stop) (void)compiles_and_finds(pattern);  // a JIT compile and a free, over and over
    });
  }
  int failed = 0;
  for (int fork_number = 0; fork_number < 200; ++fork_number) {
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      alarm(5);  // a hang ends the child with SIGALRM
      _exit(compiles_and_finds(pattern) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
      ADD_FAILURE() << "child " << fork_number << ": "
                    << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                            : "exit status " + std::to_string(WEXITSTATUS(status)));
    }
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0) << "children that hung (SIGALRM) or failed";
}

}  // namespace
}  // namespace lum
