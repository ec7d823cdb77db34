#include "protocol/text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

namespace lum {
namespace {

// Decodes the well-formed UTF-8 sequence of `len` bytes at p; U+FFFFFFFF when it is not one.
char32_t decode(const unsigned char* p, std::size_t len) {
  constexpr char32_t bad = 0xFFFFFFFF;
  switch (len) {
    case 1:
      return p[0] < 0x80 ? p[0] : bad;
    case 2:
      if ((p[0] & 0xE0) != 0xC0 || (p[1] & 0xC0) != 0x80) return bad;
      return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3:
      if ((p[0] & 0xF0) != 0xE0 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return bad;
      return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return bad;
  }
}

// Byte length of the sequence announced by a lead byte (1 to 3 for every White_Space character).
std::size_t lead_length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  return 0;
}

}  // namespace

std::string_view trim_start_ws(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0, n = s.size();
  while (i < n) {
    std::size_t len = lead_length(p[i]);
    if (len == 0 || len > n - i || !is_white_space(decode(p + i, len))) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end_ws(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  while (n > 0) {
    // Step back over continuation bytes to the lead byte of the last character (at most 3 bytes).
    std::size_t start = n - 1;
    while (start > 0 && n - start < 3 && (p[start] & 0xC0) == 0x80) --start;
    std::size_t len = n - start;
    if (lead_length(p[start]) != len || !is_white_space(decode(p + start, len))) break;
    n = start;
  }
  return s.substr(0, n);
}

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

}  // namespace lum
