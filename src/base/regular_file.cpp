#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <utility>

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
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;

// The error of a path that is neither a regular file nor a directory ("Operation not supported").
constexpr int kNotARegularFile = EOPNOTSUPP;

// How often the path is looked up and opened again when the file opened is not the one looked up.
constexpr int kOpenAttempts = 3;

// The error of a path that is no regular file, by its kind; 0 for a regular file.
int kind_error(mode_t mode) {
  if (S_ISREG(mode)) return 0;
  return S_ISDIR(mode) ? EISDIR : kNotARegularFile;
}

// A descriptor of the regular file at `path`, and its status; see read_whole_file for the errors.
Result<int> open_regular_file(const std::string& path, struct stat& st) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    struct stat looked {};
    if (::stat(path.c_str(), &looked) != 0) return os_error(errno);
    if (const int err = kind_error(looked.st_mode)) return os_error(err);
    int raw;
    do {
      raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return os_error(errno);
    Fd fd(raw);
    if (::fstat(fd.get(), &st) != 0) return os_error(errno);
    if (S_ISREG(st.st_mode) && st.st_dev == looked.st_dev && st.st_ino == looked.st_ino) {
      return fd.release();
    }
    // Another file took the path between the look-up and the open: look again.
  }
  return os_error(EAGAIN);
}

}  // namespace

Result<FileBytes> read_whole_file(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return os_error(EINVAL);
  try {
    struct stat st {};
    LUM_TRY_BIND(raw, open_regular_file(std::string(path), st));
    Fd fd(raw);

    // The size at open time is only a first guess: a live session may grow while it is read, and
    // some files (/proc) report no size at all. The read goes on until end of file.
    const std::size_t guess = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;

    FileBytes out;
    out.device = st.st_dev;
    out.inode = st.st_ino;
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
  } catch (const std::bad_alloc&) {
    return unexpected(Error::out_of_memory());
  } catch (const std::length_error&) {  // a size beyond any string's
    return unexpected(Error::out_of_memory());
  }
}

}  // namespace lum
