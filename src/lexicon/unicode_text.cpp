#include "lexicon/unicode_text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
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
  int32_t len = static_cast<int32_t>(std::min<size_t>(s.size() - i, 4));
  U8_NEXT(p + i, off, len, c);
  i += static_cast<size_t>(off);
  return c;
}

UChar32 prev_char(std::string_view s, size_t& end) {
  const uint8_t* p = bytes_of(s);
  if (p[end - 1] < 0x80) return p[--end];
  size_t start = end >= 4 ? end - 4 : 0;
  int32_t off = static_cast<int32_t>(end - start);
  UChar32 c;
  U8_PREV(p + start, 0, off, c);
  end = start + static_cast<size_t>(off);
  return c;
}

}  // namespace

std::string to_lower_full(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // The root locale gives the language-independent mapping, with the final-sigma context rule.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(utf8);
  return out;
}

bool is_alphabetic_word(std::string_view utf8) {
  if (utf8.empty()) return false;
  for (size_t i = 0; i < utf8.size();) {
    UChar32 c = next_char(utf8, i);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return false;
  }
  return true;
}

std::string_view trim_white_space(std::string_view utf8) {
  size_t begin = 0;
  while (begin < utf8.size()) {
    size_t next = begin;
    UChar32 c = next_char(utf8, next);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  size_t end = utf8.size();
  while (end > begin) {
    size_t prev = end;
    UChar32 c = prev_char(utf8, prev);
    if (c < 0 || !u_isUWhiteSpace(c) || prev < begin) break;
    end = prev;
  }
  return utf8.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    if (next_char(bytes, i) < 0) return false;
  }
  return true;
}

}  // namespace lum::lexicon
