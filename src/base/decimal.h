// Decimal integer texts read exactly: an optional sign, then ASCII digits only; no white space, no
// other form, and a value outside the target range is an error, never cut or wrapped. Both readers
// look at the given bytes only and keep nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace lum {

// True when the text is not empty and holds ASCII digits only.
bool all_ascii_digits(std::string_view s);

// An unsigned decimal number: one optional leading "+", then digits only, at most 2^64 - 1.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view s);

// The text (not trimmed) read as [+-]digits in the signed 64-bit range, or the standard integer
// reader's reason: "cannot parse integer from empty string", "invalid digit found in string" (any
// other character, however many digits there are, or a lone sign), "number too large to fit in target
// type" or "number too small to fit in target type". The reason is an Invalid error.
Result<std::int64_t> read_decimal_i64(std::string_view text);

}  // namespace lum
