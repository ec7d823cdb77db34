// Without the checked inline open() of the C library's headers, which would stand in for this one.
#undef _FORTIFY_SOURCE
#include "open_spy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>

namespace lum::testing {
namespace {

// Atomic so that a spy set on one thread is seen by the reader thread it starts; kinds is pushed
// without a lock.
std::atomic<OpenSpy*> current{nullptr};

int spied_open(const char* path, int flags, mode_t mode) {
  if (OpenSpy* spy = current.load()) {
    if (spy->before) spy->before(path);
    struct stat st {};
    // stat follows links, so a link to a FIFO records S_IFIFO. The kind is taken after the hook,
    // which may already have swapped the path.
    spy->kinds.push_back(::stat(path, &st) == 0 ? st.st_mode & S_IFMT : 0);
  }
  // Goes straight to the system call, since calling open() here would reach this function again.
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

mode_t mode_argument(int flags, va_list args) {
  // Only O_CREAT or O_TMPFILE bring a mode argument. O_TMPFILE is tested whole because it includes
  // the O_DIRECTORY bit.
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

}  // namespace

void set_open_spy(OpenSpy* spy) { current.store(spy); }

}  // namespace lum::testing

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = lum::testing::mode_argument(flags, args);
  va_end(args);
  return lum::testing::spied_open(path, flags, mode);
}
