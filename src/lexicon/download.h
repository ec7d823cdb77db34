// Download of a file over HTTP(S) with libcurl.
#pragma once

#include <string>

#include "base/error.h"

namespace lum::lexicon {

struct DownloadOptions {
  // A PEM file of certificate authorities to trust instead of the system's roots; empty: the system's.
  std::string ca_file;
};

// GETs `url` (following redirects, an HTTP error status counts as a failure, TLS peers verified) and
// streams the body through an 8 KiB buffer into a temporary file beside `dest`. Only a complete,
// non-empty body is renamed to `dest`; on every failure the temporary file is removed and `dest` is
// left as it was. The error is Internal, its text describes the failure. Before the download, the temporary files
// beside `dest` of processes that no longer exist (killed during a download) are removed.
Result<Ok> download_to_file(const std::string& url, const std::string& dest,
                            const DownloadOptions& options = {});

}  // namespace lum::lexicon
