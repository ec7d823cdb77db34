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

Result<ThreadPool*> build_command_pool() {
  return ThreadPool::start(available_cpus(), [](std::size_t i) { return "lumetra-cmd-" + std::to_string(i); });
}

SharedPool& command_pool() {
  static SharedPool& cell = *new SharedPool(&build_command_pool, /*keep_failure=*/false);
  return cell;
}

// Runs `work` (which returns Result<Ok>); what it throws becomes an Internal error: the exception's
// own words, or a fixed text for anything that is no std::exception.
template <class Work>
Result<Ok> run_caught(Work&& work) noexcept {
  try {
    return work();
  } catch (const std::exception& e) {
    return internal_failure(e.what());
  } catch (...) {
    return internal_failure("command prefixes: unknown failure");
  }
}

// What the waiting caller and the pool's threads share about one batch; it lives on the caller's
// stack, and the caller leaves only after the pool's task has said `done`.
struct Batch {
  const std::vector<std::string>& lines;
  BatchPrefixes& out;
  std::atomic<bool> cancel{false};  // set on the first failure and on a stop
  std::mutex mutex;
  std::optional<Error> failure;  // the first failure; guarded by `mutex`
  std::condition_variable finished;
  bool done = false;  // guarded by `mutex`

  // Keeps the first failure and cancels the lines not done yet.
  void fail(Result<Ok> failed) {
    if (failed) return;
    {
      std::lock_guard lock(mutex);
      if (!failure) failure = std::move(failed).error();
    }
    cancel.store(true, std::memory_order_relaxed);
  }

  // One line, on a pool thread; skipped once the batch is cancelled.
  void run_line(std::size_t i) noexcept {
    if (cancel.load(std::memory_order_relaxed)) return;
    fail(run_caught([&]() -> Result<Ok> {
      LUM_TRY_BIND(prefixes, command_prefixes_worker(lines[i], &cancel));
      out[i] = std::move(prefixes);
      return Ok{};
    }));
  }
};

// Every line, in order, on the calling thread (with its own parser); the first failure ends it.
Result<Ok> prefixes_in_order(const std::vector<std::string>& lines, BatchPrefixes& out) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    LUM_TRY_BIND(prefixes, command_prefixes_worker(lines[i]));
    out[i] = std::move(prefixes);
  }
  return Ok{};
}

// Every line on the pool, the caller waiting in slices. Returns whether the check asked to stop.
bool prefixes_on_pool(ThreadPool& pool, Batch& batch, const StopCheck& stop) noexcept {
  // The whole index range is handed to the pool, so that only pool threads (with their own
  // parsers) do the parsing while this thread waits.
  Result<Ok> submitted = run_caught([&]() -> Result<Ok> {
    pool.submit([&pool, &batch]() noexcept {
      batch.fail(run_caught([&]() -> Result<Ok> {
        pool.parallel_for(batch.lines.size(), [&batch](std::size_t i) { batch.run_line(i); });
        return Ok{};
      }));
      std::lock_guard lock(batch.mutex);
      batch.done = true;
      batch.finished.notify_all();
    });
    return Ok{};
  });
  if (!submitted) {
    batch.fail(std::move(submitted));
    return false;
  }
  bool stopped = false;
  std::unique_lock lock(batch.mutex);
  while (!batch.finished.wait_for(lock, kWaitSlice, [&] { return batch.done; })) {
    if (stopped) continue;
    lock.unlock();
    batch.fail(run_caught([&]() -> Result<Ok> {
      stopped = stop_requested(stop);
      return Ok{};
    }));
    if (stopped) batch.cancel.store(true, std::memory_order_relaxed);
    lock.lock();
  }
  return stopped;
}

}  // namespace

Result<BatchPrefixes> command_prefixes(const std::vector<std::string>& lines, const StopCheck& stop) {
  BatchPrefixes out;
  LUM_TRY(run_caught([&]() -> Result<Ok> {
    out.resize(lines.size());
    return Ok{};
  }));
  if (lines.empty()) return out;
  if (parse_on_caller(lines)) {
    LUM_TRY(run_caught([&] { return prefixes_in_order(lines, out); }));
    return out;
  }
  ThreadPool* pool = nullptr;
  LUM_TRY(run_caught([&]() -> Result<Ok> {
    Result<ThreadPool*> built = command_pool().get();
    if (!built) return internal_failure("command pool builds: " + built.error().text);
    pool = *built;
    return Ok{};
  }));
  Batch batch{lines, out};
  if (prefixes_on_pool(*pool, batch, stop)) return stopped_by_caller();
  if (batch.failure) return unexpected(std::move(*batch.failure));
  return out;
}

}  // namespace lum::command
