// Shell command prefixes: the command lines are parsed with the interpreter lock released, in
// parallel on the module's command pool, or on the calling thread for a batch too small to gain from
// the pool.
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <stdexcept>
#include <vector>

#include "command/prefixes.h"
#include "parse/pool_size.h"
#include "python/boundary.h"
#include "python/builders.h"
#include "python/functions.h"
#include "base/thread_pool.h"

namespace lum::py {

namespace {

Result<ThreadPool*> build_command_pool() {
  return ThreadPool::start(available_cpus(), [](std::size_t i) { return "lumetra-cmd-" + std::to_string(i); });
}

// The process-wide pool that runs the per-line parses; each of its threads keeps its own bash
// parser. Built on first use (in each process, after a fork), never torn down; a failed build is
// tried again by the next call.
ThreadPool& command_pool() {
  static SharedPool& cell = *new SharedPool(&build_command_pool, /*keep_failure=*/false);
  Result<ThreadPool*> pool = cell.get();
  if (!pool) throw std::runtime_error("command pool builds: " + pool.error().text);
  return **pool;
}

// The first failure of any line; the others are dropped.
class FirstFailure {
 public:
  void set(Error error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(error);
  }
  std::optional<Error> take() {
    std::lock_guard lock(mutex_);
    return std::move(error_);
  }

 private:
  std::mutex mutex_;
  std::optional<Error> error_;
};

// Runs `work`; what it throws becomes an Internal error: the exception's own words, or a fixed text
// for anything that is no std::exception.
template <class Work>
std::optional<Error> failure_of(Work&& work) noexcept {
  try {
    work();
  } catch (const std::exception& e) {
    return Error::internal(e.what());
  } catch (...) {
    return Error::internal("command prefixes: unknown failure");
  }
  return std::nullopt;
}

// Runs the worker on every line, in order, on the calling thread (with its own parser). Never
// throws, like prefixes_on_pool.
std::optional<Error> prefixes_on_caller(const std::vector<std::string>& lines,
                                        std::vector<std::vector<std::string>>& out) noexcept {
  std::optional<Error> failure;
  std::optional<Error> thrown = failure_of([&] {
    for (std::size_t i = 0; i < lines.size() && !failure; ++i) {
      auto r = command::command_prefixes_worker(lines[i]);
      if (r)
        out[i] = std::move(*r);
      else
        failure = std::move(r).error();
    }
  });
  return thrown ? thrown : failure;
}

// Runs the worker on every line on the pool and waits. Never throws: every failure, including one
// in the pool itself, comes back as an error.
std::optional<Error> prefixes_on_pool(const std::vector<std::string>& lines,
                                      std::vector<std::vector<std::string>>& out) noexcept {
  FirstFailure failure;
  auto keep = [&](std::optional<Error> thrown) {
    if (thrown) failure.set(std::move(*thrown));
  };
  keep(failure_of([&] {
    ThreadPool& pool = command_pool();
    auto one = [&](std::size_t i) noexcept {
      keep(failure_of([&] {
        auto r = command::command_prefixes_worker(lines[i]);
        if (r)
          out[i] = std::move(*r);
        else
          failure.set(std::move(r).error());
      }));
    };
    // The whole index range is handed to the pool, so that only pool threads (with their own
    // parsers) do the parsing while this thread waits.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    pool.submit([&]() noexcept {
      keep(failure_of([&] { pool.parallel_for(lines.size(), one); }));
      std::lock_guard lock(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  }));
  return failure.take();
}

}  // namespace

PyObject* command_prefixes(PyObject*, PyObject* const* argv) {
  auto lines = to_str_list(argv[0]);
  if (!lines) return fail_arg("commands");

  std::vector<std::vector<std::string>> prefixes(lines->size());
  std::optional<Error> failure;
  if (!lines->empty()) {
    Py_BEGIN_ALLOW_THREADS
    failure = command::parse_on_caller(*lines) ? prefixes_on_caller(*lines, prefixes)
                                               : prefixes_on_pool(*lines, prefixes);
    Py_END_ALLOW_THREADS
  }
  if (failure) return raise_error(*failure);

  Ref result = Ref::steal(PyList_New(static_cast<Py_ssize_t>(prefixes.size())));
  if (!result) return nullptr;
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    const auto& found = prefixes[i];
    Ref inner = Ref::steal(PyList_New(static_cast<Py_ssize_t>(found.size())));
    if (!inner) return nullptr;
    for (std::size_t k = 0; k < found.size(); ++k) {
      PyList_SET_ITEM(inner.get(), static_cast<Py_ssize_t>(k), new_str(found[k]));
    }
    PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), inner.release());
  }
  return result.release();
}

}  // namespace lum::py
