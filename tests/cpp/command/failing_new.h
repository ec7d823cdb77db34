// For tests that make the global operator new fail on demand: while a thread has set the switch,
// every `new` of that thread throws std::bad_alloc (other threads are not touched).
#pragma once

namespace lum::testing {

void fail_allocations_on_this_thread(bool fail);

}  // namespace lum::testing
