// Thread preparation: every registered primer runs once per thread, and the threads the module
// starts (single threads and pool workers) are prepared before their work.
#include "base/thread_state.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread_pool.h"

namespace lum {
namespace {

thread_local int t_primer_runs = 0;  // how often this file's primer ran on this thread
[[maybe_unused]] const bool t_registered = register_thread_primer([]() noexcept { ++t_primer_runs; });

TEST(PrepareThread, RunsEveryPrimerOncePerThread) {
  int runs = -1;
  std::thread([&] {
    bool first = prepare_thread();
    bool again = prepare_thread();
    runs = first && again ? t_primer_runs : -1;
  }).join();
  EXPECT_EQ(runs, 1);
}

TEST(StartThread, PreparesTheThreadBeforeItsBody) {
  std::promise<int> seen;
  std::future<int> got = seen.get_future();
  ASSERT_TRUE(start_thread([&seen] { seen.set_value(t_primer_runs); }, "prepared"));
  EXPECT_EQ(got.get(), 1);
}

TEST(ThreadPool, WorkersArePreparedBeforeTheirTasks) {
  constexpr std::size_t kWorkers = 3;
  Result<ThreadPool*> started = ThreadPool::start(kWorkers, [](std::size_t i) { return "w" + std::to_string(i); });
  ASSERT_TRUE(started) << started.error().text;
  ThreadPool* pool = *started;
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> runs;
  for (std::size_t i = 0; i < 2 * kWorkers; ++i) {
    pool->submit([&] {
      std::lock_guard lock(m);
      runs.push_back(t_primer_runs);
      cv.notify_all();
    });
  }
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return runs.size() == 2 * kWorkers; });
  EXPECT_EQ(runs, std::vector<int>(2 * kWorkers, 1));
}

}  // namespace
}  // namespace lum
