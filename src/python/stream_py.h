// Shared between stream_parse and the ParseStream class.
#pragma once

#include "parse/stream.h"
#include "python/pyref.h"

namespace lum::py {

// A new ParseStream holding the receiving end; nullptr with the exception set (the receiving end is
// then released as when a stream is dropped).
PyObject* new_parse_stream(ResultChannel::Receiver receiver);

// Releases a converted item's memory on the parse pool, off the receiving thread (or here when
// there is no pool). Called without the interpreter lock.
void release_item(StreamItem&& item);


}  // namespace lum::py
