// A strict RFC 3339 date-time parser that keeps the date and time as written and the UTC offset.
//
// Accepted: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", with "t" or a space in place of "T" and
// "z" in place of "Z". The fraction has at least one digit; digits beyond the ninth are read and
// dropped. A second of 60 is accepted only at 23:59 UTC.
#pragma once

#include <string_view>

#include "base/error.h"
#include "event/records.h"

namespace lum {

// The date-time of `text`, or an Invalid error whose text is the reason: "input is out of range" (a
// field beyond its range: month 13, hour 24, offset hour 24, ...), "no possible date and time matching
// input" (February 30, a leap second not at 23:59 UTC), "input contains invalid characters" (a
// character that does not belong where it stands), "premature end of input" or "trailing input".
Result<Timestamp> parse_timestamp(std::string_view text);

}  // namespace lum
