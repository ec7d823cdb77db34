// For tests that make the global operator new fail on demand (a test program that links
// tests/cpp/failing_new.cpp): once a thread has armed it, every `new` of that thread after the
// given number of successful ones throws std::bad_alloc, until it disarms (other threads are not
// touched).
#pragma once

namespace lum::testing {

// After `after` more allocations of this thread succeed, every one fails until
// stop_failing_allocations(); 0 fails the next one. Resets the count of failures.
void fail_allocations_after(long after);
void stop_failing_allocations();
// How many allocations of this thread failed since it last armed.
long failed_allocations();

}  // namespace lum::testing
