// Shared between stream_parse and the ParseStream class.
#pragma once

#include <optional>

#include "parse/stream.h"
#include "python/pyref.h"

namespace lum::py {

// A new ParseStream holding the receiving end; nullptr with the exception set (the receiving end is
// then released as when a stream is dropped).
PyObject* new_parse_stream(ResultChannel::Receiver receiver);

// Hands a converted item's memory to the parse pool for release, off the receiving thread: the item
// is moved from. When there is no pool, or no room to hand it over, the item is left to the caller,
// who releases it in place. Called without the interpreter lock.
void release_item(StreamItem&& item) noexcept;

// Releases a converted item (release_item, with the interpreter lock released around it); the item
// is empty afterwards, whatever memory is left. Called attached.
void release_detached(std::optional<StreamItem>& item);


}  // namespace lum::py
