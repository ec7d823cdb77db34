// White space, trimming and word counts shared by every reader, recogniser, detector and scorer.
//
// Trimming removes the Unicode White_Space characters at both ends of a UTF-8 text; a text is blank
// when nothing is left. The ASCII blank-line test of the line readers is a different, narrower rule.
// All functions take views and return views into the same bytes; nothing is copied.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace lum {

// The Unicode White_Space code points.
inline constexpr std::array<char32_t, 25> kWhiteSpace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

constexpr bool is_white_space(char32_t c) {
  for (char32_t w : kWhiteSpace)
    if (w == c) return true;
  return false;
}

// Views with the White_Space characters removed at the start, the end, or both ends.
std::string_view trim_start_ws(std::string_view s);
std::string_view trim_end_ws(std::string_view s);
inline std::string_view trim_ws(std::string_view s) { return trim_end_ws(trim_start_ws(s)); }

// True when the text is empty or holds only White_Space characters.
inline bool is_blank(std::string_view s) { return trim_start_ws(s).empty(); }

// The number of words: maximal runs of characters that are not White_Space (ill-formed UTF-8
// bytes count as word characters). An empty or blank text has no words.
std::uint64_t word_count(std::string_view s);

// The line readers' blank test: empty, or only tab, line feed, form feed, carriage return and space.
// Stops at the first other byte; vertical tab and non-ASCII whitespace are not blank bytes.
constexpr bool is_blank_line(std::string_view line) {
  for (char c : line) {
    if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') return false;
  }
  return true;
}

}  // namespace lum
