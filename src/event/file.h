// Reading a transcript file in one piece.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lum {

// A whole file's bytes, with room after them so that the JSON reader may parse lines in place.
struct FileBytes {
  std::string buffer;  // the bytes, followed by readable padding
  std::size_t size = 0;
  std::string_view bytes() const { return std::string_view(buffer.data(), size); }
  std::size_t readable_after() const { return buffer.size() - size; }
};

// Reads the whole regular file, up to its end even when it grows meanwhile or reports no size
// (/proc). An operating-system error while opening or reading the file is an Os error with its
// errno; a path holding a NUL byte fails with EINVAL, a directory with EISDIR, and any other path
// that is not a regular file (a FIFO, a socket, a device such as /dev/zero) with EOPNOTSUPP, at once:
// the file is opened without blocking and its kind checked before anything is read.
Result<FileBytes> read_whole_file(std::string_view path);

}  // namespace lum
