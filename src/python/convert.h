// Conversion of transcript records into the host package's model objects (`lumetra.models`).
//
// Every function runs attached to the interpreter and returns a new reference, or nullptr with the
// interpreter's exception set. When the interpreter cannot create a basic object (str, int, float,
// list, dict, tuple), the pending exception is reported as unraisable and InternalFailure is thrown;
// the boundary's guard turns it into the module's internal-failure exception.
//
// The pieces the conversions are made of live beside it: basic objects in python/builders.h, str
// caches in python/str_caches.h, class lookups in python/model_classes.h, JSON values in
// python/json_object.h, datetimes in python/datetimes.h.
#pragma once

#include "python/pyref.h"

#include <vector>

#include "event/records.h"
#include "python/builders.h"
#include "python/datetimes.h"
#include "python/json_object.h"
#include "python/model_classes.h"
#include "python/str_caches.h"

namespace lum::py {

// Per-batch reuse of repeated texts; optional for every conversion below.
struct ConvertCache {
  StrCache session_id, cwd, git_branch, version, entrypoint, model, subtype;
  StrCache uuid;  // an entry's parent is most often the entry before it
};

PyObject* entry_meta_to_model(const EntryMeta& m, ConvertCache* cache = nullptr);
PyObject* usage_to_model(const Usage& u);
PyObject* block_to_model(const ContentBlock& b);
// Every block, in order.
PyObject* blocks_to_tuple(const std::vector<ContentBlock>& blocks);
// Text blocks first, then tool_result blocks; () for text content.
PyObject* user_blocks_to_tuple(const UserContent& content);
PyObject* event_to_model(const Event& e, ConvertCache* cache = nullptr);

}  // namespace lum::py
