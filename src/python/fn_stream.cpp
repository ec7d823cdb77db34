// stream_parse: parses many transcript files in parallel on the parse pool; the results are taken
// from the returned ParseStream.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "base/heap.h"
#include "parse/pool_size.h"
#include "parse/prefilter.h"
#include "parse/stream.h"
#include "python/boundary.h"
#include "python/functions.h"
#include "python/stream_py.h"
#include "base/built_once.h"
#include "base/thread_pool.h"

namespace lum::py {

namespace {

std::string parse_thread_name(std::size_t i) { return "lumetra-parse-" + std::to_string(i); }

Result<lum::ThreadPool*> build_parse_pool() {
  std::size_t n = parse_pool_size(std::getenv("LUMETRA_PARSE_THREADS"), available_cpus());
  return lum::ThreadPool::start(n, &parse_thread_name);
}

// Built on the first producer thread that needs it (in each process, after a fork); a failed build is
// tried again by the next stream.
constinit lum::BuiltOnce<lum::ThreadPool> g_parse_pool{&build_parse_pool, lum::AfterFork::Forget};
lum::BuiltOnce<lum::ThreadPool>& parse_pool() { return g_parse_pool; }

void producer_main(const std::shared_ptr<ProducerState>& state) noexcept {
  try {
    Result<lum::ThreadPool*> built = parse_pool().get();
    if (!built) {
      std::fprintf(stderr, "lumetra: internal failure: parse pool builds: %s\n", built.error().text.c_str());
      return;  // the state goes with the thread: the stream ends without results
    }
    lum::ThreadPool* pool = *built;
    run_stream_pipeline(
        std::move(*state), [pool](std::function<void()> task) { pool->submit(std::move(task)); },
        [pool](std::size_t n, const std::function<void(std::size_t)>& fn) { pool->parallel_for(n, fn); });
  } catch (const std::bad_alloc&) {
    // No room to build the pool or to start handing out files: the files not handed out yield no
    // result, as files that cannot be read; the stream ends once the handed-out ones are in.
  }
}

// paths -> input pairs; false with the exception set.
bool convert_paths(PyObject* paths, std::vector<InputPair>& out) {
  if (PyUnicode_Check(paths)) {
    PyErr_SetString(PyExc_TypeError, "a 'str' is not taken as a sequence of path pairs");
    return fail_arg("paths"), false;
  }
  if (!PySequence_Check(paths)) {
    type_mismatch(paths, "Sequence");
    return fail_arg("paths"), false;
  }
  if (PyList_Check(paths) || PyTuple_Check(paths)) out.reserve(std::size_t(Py_SIZE(paths)));
  Ref it = Ref::steal(PyObject_GetIter(paths));
  if (!it) return fail_arg("paths"), false;
  for (;;) {
    Ref item = Ref::steal(PyIter_Next(it.get()));
    if (!item) {
      if (PyErr_Occurred()) return fail_arg("paths"), false;
      break;
    }
    if (!PyTuple_Check(item.get())) {
      type_mismatch(item.get(), "tuple");
      return fail_arg("paths"), false;
    }
    Py_ssize_t len = PyTuple_GET_SIZE(item.get());
    if (len != 2) {
      PyErr_Format(PyExc_ValueError, "expected tuple of length %d, but got tuple of length %zd", 2, len);
      return false;
    }
    auto path = to_str(PyTuple_GET_ITEM(item.get(), 0));
    if (!path) return fail_arg("paths"), false;
    double weight = PyFloat_AsDouble(PyTuple_GET_ITEM(item.get(), 1));
    if (weight == -1.0 && PyErr_Occurred()) return fail_arg("paths"), false;
    out.push_back(InputPair{std::string(*path), weight});
  }
  return true;
}

}  // namespace

void release_item(StreamItem&& item) noexcept {
  StreamItem* owned = nullptr;
  try {
    // Built: an item exists only after its producer built the pool (when not, the item stays).
    Result<lum::ThreadPool*> pool = parse_pool().get();
    if (!pool) return;
    owned = new StreamItem(std::move(item));
    (*pool)->submit([owned] {
      const bool long_lines = owned->long_lines;
      delete owned;
      if (long_lines) give_back_free_heap();  // once per item of a file with long lines
    });
  } catch (...) {
    // No room to hand the item over (std::bad_alloc): it is released here, on the calling thread
    // (by the caller when it was never moved).
    delete owned;
  }
}

PyObject* stream_parse(PyObject*, PyObject* const* argv) {
  std::vector<InputPair> pairs;
  if (!convert_paths(argv[0], pairs)) return nullptr;
  auto prefetch = to_u64(argv[1]);
  if (!prefetch) return fail_arg("prefetch");
  std::optional<std::string_view> spec;
  if (argv[2]) {
    spec = to_str(argv[2]);
    if (!spec) return fail_arg("spec_json");
  }
  std::shared_ptr<const StreamFilter> filter;
  if (spec) {
    auto f = read_stream_filter(*spec);
    if (!f) return raise_error(f.error());
    filter = std::make_shared<const StreamFilter>(std::move(f).value());
  }

  std::size_t cap = *prefetch > 1 ? std::size_t(*prefetch) : 1;
  auto state = std::make_shared<ProducerState>();
  auto [tx, receiver] = ResultChannel::make(cap);
  state->results = std::move(tx);
  state->permits = std::make_shared<PermitPool>(cap);
  state->pairs = std::move(pairs);
  state->filter = std::move(filter);

  if (!start_thread([state] { producer_main(state); }, std::string()))
    return raise_error(Error::internal("failed to spawn thread"));
  return new_parse_stream(std::move(receiver));
}

}  // namespace lum::py
