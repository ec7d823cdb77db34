// A strict RFC 3339 date-time parser that keeps the date and time as written and the UTC offset.
//
// Accepted: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", with "t" or a space in place of "T" and
// "z" in place of "Z". The fraction has at least one digit; digits beyond the ninth are read and
// dropped. A second of 60 is accepted only at 23:59 UTC.
#pragma once

#include <string_view>

#include "base/expected.h"
#include "event/records.h"

namespace lum {

// Why a text is not a date-time; the reason texts below are the parser's whole vocabulary.
enum class TimestampError : unsigned char {
  OutOfRange,      // a field beyond its range (month 13, hour 24, offset hour 24, ...)
  Impossible,      // no such date or time (February 30, a leap second not at 23:59 UTC)
  NotEnough,       // (not produced by the fixed format; part of the vocabulary)
  Invalid,         // a character that does not belong where it stands
  TooShort,        // the text ends before the date-time is complete
  TooLong,         // characters after a complete date-time
  BadFormat,       // (not produced by the fixed format; part of the vocabulary)
};

std::string_view timestamp_error_text(TimestampError e);

Expected<Timestamp, TimestampError> parse_timestamp(std::string_view text);

}  // namespace lum
