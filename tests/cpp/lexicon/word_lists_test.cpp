// Word-score lists: the reader, the two built-in lists and the polarity of a lemma.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "lexicon/unicode_text.h"
#include "lexicon/word_list_texts.h"
#include "lexicon/word_lists.h"
#include "base/text.h"
#include "protocol/text.h"

#include "../case_name.h"

namespace lum::lexicon {
namespace {

// One parameter set: a name that becomes the test's name, a list text, and the word-to-score map
// that parsing it must give.
struct ListCase {
  const char* name;
  std::string text;
  std::map<std::string, std::int32_t> expected;
};

class ParseWordScoreListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(ParseWordScoreListTest, ReadsTheLinesItCan) {
  WordScoreMap map = parse_word_score_list(GetParam().text);
  // Copying into std::map compares by sorted key, whatever order WordScoreMap iterates in.
  std::map<std::string, std::int32_t> got(map.begin(), map.end());
  EXPECT_EQ(got, GetParam().expected);
}

// Each line is word, TAB, score. The word is kept byte for byte, while the score is trimmed of
// Unicode White_Space and may carry one sign. A repeated word keeps its last score, and a line
// that cannot be read is dropped without losing the other lines.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseWordScoreListTest,
    ::testing::Values(
        ListCase{"LastLineOfAWordWins", "a\t1\na\t2\n", {{"a", 2}}},
        ListCase{"SignAndWhiteSpaceAroundTheScore", "w\t +3 \r\n", {{"w", 3}}},
        ListCase{"UnicodeWhiteSpaceIsTrimmed", "w\t\u00a0-4\u3000\n", {{"w", -4}}},
        ListCase{"LastLineWithoutLineFeed", "a\t1\nb\t-2", {{"a", 1}, {"b", -2}}},
        ListCase{"EmptyWord", "\t5\n", {{"", 5}}},
        ListCase{"WordIsNotTrimmed", " good \t3\n", {{" good ", 3}}},
        ListCase{"Int32Limits", "lo\t-2147483648\nhi\t2147483647\n", {{"lo", INT32_MIN}, {"hi", INT32_MAX}}},
        // A TAB is White_Space: a second one at either end of the score is trimmed away; only one
        // inside the score makes the line unreadable.
        ListCase{"TabsAroundTheScoreAreTrimmed", "a\t\t1\t\nb\t1\t2\n", {{"a", 1}}},
        ListCase{"UnreadableLinesAreSkipped",
                 "notab\nempty\t\nsign\t-\nfrac\t1.5\nbig\t99999999999\nover\t2147483648\n"
                 "two\t1\t2\nplusminus\t+-1\nspace\t1 2\nok\t7\n\n",
                 {{"ok", 7}}},
        ListCase{"EmptyText", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Walks the built-in text line by line and looks each word up in base_lexicon. A word missing from
// base_lexicon makes at() throw, which fails the test.
TEST(BuiltInLists, BaseListHasTheSingleWordEntriesInByteOrder) {
  std::string_view text = base_word_list_text();
  ASSERT_FALSE(text.empty());
  // The loop below needs this LF. Without it, find would return npos, npos + 1 would wrap to 0,
  // and remove_prefix(0) would loop for ever on the last line.
  ASSERT_EQ(text.back(), '\n');
  std::vector<std::string> words;
  std::map<std::int32_t, int> per_score;
  const WordScoreMap& base = base_lexicon();
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf + 1);
    size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string_view::npos) << line;
    std::string word(line.substr(0, tab));
    EXPECT_EQ(word.find(' '), std::string::npos);
    EXPECT_EQ(lum::to_lower_full(word), word);
    words.push_back(word);
    ++per_score[base.at(word)];
  }
  // The distribution below sums to the same count: 16+47+368+1406+354 = 2191 negative plus
  // 246+626+230+54+5 = 1161 positive gives 3352. No word scores 0.
  EXPECT_EQ(words.size(), 3352u);
  EXPECT_EQ(base.size(), 3352u);
  // std::string compares as unsigned bytes, so this checks byte order. With the adjacent_find
  // check, the words are strictly ascending, so no word appears twice.
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
  EXPECT_EQ(std::adjacent_find(words.begin(), words.end()), words.end());
  const std::map<std::int32_t, int> distribution = {{-5, 16},  {-4, 47},  {-3, 368}, {-2, 1406}, {-1, 354},
                                                    {1, 246},  {2, 626},  {3, 230},  {4, 54},    {5, 5}};
  EXPECT_EQ(per_score, distribution);
  EXPECT_EQ(std::count_if(words.begin(), words.end(), [](auto& w) { return w.find('-') != std::string::npos; }),
            26);
}

// The expected text is rebuilt from these pairs and compared whole, so the order, the TABs and the
// final LF must all match.
TEST(BuiltInLists, OverrideListInItsOrder) {
  const std::vector<std::pair<std::string, std::int32_t>> expected = {
      {"absurd", -2},     {"break", -2},     {"broken", -3},  {"bug", -2},         {"cease", -3},
      {"continue", 2},    {"correct", 2},    {"crisp", 2},    {"done", 2},         {"exactly", 2},
      {"finally", 2},     {"fix", 2},        {"flaky", -2},   {"freeze", -2},      {"garbage", -3},
      {"guess", -2},      {"guessing", -2},  {"halt", -3},    {"hang", -2},        {"impossible", -2},
      {"incorrect", -2},  {"incredible", 3}, {"magic", 2},    {"neat", 2},         {"nightmare", -3},
      {"nope", -2},       {"proceed", 2},    {"quit", -3},    {"regression", -2},  {"resume", 2},
      {"ship", 2},        {"slow", -2},      {"smooth", 2},   {"solve", 2},        {"stop", -3},
      {"tight", 2},       {"trash", -3},     {"work", 2}};
  std::string text;
  for (const auto& [w, s] : expected) text += w + "\t" + std::to_string(s) + "\n";
  EXPECT_EQ(override_word_list_text(), text);
}

// Sorting first keeps the front and back checks independent of the order lexicon_overrides
// returns.
TEST(LexiconOverrides, AllEntriesOfTheOverrideMap) {
  auto entries = lexicon_overrides();
  ASSERT_EQ(entries.size(), 38u);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries.front(), (std::pair<std::string, std::int32_t>{"absurd", -2}));
  EXPECT_EQ(entries.back(), (std::pair<std::string, std::int32_t>{"work", 2}));
}

struct PolarityCase {
  const char* lemma;
  std::int32_t polarity;
  const char* name = nullptr;  // when the lemma's own name would repeat another case's
};

class LemmaPolarityTest : public ::testing::TestWithParam<PolarityCase> {};

TEST_P(LemmaPolarityTest, Scores) { EXPECT_EQ(lemma_polarity(GetParam().lemma), GetParam().polarity); }

INSTANTIATE_TEST_SUITE_P(
    Lemmas, LemmaPolarityTest,
    ::testing::Values(PolarityCase{"Stop", -3},         // override wins over the general -1
                      PolarityCase{"broken", -3}, PolarityCase{"solve", 2}, PolarityCase{"garbage", -3},
                      PolarityCase{"yes", 0},           // general score 1 counts as neutral
                      PolarityCase{"sorry", 0},         // general score -1
                      PolarityCase{"good", 3}, PolarityCase{"WTF", -4}, PolarityCase{"Well-Being", 2},
                      PolarityCase{"na\u00efve", -2}, PolarityCase{"NA\u00cfVE", -2}, PolarityCase{"gr8", 3},
                      PolarityCase{"", 0}, PolarityCase{"lumetra", 0}, PolarityCase{" good", 0, "leading_space_good"},
                      PolarityCase{"good ", 0, "trailing_space_good"}),
    [](const auto& info) {
      // A case with its own name uses it; the others take a name made from the lemma by case_name.
      return info.param.name ? std::string(info.param.name) : testing::case_name(info.param.lemma);
    });

struct LowerCase {
  const char* in;
  const char* out;
};

class ToLowerFullTest : public ::testing::TestWithParam<LowerCase> {};

// The lowered text can grow longer than its input. For example, U+0130 (2 bytes in UTF-8) becomes
// "i" plus U+0307, which is 1 + 2 = 3 bytes.
TEST_P(ToLowerFullTest, FullDefaultMapping) { EXPECT_EQ(lum::to_lower_full(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Texts, ToLowerFullTest,
    ::testing::Values(LowerCase{"ABC", "abc"},
                      // Capital sigma: final at the end of a word, medial inside it.
                      LowerCase{"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},
                      LowerCase{"\u03a3\u0391", "\u03c3\u03b1"},
                      // Dotted capital I lowers to i and a combining dot (one character becomes two).
                      LowerCase{"\u0130", "i\u0307"}, LowerCase{"", ""}),
    [](const auto& info) { return testing::case_name(info.param.in); });

struct AlphaCase {
  const char* word;
  bool alphabetic;
  const char* name = nullptr;  // when the word's own name would repeat another case's
};

class AlphabeticWordTest : public ::testing::TestWithParam<AlphaCase> {};

// The expected values hold only for a non-empty word whose every character is alphabetic. A digit,
// a hyphen, an apostrophe or punctuation gives false.
TEST_P(AlphabeticWordTest, EveryCharacterAlphabetic) {
  EXPECT_EQ(is_alphabetic_word(GetParam().word), GetParam().alphabetic);
}

// "a\xff" ends in a byte that cannot occur in UTF-8, and such a word counts as not alphabetic.
INSTANTIATE_TEST_SUITE_P(
    Words, AlphabeticWordTest,
    ::testing::Values(AlphaCase{"garbage", true}, AlphaCase{"na\u00efve", true},
                      AlphaCase{"\u65e5\u672c", true}, AlphaCase{"\u03c3\u03bf\u03c6\u03cc\u03c2", true},
                      AlphaCase{"", false}, AlphaCase{"gr8", false}, AlphaCase{"well-being", false},
                      AlphaCase{"don't", false}, AlphaCase{"n't", false}, AlphaCase{"!", false, "exclamation_mark"},
                      AlphaCase{"a\xff", false}),
    [](const auto& info) {
      // Case "!" takes its name from the name field; every other case is named by case_name on its
      // word.
      return info.param.name ? std::string(info.param.name) : testing::case_name(info.param.word);
    });

}  // namespace
}  // namespace lum::lexicon
