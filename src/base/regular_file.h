// The one reader of the user's regular files (transcripts, the lemmatiser's model): a path is read
// only when it names a regular file, and nothing else is ever opened.
//
// The path's kind is looked up before the open (following symbolic links), so a FIFO, a socket or a
// device is refused without being opened: opening a device can act on it (a tape rewinds, a watchdog
// starts), opening a FIFO can wait for a writer, and a socket or a terminal cannot be opened at all.
// The open itself does not block and takes no controlling terminal (O_NONBLOCK, O_NOCTTY), and the
// descriptor is checked to hold the same regular file (device and inode) that was looked up: a path
// swapped in between is looked up again, so what is read is always a regular file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lum {

// A whole file's bytes, with room after them so that the JSON reader may parse lines in place.
struct FileBytes {
  std::string buffer;  // the bytes, followed by readable padding
  std::size_t size = 0;
  dev_t device = 0;  // the file that was read
  ino_t inode = 0;
  std::string_view bytes() const { return std::string_view(buffer.data(), size); }
  std::size_t readable_after() const { return buffer.size() - size; }
};

// Reads the whole regular file, up to its end even when it grows meanwhile or reports no size
// (/proc). Errors, all Os with an errno but one: a path holding a NUL byte EINVAL; a directory
// EISDIR; anything else that is not a regular file (a FIFO, a socket, a device, /dev/tty) EOPNOTSUPP,
// at once and without opening it; a path that names another file at each of a few looks and opens
// EAGAIN; the errno of a failed look-up, open or read (ENOENT, EACCES, EMFILE, ...); OutOfMemory when
// the bytes find no room.
Result<FileBytes> read_whole_file(std::string_view path);

}  // namespace lum
