// BuiltOnce: what a build's outcome leaves in the cell, and a fork: the fork never waits for a build
// under way on another thread, the child builds again, keeps or forgets a built value by the cell's
// rule, and finds a built value's lock free.
#include "base/built_once.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "base/thread_pool.h"

namespace lum {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kSlowBuild{1000};  // how long the parent's build takes

// Runs `child` in a fork child (under a time-out that ends a hang with SIGALRM) and gives its exit
// status: 0 when `child` returned true.
int in_child(const std::function<bool()>& child) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    _exit(child() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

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

constinit BuiltOnce<ThreadPool> g_slow_pool{&slow_in_parent, AfterFork::Forget};

TEST(BuiltOnce, AForkDuringABuildDoesNotWaitAndTheChildBuildsItsOwn) {
  g_parent = getpid();
  std::future<Result<ThreadPool*>> parent_pool = std::async(std::launch::async, [] { return g_slow_pool.get(); });
  while (!g_building) std::this_thread::sleep_for(1ms);

  auto before = std::chrono::steady_clock::now();
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    alarm(10);  // a hang ends the child with SIGALRM
    Result<ThreadPool*> own = g_slow_pool.get();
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
  Result<ThreadPool*> again = g_slow_pool.get();  // the build is kept
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *built);
}

// A value with a lock of its own, which the cell takes before a fork.
struct Locked {
  std::mutex mutex;
  void lock_for_fork() { mutex.lock(); }
  void unlock_after_fork() { mutex.unlock(); }
};
std::atomic<int> g_kept_builds{0}, g_forgotten_builds{0};
Result<Locked*> build_kept() {
  ++g_kept_builds;
  return new Locked;
}
Result<Locked*> build_forgotten() {
  ++g_forgotten_builds;
  return new Locked;
}
constinit BuiltOnce<Locked> g_kept{&build_kept, AfterFork::Keep};
constinit BuiltOnce<Locked> g_forgotten{&build_forgotten, AfterFork::Forget};

TEST(BuiltOnce, AChildKeepsOrForgetsABuiltValueByTheCellsRule) {
  Locked* kept = *g_kept.get();
  Locked* forgotten = *g_forgotten.get();
  EXPECT_EQ(in_child([&] {
              Result<Locked*> k = g_kept.get(), f = g_forgotten.get();
              return k && *k == kept && g_kept_builds == 1 && f && *f != forgotten && g_forgotten_builds == 2;
            }),
            0);
  EXPECT_EQ(*g_kept.get(), kept);
  EXPECT_EQ(*g_forgotten.get(), forgotten);
}

TEST(BuiltOnce, AChildFindsAKeptValuesLockFreeThoughAThreadHeldItAtTheFork) {
  Locked* value = *g_kept.get();
  std::promise<void> holding;
  std::thread holder([&] {
    std::lock_guard hold(value->mutex);  // one step of work under the value's lock
    holding.set_value();
    std::this_thread::sleep_for(300ms);
  });
  holding.get_future().wait();
  // The prepare handler waits for the step to end: the child's copy of the lock is free.
  EXPECT_EQ(in_child([&] { return value->mutex.try_lock(); }), 0);
  holder.join();
  EXPECT_TRUE(value->mutex.try_lock());
  value->mutex.unlock();
}

// Threads that ask while another builds wait for that build (through their Detach) and get its value.
std::atomic<int> g_slow_builds{0};
std::atomic<int> g_asking{0};  // threads that went through their Detach
Result<int*> build_slowly() {
  ++g_slow_builds;
  // Ends once every asking thread is in (or a while has passed).
  for (int i = 0; i < 1000 && g_asking < 8; ++i) std::this_thread::sleep_for(10ms);
  return new int(42);
}
constinit BuiltOnce<int> g_slow{&build_slowly, AfterFork::Keep};

TEST(BuiltOnce, ThreadsThatAskDuringTheBuildWaitForItsValue) {
  const Detach detach = [&](const std::function<void()>& step) {
    ++g_asking;
    step();
  };
  std::vector<std::future<Result<int*>>> asked;
  for (int i = 0; i < 8; ++i) asked.push_back(std::async(std::launch::async, [&] { return g_slow.get(detach); }));
  std::vector<int*> values;
  for (auto& a : asked) {
    Result<int*> v = a.get();
    ASSERT_TRUE(v);
    values.push_back(*v);
  }
  EXPECT_EQ(g_slow_builds, 1);
  EXPECT_EQ(g_asking, 8) << "each wait, and the build, ran through the caller's Detach";
  for (int* v : values) EXPECT_EQ(v, values.front());
  EXPECT_EQ(*values.front(), 42);
}

// One rule for a build's outcome: a value (null too) is kept; an error or an exception is not, and the
// next use builds again.
enum class Outcome { Value, Null, Error, Throws };
std::atomic<int> g_builds{0};
std::atomic<Outcome> g_first{Outcome::Value};
int g_value = 7;
Result<int*> build_by_outcome() {
  if (g_builds++ > 0) return &g_value;
  switch (g_first.load()) {
    case Outcome::Value: return &g_value;
    case Outcome::Null: return nullptr;
    case Outcome::Error: return internal_failure("no room");
    case Outcome::Throws: throw std::bad_alloc();
  }
  return nullptr;
}

struct OutcomeCase {
  const char* name;
  Outcome first;
  bool kept;  // the first outcome stays for every later use
};

class BuiltOnceOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(BuiltOnceOutcome, IsKeptOnlyWhenItIsAValue) {
  const OutcomeCase& c = GetParam();
  g_builds = 0;
  g_first = c.first;
  // A cell of its own for each case (the fork handlers keep every cell for the process).
  auto* cell = new BuiltOnce<int>(&build_by_outcome, AfterFork::Keep);
  int detached = 0;
  const Detach detach = [&](const std::function<void()>& step) {
    ++detached;
    step();
  };
  std::optional<Result<int*>> first;
  bool threw = false;
  try {
    first.emplace(cell->get(detach));
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  EXPECT_EQ(threw, c.first == Outcome::Throws);
  EXPECT_EQ(detached, 1) << "the build runs through the caller's Detach";
  if (first) EXPECT_EQ(first->has_value(), c.first != Outcome::Error);
  Result<int*> second = cell->get(detach);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, c.first == Outcome::Null ? nullptr : &g_value);
  EXPECT_EQ(g_builds, c.kept ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, BuiltOnceOutcome,
                         ::testing::Values(OutcomeCase{"value", Outcome::Value, true},
                                           OutcomeCase{"null_value", Outcome::Null, true},
                                           OutcomeCase{"error", Outcome::Error, false},
                                           OutcomeCase{"exception", Outcome::Throws, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lum
