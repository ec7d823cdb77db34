// parse_print_result's work: the envelope read into records, then the records into host objects.
#pragma once

#include "python/pyref.h"

#include <string_view>

#include "event/print_result.h"

namespace lum::py {

// Both phases. A malformed envelope raises its KeyError or ValueError before any Python object is
// made or `lumetra.models` is imported. Returns a new PrintResult object, or nullptr with the
// exception set.
PyObject* read_print_result(std::string_view raw);

// The second phase alone: the records of a whole envelope into one PrintResult object; a new
// reference, or nullptr with the exception set.
PyObject* print_result_to_model(const PrintResult& r);

}  // namespace lum::py
