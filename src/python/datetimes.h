// Entry timestamps into aware datetime objects.
//
// Runs attached to the interpreter and returns a new reference, or nullptr with the interpreter's
// exception set.
#pragma once

#include "python/pyref.h"

#include "event/records.h"

namespace lum::py {

// Aware datetime of an entry timestamp (microseconds truncated; a leap second becomes second 59
// with a UserWarning).
PyObject* timestamp_to_datetime(const Timestamp& t);

}  // namespace lum::py
