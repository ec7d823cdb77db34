// The walk over successive non-overlapping matches: where each search starts, what happens after an
// empty match, and that it never stops inside a UTF-8 sequence.
#include "protocol/regex.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace lum {
namespace {

// The whole-match spans of a walk as "start-end" texts joined by spaces.
std::string walk(const Regex& re, std::string_view text, Utf8 utf8 = Utf8::Unchecked) {
  std::string out;
  std::optional<RegexMatch> whole;
  RegexMatches matches(re, text, utf8);
  while (matches.next(&whole, 1)) {
    if (!out.empty()) out += ' ';
    out += std::to_string(whole->start) + "-" + std::to_string(whole->end);
  }
  return out;
}

struct WalkCase {
  const char* name;
  const char* pattern;
  std::string text;
  const char* spans;
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class RegexWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(RegexWalk, GivesTheMatchesOfAFindAll) {
  const WalkCase& c = GetParam();
  auto re = Regex::compile(c.pattern);
  ASSERT_TRUE(re) << re.error().text;
  EXPECT_EQ(walk(*re, c.text), c.spans);
  // A text known to be well-formed walks the same without being checked.
  if (simdjson::validate_utf8(c.text.data(), c.text.size())) EXPECT_EQ(walk(*re, c.text, Utf8::Valid), c.spans);
}

const WalkCase kWalkCases[] = {
    {"NonEmptyMatchesLeftToRight", R"(\d+)", "1 22 333", "0-1 2-4 5-8"},
    {"NoMatch", "x", "abc", ""},
    {"EmptyPatternOverEmptyText", "", "", "0-0"},
    // n characters, n + 1 matches: one at every character boundary, none inside a character.
    {"EmptyPatternOverAscii", "", "ab", "0-0 1-1 2-2"},
    {"EmptyPatternOverMultiByteCharacters", "", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "0-0 1-1 3-3 6-6 10-10"},
    // After a non-empty match an empty one may follow at its end.
    {"EmptyMatchAfterANonEmptyOne", "a*", "baaa", "0-0 1-4 4-4"},
    {"EmptyAlternativeAfterALetter", "a|", "ab", "0-1 1-1 2-2"},
    // After an empty match a non-empty one may start at the same place.
    {"NonEmptyMatchWhereTheEmptyOneWas", "|a", "a", "0-0 0-1 1-1"},
    {"LookaheadOnly", "(?=b)", "abab", "1-1 3-3"},
    // The engine takes no line start after a newline that ends the text.
    {"MultilineLineStarts", "(?m)^", "x\ny\n", "0-0 2-2"},
    {"TextNotValidUtf8", "a", "a\xFF" "a", ""},
};

INSTANTIATE_TEST_SUITE_P(Table, RegexWalk, ::testing::ValuesIn(kWalkCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RegexWalkGroups, FillsEveryGroupOfEachMatch) {
  auto re = Regex::compile(R"((\w+):(\d+)|(-))");
  ASSERT_TRUE(re);
  const std::string text = "a:1 - bb:22";
  std::vector<std::optional<RegexMatch>> groups(re->capture_count() + 1);
  RegexMatches matches(*re, text);
  std::vector<std::string> seen;
  while (matches.next(groups.data(), groups.size())) {
    std::string row;
    for (const auto& g : groups) {
      row += g ? "[" + text.substr(g->start, g->end - g->start) + "]" : "_";
    }
    seen.push_back(row);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"[a:1][a][1]_", "[-]__[-]", "[bb:22][bb][22]_"}));
}

TEST(RegexWalkGroups, MatchesAGroupAfterMultiByteText) {
  // The search restarts after multi-byte characters without a second UTF-8 check of the text.
  auto re = Regex::compile(R"(\p{L}+)");
  ASSERT_TRUE(re);
  EXPECT_EQ(walk(*re, "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC caf\xC3\xA9"), "0-5 10-15");
}

// The number of matches of a walk.
std::size_t count_matches(const Regex& re, std::string_view text) {
  std::optional<RegexMatch> whole;
  RegexMatches matches(re, text);
  std::size_t n = 0;
  while (matches.next(&whole, 1)) ++n;
  return n;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The search time budget of these tests, made short, restored at the end of the scope.
struct ShortSearchTime {
  ShortSearchTime() { set_search_time_limit_for_testing(std::chrono::milliseconds(100)); }
  ~ShortSearchTime() { set_search_time_limit_for_testing(std::chrono::nanoseconds(0)); }
};

// Every match of this pattern costs some 2^23 steps of backtracking (22 "a" before each "!"): one
// search per match with a bound of its own each would take minutes over 5,000 matches. The walk's
// searches share one budget, so it gives up after a few; the cheap matches of an ordinary text are
// all found under the same budget.
TEST(RegexWalkBudget, OneBudgetForTheWholeWalk) {
  auto re = Regex::compile("(?:a+)+c|!");
  ASSERT_TRUE(re);
  ShortSearchTime short_time;
  EXPECT_LT(count_matches(*re, repeated(std::string(22, 'a') + "!", 5000)), 5000u);
  EXPECT_EQ(count_matches(*re, repeated("aaa!", 5000)), 5000u);
}

// Searches within a scope draw from its budget: once hostile searches have spent it, every later
// search of the scope gives up, also an ordinary one, which outside the scope still matches.
TEST(RegexWalkBudget, SearchesOfAScopeShareItsBudget) {
  auto re = Regex::compile("(?:a+)+$");
  ASSERT_TRUE(re);
  const std::string hostile = repeated(std::string(22, 'a') + "!", 100);  // 2.3 KB
  ShortSearchTime short_time;
  SearchBudget budget;
  {
    SearchBudgetScope scope(budget);
    EXPECT_TRUE(re->search("aaaa"));
    for (int i = 0; i < 50 && !budget.exhausted(); ++i) EXPECT_FALSE(re->search(hostile));
    EXPECT_TRUE(budget.exhausted());
    EXPECT_FALSE(re->search("aaaa"));
    std::optional<RegexMatch> whole;
    RegexMatches walk(*re, "aaaa");
    EXPECT_FALSE(walk.next(&whole, 1));
  }
  EXPECT_TRUE(re->search("aaaa"));
}

// A budget's stop check is asked before each search: once it says stop, the walk ends, every later
// search of the scope gives up, and the budget says why.
TEST(RegexWalkBudget, StopCheckEndsTheSearchesOfItsScope) {
  auto re = Regex::compile("x");
  ASSERT_TRUE(re);
  int asked = 0;
  SearchBudget budget([&] { return ++asked >= 10; });
  SearchBudgetScope scope(budget);
  EXPECT_EQ(count_matches(*re, std::string(1000, 'x')), 9u);
  EXPECT_TRUE(budget.stopped());
  EXPECT_FALSE(re->search("x"));
}

// A search that cannot be tried in slices (a verb) reads the clock from callouts: over 2,000 runs of
// 22 "a" it would backtrack for minutes before it reached the "x" at the end; it gives up at its
// budget instead. The callouts change no answer.
TEST(RegexWalkBudget, PatternWithAVerbIsBoundedToo) {
  auto re = Regex::compile("(?:a+)+c|x(*COMMIT)");
  ASSERT_TRUE(re);
  EXPECT_TRUE(re->timed_by_callouts());
  EXPECT_FALSE(Regex::compile("(?:a+)+c|x")->timed_by_callouts());
  EXPECT_FALSE(Regex::compile("^a(*COMMIT)b")->timed_by_callouts());  // one start position
  ShortSearchTime short_time;
  EXPECT_FALSE(re->search(repeated(std::string(22, 'a') + "b", 2000) + "x"));
  auto m = re->search("aab x");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start, 4u);
  EXPECT_EQ(count_matches(*re, "x x aac x"), 4u);
}

}  // namespace
}  // namespace lum
