// SharedPool across a fork: the fork never waits for a build under way on another thread, and the child
// builds a pool of its own.
#include "base/thread_pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace lum {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kSlowBuild{1000};  // how long the parent's build takes

std::atomic<pid_t> g_parent{0};
std::atomic<bool> g_building{false};

// In the parent a build that takes kSlowBuild; in a fork child an ordinary one.
Result<ThreadPool*> slow_in_parent() {
  if (getpid() == g_parent.load()) {
    g_building = true;
    std::this_thread::sleep_for(kSlowBuild);
  }
  return ThreadPool::start(1, [](std::size_t) { return std::string("lumetra-test"); });
}

// Whether a task submitted to the pool runs (within a few seconds).
bool runs_a_task(ThreadPool* pool) {
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> done = ran->get_future();
  pool->submit([ran] { ran->set_value(); });
  return done.wait_for(5s) == std::future_status::ready;
}

TEST(SharedPool, AForkDuringABuildDoesNotWaitAndTheChildBuildsItsOwn) {
  g_parent = getpid();
  static SharedPool& cell = *new SharedPool(&slow_in_parent, /*keep_failure=*/false);
  std::future<Result<ThreadPool*>> parent_pool = std::async(std::launch::async, [] { return cell.get(); });
  while (!g_building) std::this_thread::sleep_for(1ms);

  auto before = std::chrono::steady_clock::now();
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    alarm(10);  // a hang ends the child with SIGALRM
    Result<ThreadPool*> own = cell.get();
    _exit(own && runs_a_task(*own) ? 0 : 1);
  }
  auto fork_took = std::chrono::steady_clock::now() - before;
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_LT(fork_took, kSlowBuild / 2) << "the fork waited for the parent's build";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

  Result<ThreadPool*> built = parent_pool.get();
  ASSERT_TRUE(built) << built.error().text;
  EXPECT_TRUE(runs_a_task(*built));
  Result<ThreadPool*> again = cell.get();  // the build is kept
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *built);
}

}  // namespace
}  // namespace lum
