// Download of a file over HTTP(S) with libcurl.
#pragma once

#include <string>

#include "base/error.h"

namespace lum::lexicon {

struct DownloadOptions {
  // A PEM file of certificate authorities to trust instead of the system's roots; empty: the system's.
  std::string ca_file;
};

// Whether a failure of the operating system with this errno may pass (no memory, no file descriptor
// or buffer left, try again): the call that met it fails, and nothing is judged by it.
bool passing_errno(int err);
// The error of such a failure: OutOfMemory for ENOMEM, else Os with the errno.
Error passing_error(int err);

// GETs `url` (following redirects, an HTTP error status counts as a failure, TLS peers verified) and
// streams the body through an 8 KiB buffer into a temporary file beside `dest`. Only a complete,
// non-empty body is renamed to `dest`; on every failure the temporary file is removed and `dest` is
// left as it was. A failure that may pass is OutOfMemory (the HTTP client found no memory) or the Os
// error of passing_errno (the temporary file could not be made for want of a descriptor); every other
// error is Internal, its text describes the failure. Before the download, the temporary files beside
// `dest` of processes that no longer exist (killed during a download) are removed. Throws
// std::bad_alloc when its own texts find no room.
Result<Ok> download_to_file(const std::string& url, const std::string& dest,
                            const DownloadOptions& options = {});

}  // namespace lum::lexicon
