/*
 * Checks UTF-8 text one code point at a time with ICU's U8_NEXT. is_valid_utf8 rejects the text on
 * the first ill-formed sequence. is_alphabetic_word also needs every code point to have the
 * Unicode Alphabetic property.
 */
#include "lexicon/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace lum::lexicon {

namespace {

const uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// U8_NEXT / U8_PREV take int32_t offsets; longer texts are walked in a 64-bit index by hand below.
UChar32 next_char(std::string_view s, size_t& i) {
  const uint8_t* p = bytes_of(s);
  UChar32 c = p[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  int32_t off = 0;
  // Capping the length at 4 keeps it in int32_t for any text size. On ill-formed bytes, U8_NEXT
  // yields a negative c.
  int32_t len = static_cast<int32_t>(std::min<size_t>(s.size() - i, 4));
  U8_NEXT(p + i, off, len, c);
  i += static_cast<size_t>(off);
  return c;
}

}  // namespace

bool is_alphabetic_word(std::string_view utf8) {
  if (utf8.empty()) return false;
  for (size_t i = 0; i < utf8.size();) {
    UChar32 c = next_char(utf8, i);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    if (next_char(bytes, i) < 0) return false;
  }
  return true;
}

}  // namespace lum::lexicon
