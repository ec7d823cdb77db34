// White_Space trimming, blank texts and lines, and word counts.
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace lum {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\n\v\f\r a b \r\n", "a b"},
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x"},
      {"\xE2\x80\x80\xE2\x80\x8A x \xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "x"},
      // Not White_Space: zero width space U+200B, byte order mark U+FEFF, U+180E.
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},
      // Broken sequences are kept as they are.
      {"\xC2x\x85", "\xC2x\x85"},
      {"\xA0 x", "\xA0 x"},
      {"", ""},
      {"\xE3\x80\x80", ""},
      {"\u2028 a b\u00a0\u0085", "a b"},
      {" \t ", ""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(trim_ws(text), want);
    EXPECT_EQ(is_blank(text), want.empty());
  }
}

TEST(BlankLine, OnlyTabLineFeedFormFeedCarriageReturnAndSpace) {
  EXPECT_TRUE(is_blank_line(""));
  EXPECT_TRUE(is_blank_line(" \t\n\f\r"));
  EXPECT_FALSE(is_blank_line(" \v "));
  EXPECT_FALSE(is_blank_line("\xC2\xA0"));
  EXPECT_FALSE(is_blank_line("  x"));
}

TEST(WordCount, RunsOfNonWhiteSpaceBetweenUnicodeWhiteSpace) {
  EXPECT_EQ(word_count(""), 0u);
  EXPECT_EQ(word_count(" \t\u3000 "), 0u);
  EXPECT_EQ(word_count("a\u00a0b  c\u2028d"), 4u);
}

}  // namespace
}  // namespace lum
