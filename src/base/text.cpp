#include "base/text.h"

#include <cstddef>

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

std::uint64_t word_count(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::uint64_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    std::size_t len = 1;
    bool ws;
    if (b < 0x80) {
      ws = b == ' ' || (b >= '\t' && b <= '\r');
    } else if (b == 0xC2 || (b >= 0xE1 && b <= 0xE3)) {  // the lead bytes of the other White_Space
      len = lead_length(b);
      ws = len <= n - i && is_white_space(decode(p + i, len));
    } else {
      ws = false;
    }
    if (!ws && !in_word) ++words;
    in_word = !ws;
    // Word characters are passed a byte at a time: no White_Space character starts with a
    // continuation byte, so none is skipped.
    i += ws ? len : 1;
  }
  return words;
}

}  // namespace lum
