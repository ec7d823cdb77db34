#include "event/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <simdjson.h>

namespace lum {

namespace {

// Closes a file descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;

// The error of a path that is neither a regular file nor a directory ("Operation not supported").
constexpr int kNotARegularFile = EOPNOTSUPP;

}  // namespace

Result<FileBytes> read_whole_file(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return os_error(EINVAL);
  const std::string cpath(path);
  // Opened without blocking, so that a FIFO without a writer (or a device that waits) does not hold
  // the thread here; its kind is checked before anything is read.
  int raw;
  do {
    raw = ::open(cpath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return os_error(errno);
  Fd fd(raw);

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  // A FIFO, socket or device may never end (or wait for ever, or never stop giving bytes).
  if (!S_ISREG(st.st_mode)) return os_error(kNotARegularFile);

  // The size at open time is only a first guess: a live session may grow while it is read, and some
  // files (/proc) report no size at all. The read goes on until end of file.
  const std::size_t guess = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;

  FileBytes out;
  out.buffer.resize(guess + 1 + kPadding);
  for (;;) {
    if (out.buffer.size() - out.size < kPadding + 1)
      out.buffer.resize(std::max(out.buffer.size() * 2, out.size + 64 * 1024 + kPadding));
    const std::size_t room = out.buffer.size() - out.size - kPadding;
    const ssize_t n = ::read(fd.get(), out.buffer.data() + out.size, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    out.size += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace lum
