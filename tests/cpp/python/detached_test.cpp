// Regions that run with the interpreter lock released, under an allocator that fails on demand: a
// failure inside one never leaves it without the thread's state, and what the region held is freed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "python/boundary.h"
#include "python/stream_py.h"

#include "../failing_new.h"

namespace {

using lum::py::Ref;

bool attached() { return PyGILState_Check() == 1; }

// A converted item that holds one of the stream's permits: the permit's pool is shared with the
// item, so the pool's use count tells whether the item is still alive.
std::optional<lum::StreamItem> item_with(const std::shared_ptr<lum::PermitPool>& permits) {
  permits->acquire();
  std::optional<lum::StreamItem> item(std::in_place);
  item->path = "a.jsonl";
  item->events.resize(3);
  item->permit = lum::Permit(permits);
  return item;
}

bool freed_within(const std::shared_ptr<lum::PermitPool>& permits, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (permits.use_count() > 1) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Releasing a converted item hands it to the parse pool without the interpreter lock. When that
// hand-off fails for want of memory (making the pool's copy of the item, or queueing its release),
// the item is freed on the calling thread, and the thread comes back attached, with no exception.
TEST(Detached, AnItemWhoseReleaseFindsNoMemoryIsFreedHere) {
  auto permits = std::make_shared<lum::PermitPool>(1);
  {
    auto item = item_with(permits);  // builds the pool
    lum::py::release_detached(item);
    ASSERT_TRUE(freed_within(permits, std::chrono::seconds(10)));
  }
  // The copy for the pool is the first allocation of the release; the queue of the pool allocates
  // one time in many, so the second case runs until its failure has struck inside the queueing.
  long struck_in_queue = 0;
  for (long after : {0L, 1L}) {
    for (int round = 0; round < (after == 0 ? 1 : 256) && !(after == 1 && struck_in_queue); ++round) {
      SCOPED_TRACE(after);
      auto item = item_with(permits);
      lum::testing::fail_allocations_after(after);
      PyObject* r = lum::py::guard([&]() -> PyObject* {
        lum::py::release_detached(item);
        Py_RETURN_NONE;
      });
      lum::testing::stop_failing_allocations();
      long failures = lum::testing::failed_allocations();
      ASSERT_TRUE(attached());
      ASSERT_EQ(r, Py_None) << (PyErr_Occurred() ? "an exception is set" : "");
      Py_DECREF(r);
      EXPECT_FALSE(item.has_value());
      if (failures > 0) {
        // Freed at once, here.
        EXPECT_EQ(permits.use_count(), 1);
        if (after == 1) ++struck_in_queue;
      }
      ASSERT_TRUE(freed_within(permits, std::chrono::seconds(10)));
    }
  }
  EXPECT_GT(struck_in_queue, 0);
}

}  // namespace
