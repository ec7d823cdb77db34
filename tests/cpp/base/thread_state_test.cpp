// Thread preparation: every registered primer runs once per thread, and the threads the module
// starts (single threads and pool workers) are prepared before their work, and a pool whose start
// fails leaves no worker behind.
#include "base/thread_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <new>
#include <string>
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

// The threads of this process whose name begins with `prefix`.
int threads_named(const std::string& prefix) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

TEST(ThreadPool, AStartThatFindsNoMemoryEndsTheWorkersItStarted) {
  // The third worker's name finds no memory: the two started before it must not wait for the pool to
  // open for ever.
  auto name = [](std::size_t i) -> std::string {
    if (i == 2) throw std::bad_alloc();
    return "nomem-w" + std::to_string(i);
  };
  EXPECT_THROW(ThreadPool::start(4, name), std::bad_alloc);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (threads_named("nomem-w") > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(threads_named("nomem-w"), 0);
}

}  // namespace
}  // namespace lum
