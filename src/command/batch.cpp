// The fan-out of a batch over the command pool, its first failure and its stop.
#include "command/batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include <unistd.h>

#include "base/cpus.h"
#include "base/built_once.h"
#include "base/heap.h"
#include "base/thread_pool.h"
#include "command/prefixes.h"

namespace lum::command {

namespace {

// The caller waits in slices of this length and asks its check between them.
constexpr std::chrono::milliseconds kWaitSlice{100};

Result<ThreadPool*> build_command_pool() {
  return ThreadPool::start(available_cpus(), [](std::size_t i) { return "lumetra-cmd-" + std::to_string(i); });
}

// Built on first use (in each process, after a fork); a failed build is tried again by the next batch.
constinit BuiltOnce<ThreadPool> g_command_pool{&build_command_pool, AfterFork::Forget};
BuiltOnce<ThreadPool>& command_pool() { return g_command_pool; }

// Runs `work` (which returns Result<Ok>); what it throws becomes an error (error_of_exception).
template <class Work>
Result<Ok> run_caught(Work&& work) noexcept {
  try {
    return work();
  } catch (const std::exception& e) {
    return unexpected(error_of_exception(e.what()));
  } catch (...) {
    return unexpected(error_of_exception("command prefixes: unknown failure"));
  }
}

// What the waiting caller and the pool's task share about one batch: its lines, their results and
// the first failure. The caller and the task each hold it, so a caller that stops leaves at once;
// the task, whenever the pool comes to it, finds the batch cancelled and skips its lines, and a
// line being parsed gives up at its next progress check, touching nothing but this state.
struct Batch {
  explicit Batch(std::vector<std::string> taken)
      : lines(std::move(taken)), long_lines(std::any_of(lines.begin(), lines.end(), is_long_line)) {}

  const std::vector<std::string> lines;
  const bool long_lines;  // whether the heap is given back when the lines are done
  BatchPrefixes out;
  std::atomic<bool> cancel{false};  // set on the first failure and on a stop
  std::mutex mutex;
  std::optional<Error> failure;  // the first failure; guarded by `mutex`
  std::condition_variable finished;
  bool done = false;  // guarded by `mutex`

  // Keeps the first failure and cancels the lines not done yet.
  void fail(Result<Ok> failed) noexcept {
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

  // The pool's task: every line not cancelled (a stopped caller may be gone: the lines being parsed
  // give up, and the heap of a long one is given back all the same), then `done` for the caller.
  void run_all(ThreadPool& pool) noexcept {
    if (!cancel.load(std::memory_order_relaxed)) {
      fail(run_caught([&]() -> Result<Ok> {
        pool.parallel_for(lines.size(), [this](std::size_t i) { run_line(i); });
        return Ok{};
      }));
    }
    if (long_lines) give_back_free_heap();
    std::lock_guard lock(mutex);
    done = true;
    finished.notify_all();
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

// Every line on the pool, the caller waiting in slices and asking its check between them. The
// whole index range is handed to the pool, so that only pool threads (with their own parsers) do
// the parsing while this thread waits. Returns the results, or the first failure; at once the
// check's error when it throws, Stopped when it asks to stop, and an Internal error in a process
// forked during the wait (from a signal handler that the check ran), where the pool's task is not.
Result<BatchPrefixes> prefixes_on_pool(ThreadPool& pool, std::vector<std::string>& lines,
                                       const StopCheck& stop) {
  const pid_t process = getpid();
  std::shared_ptr<Batch> batch;
  LUM_TRY(run_caught([&]() -> Result<Ok> {
    batch = std::make_shared<Batch>(std::move(lines));
    batch->out.resize(batch->lines.size());
    pool.submit([&pool, batch]() noexcept { batch->run_all(pool); });
    return Ok{};
  }));
  std::unique_lock lock(batch->mutex);
  while (!batch->finished.wait_for(lock, kWaitSlice, [&] { return batch->done; })) {
    lock.unlock();
    bool stopped = false;
    Result<Ok> asked = run_caught([&]() -> Result<Ok> {
      stopped = stop_requested(stop);
      return Ok{};
    });
    if (!asked || stopped) {
      batch->cancel.store(true, std::memory_order_relaxed);
      if (!asked) return unexpected(std::move(asked).error());
      return stopped_by_caller();
    }
    if (getpid() != process)
      return internal_failure("command prefixes: the process forked during the batch");
    lock.lock();
  }
  if (batch->failure) return unexpected(std::move(*batch->failure));
  return std::move(batch->out);
}

}  // namespace

Result<BatchPrefixes> command_prefixes(std::vector<std::string> lines, const StopCheck& stop) {
  if (lines.empty()) return BatchPrefixes{};
  if (!parse_on_caller(lines)) {
    ThreadPool* pool = nullptr;
    LUM_TRY(run_caught([&]() -> Result<Ok> {
      Result<ThreadPool*> built = command_pool().get();
      if (!built) return internal_failure("command pool builds: " + built.error().text);
      pool = *built;
      return Ok{};
    }));
    return prefixes_on_pool(*pool, lines, stop);
  }
  BatchPrefixes out;
  LUM_TRY(run_caught([&] {
    out.resize(lines.size());
    return prefixes_in_order(lines, out);
  }));
  return out;
}

}  // namespace lum::command
