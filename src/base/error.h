// The one error of the core, and Result<T>, the value-or-error every fallible core call returns.
//
// An Error says what went wrong (its kind) and carries what the caller needs to report it: the key of
// a missing member, the whole message of an invalid value or of an internal failure, the errno of an
// operating-system error. Errors travel up as values, one idiom everywhere: LUM_TRY / LUM_TRY_BIND
// (base/expected.h). The Python layer turns an Error into its exception in one place
// (python/boundary.h, raise_error); nothing below it knows how an error is shown.
//
// A message may hold any bytes, NULs included; it is kept whole up to the exception.
#pragma once

#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "base/expected.h"

namespace lum {

struct Error {
  enum class Kind : unsigned char {
    MissingField,  // a required member is absent or of another kind; `text` is the key (KeyError)
    Invalid,       // input that breaks its rules; `text` is the whole message (ValueError)
    Os,            // the operating system refused; `errnum` is its errno (the matching OSError)
    OutOfMemory,   // the input does not fit in the memory left (MemoryError)
    Internal,      // a broken invariant or a failing dependency; `text` is the message
    Stopped,       // the caller asked the call to stop (base/stop.h); the caller knows why
  };
  Kind kind = Kind::Internal;
  std::string text;
  int errnum = 0;

  static Error missing(std::string_view key) { return {Kind::MissingField, std::string(key), 0}; }
  static Error invalid(std::string message) { return {Kind::Invalid, std::move(message), 0}; }
  static Error os(int errnum) { return {Kind::Os, std::string(), errnum}; }
  static Error out_of_memory() { return {Kind::OutOfMemory, std::string(), 0}; }
  static Error internal(std::string message) { return {Kind::Internal, std::move(message), 0}; }
  static Error stopped() { return {Kind::Stopped, std::string(), 0}; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = Expected<T, Error>;

// The failed results, for `return missing_field("key");` and the like.
inline Unexpected<Error> missing_field(std::string_view key) { return {Error::missing(key)}; }
inline Unexpected<Error> invalid(std::string message) { return {Error::invalid(std::move(message))}; }
inline Unexpected<Error> os_error(int errnum) { return {Error::os(errnum)}; }
inline Unexpected<Error> internal_failure(std::string message) {
  return {Error::internal(std::move(message))};
}
inline Unexpected<Error> stopped_by_caller() { return {Error::stopped()}; }

// The text of an allocation failure, that of std::bad_alloc; short enough to be held in a string
// without an allocation.
inline std::string allocation_failure_text() { return std::bad_alloc().what(); }

// The error of a caught exception, for a handler that must not throw: Internal with the exception's
// text (`what`); when there is no memory for that text, Internal with the allocation failure text,
// which needs none; OutOfMemory when not even that can be made.
inline Error error_of_exception(const char* what) noexcept {
  try {
    return Error::internal(what);
  } catch (...) {
  }
  try {
    return Error::internal(allocation_failure_text());
  } catch (...) {
  }
  return Error::out_of_memory();
}

}  // namespace lum
