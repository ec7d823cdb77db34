// The fan-out of a batch over the command pool, its first failure and its stop.
#include "command/batch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "base/cpus.h"
#include "base/thread_pool.h"
#include "command/prefixes.h"

namespace lum::command {

namespace {

// The caller waits in slices of this length and asks its check between them.
constexpr std::chrono::milliseconds kWaitSlice{100};

ThreadPool* build_command_pool(std::string* error) {
  return ThreadPool::start(
      available_cpus(), [](std::size_t i) { return "lumetra-cmd-" + std::to_string(i); }, error);
}

SharedPool& command_pool() {
  static SharedPool& cell = *new SharedPool(&build_command_pool, /*keep_failure=*/false);
  return cell;
}

// Runs `work`; what it throws becomes the failure text: the exception's own words, or a fixed text
// for anything that is no std::exception.
template <class Work>
std::optional<std::string> failure_of(Work&& work) noexcept {
  try {
    work();
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("command prefixes: unknown failure");
  }
  return std::nullopt;
}

// What the waiting caller and the pool's threads share about one batch; it lives on the caller's
// stack, and the caller leaves only after the pool's task has said `done`.
struct Batch {
  const std::vector<std::string>& lines;
  BatchPrefixes& out;
  std::atomic<bool> cancel{false};  // set on the first failure and on a stop
  std::mutex mutex;
  std::optional<std::string> failure;  // the first failure; guarded by `mutex`
  std::condition_variable finished;
  bool done = false;  // guarded by `mutex`

  void fail(std::string text) {
    {
      std::lock_guard lock(mutex);
      if (!failure) failure = std::move(text);
    }
    cancel.store(true, std::memory_order_relaxed);
  }

  // One line, on a pool thread; skipped once the batch is cancelled.
  void run_line(std::size_t i) noexcept {
    if (cancel.load(std::memory_order_relaxed)) return;
    std::optional<std::string> thrown = failure_of([&] {
      auto r = command_prefixes_worker(lines[i], &cancel);
      if (r)
        out[i] = std::move(*r);
      else
        fail(std::move(r).error());
    });
    if (thrown) fail(std::move(*thrown));
  }
};

// Every line, in order, on the calling thread (with its own parser); the first failure ends it.
std::optional<std::string> prefixes_on_caller(const std::vector<std::string>& lines,
                                              BatchPrefixes& out) noexcept {
  std::optional<std::string> failure;
  std::optional<std::string> thrown = failure_of([&] {
    for (std::size_t i = 0; i < lines.size() && !failure; ++i) {
      auto r = command_prefixes_worker(lines[i]);
      if (r)
        out[i] = std::move(*r);
      else
        failure = std::move(r).error();
    }
  });
  return thrown ? thrown : failure;
}

// Every line on the pool, the caller waiting in slices. Returns whether the check asked to stop.
bool prefixes_on_pool(ThreadPool& pool, Batch& batch, const StopCheck& stop) noexcept {
  // The whole index range is handed to the pool, so that only pool threads (with their own
  // parsers) do the parsing while this thread waits.
  std::optional<std::string> not_submitted = failure_of([&] {
    pool.submit([&pool, &batch]() noexcept {
      std::optional<std::string> thrown = failure_of([&] {
        pool.parallel_for(batch.lines.size(), [&batch](std::size_t i) { batch.run_line(i); });
      });
      if (thrown) batch.fail(std::move(*thrown));
      std::lock_guard lock(batch.mutex);
      batch.done = true;
      batch.finished.notify_all();
    });
  });
  if (not_submitted) {
    batch.fail(std::move(*not_submitted));
    return false;
  }
  bool stopped = false;
  std::unique_lock lock(batch.mutex);
  while (!batch.finished.wait_for(lock, kWaitSlice, [&] { return batch.done; })) {
    if (stopped) continue;
    lock.unlock();
    std::optional<std::string> thrown = failure_of([&] { stopped = stop_requested(stop); });
    if (thrown) batch.fail(std::move(*thrown));
    if (stopped) batch.cancel.store(true, std::memory_order_relaxed);
    lock.lock();
  }
  return stopped;
}

}  // namespace

Expected<BatchPrefixes, BatchError> command_prefixes(const std::vector<std::string>& lines,
                                                     const StopCheck& stop) {
  BatchPrefixes out;
  if (auto thrown = failure_of([&] { out.resize(lines.size()); }))
    return unexpected(BatchError{false, std::move(*thrown)});
  if (lines.empty()) return out;
  if (parse_on_caller(lines)) {
    if (auto failure = prefixes_on_caller(lines, out)) return unexpected(BatchError{false, std::move(*failure)});
    return out;
  }
  std::string error;
  ThreadPool* pool = nullptr;
  if (auto thrown = failure_of([&] { pool = command_pool().get(&error); }))
    return unexpected(BatchError{false, std::move(*thrown)});
  if (!pool) return unexpected(BatchError{false, "command pool builds: " + error});
  Batch batch{lines, out};
  if (prefixes_on_pool(*pool, batch, stop)) return unexpected(BatchError{true, {}});
  if (batch.failure) return unexpected(BatchError{false, std::move(*batch.failure)});
  return out;
}

}  // namespace lum::command
