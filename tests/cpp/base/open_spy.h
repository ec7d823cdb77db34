// The test program's own open(): while a spy is set, every open() of the program (the readers' too;
// the tests check that the spy sees them) first runs the spy's hook with the path, then records the
// kind of file the path names at that moment, then opens it. Lets a test see what a reader opens, and change the path just before it does.
#pragma once

#include <sys/types.h>

#include <functional>
#include <vector>

namespace lum::testing {

struct OpenSpy {
  std::function<void(const char* path)> before;  // may be empty
  std::vector<mode_t> kinds;                     // S_IFMT of each path opened; 0 when it named nothing
};

// Sets the spy of the program's opens (nullptr: none). Opens of one thread at a time only.
void set_open_spy(OpenSpy* spy);

// Sets the spy for a scope.
class ScopedOpenSpy {
 public:
  explicit ScopedOpenSpy(OpenSpy& spy) { set_open_spy(&spy); }
  ~ScopedOpenSpy() { set_open_spy(nullptr); }
  ScopedOpenSpy(const ScopedOpenSpy&) = delete;
  ScopedOpenSpy& operator=(const ScopedOpenSpy&) = delete;
};

}  // namespace lum::testing
