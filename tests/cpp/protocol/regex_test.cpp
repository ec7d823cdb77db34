// The search rule of Regex: ordinary patterns find their match on texts of tens of megabytes, and only
// a pathological search gives up, which counts as no match.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "protocol/regex.h"

#include "../address_limit.h"

namespace lum {
namespace {

// The texts that do not match lack the pattern's required last character (XsThenY, LinesThenEn), which
// is looked for before the engine runs, or run the engine to the end of the text (WordsThenDot).
enum class Text { XsThenZ, XsThenY, LinesThenEnd, LinesThenEn, WordsThenDone, WordsThenDot };

// A text of exactly `size` bytes of the given shape.
std::string make_text(Text shape, std::size_t size) {
  std::string t;
  t.reserve(size);
  switch (shape) {
    case Text::XsThenZ:
    case Text::XsThenY:
      t.assign(size - 1, 'x');
      t += shape == Text::XsThenZ ? 'z' : 'y';
      return t;
    case Text::LinesThenEnd:
    case Text::LinesThenEn:
      while (t.size() + 3 < size) t += "ab\n";
      t.resize(size - 3, 'a');
      t += shape == Text::LinesThenEnd ? "END" : "EN.";
      return t;
    case Text::WordsThenDone:
    case Text::WordsThenDot: {
      // Words of three letters, each followed by one space, then the last word.
      const std::string last = shape == Text::WordsThenDone ? "done" : "done.";
      for (std::size_t i = 0; i + last.size() < size; ++i) t += "wor "[i % 4];
      t[t.size() - 2] = 'x';
      t.back() = ' ';
      return t + last;
    }
  }
  return t;
}

struct SearchCase {
  std::string name;
  const char* pattern;
  Text text;
  std::size_t size;
  bool matches;  // a match spans the whole text
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class RegexSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(RegexSearch, FindsTheWholeTextOrNothing) {
  const SearchCase& c = GetParam();
  auto re = Regex::compile(c.pattern);
  ASSERT_TRUE(re) << re.error().text;
  const std::string text = make_text(c.text, c.size);
  ASSERT_EQ(text.size(), c.size);
  auto m = re->search(text);
  ASSERT_EQ(m.has_value(), c.matches);
  if (m) {
    EXPECT_EQ(m->start, 0u);
    EXPECT_EQ(m->end, text.size());
  }
  // The same through the capture-group form.
  std::optional<RegexMatch> groups[2];
  EXPECT_EQ(re->search_groups(text, 0, groups, 2), c.matches);
}

constexpr std::size_t kKB = 1024, kMB = 1024 * 1024;

std::vector<SearchCase> search_cases() {
  struct Shape {
    const char* name;
    const char* pattern;
    Text hit, miss;
  };
  const Shape shapes[] = {
      {"Alternation", "(x|y)+z", Text::XsThenZ, Text::XsThenY},
      {"LazyAnyToEnd", "(?:.|\\n)*?END", Text::LinesThenEnd, Text::LinesThenEn},
      {"AnchoredWords", "^(?:\\w+\\s)*done$", Text::WordsThenDone, Text::WordsThenDot},
  };
  const std::pair<const char*, std::size_t> sizes[] = {{"1100B", 1100}, {"1MB", kMB}, {"20MB", 20 * kMB}};
  std::vector<SearchCase> cases;
  for (const Shape& s : shapes) {
    for (const auto& [size_name, size] : sizes) {
      cases.push_back({std::string(s.name) + "_" + size_name, s.pattern, s.hit, size, true});
      cases.push_back({std::string(s.name) + "_" + size_name + "_NoMatch", s.pattern, s.miss, size, false});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Sizes, RegexSearch, ::testing::ValuesIn(search_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(RegexRule, FromAnOffsetAndBeyondTheEnd) {
  auto re = Regex::compile("(x|y)+z");
  ASSERT_TRUE(re);
  const std::string text = "zz" + make_text(Text::XsThenZ, 200 * kKB);
  auto m = re->search(text, 2);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start, 2u);
  EXPECT_EQ(m->end, text.size());
  EXPECT_FALSE(re->search(text, text.size() + 1));
}

// Catastrophic backtracking gives up after its step budget and counts as no match; the same pattern
// still matches where it can.
TEST(RegexRule, CatastrophicBacktrackingCountsAsNoMatch) {
  auto re = Regex::compile("(a+)+$");
  ASSERT_TRUE(re);
  EXPECT_FALSE(re->search(std::string(5000, 'a') + "!"));
  EXPECT_TRUE(re->search(std::string(5000, 'a')));
}

TEST(RegexRule, OneCodeUnitEscapeIsRefused) {
  // \C could cut a capture inside "é"; the pattern is refused when it is compiled.
  auto r = Regex::compile("(\\C)");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("\\C"), std::string::npos) << r.error().text;
}

// In a child process: exits with a failure that names `what` unless `ok`.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

// Under a limit of address space: a valid pattern whose compile finds no memory (a comment of 64 MiB
// takes the engine 256 MiB to read) fails as out of memory, not as a bad pattern; a bad one is still
// Invalid; once memory is back the same pattern compiles. Runs in a child process.
void compile_under_a_limit() {
  const std::string pattern = "(?#" + std::string(std::size_t(64) << 20, 'x') + ")a";
  rlimit old{};
  require(lum::testing::limit_address_space(std::size_t(128) << 20, &old), "setrlimit");
  auto r = Regex::compile(pattern);
  require(!r && r.error() == Error::out_of_memory(), "the long pattern fails as out of memory");
  auto bad = Regex::compile("(a");
  require(!bad && bad.error().kind == Error::Kind::Invalid, "a bad pattern is still invalid");
  require(setrlimit(RLIMIT_AS, &old) == 0, "setrlimit back");
  auto again = Regex::compile(pattern);
  require(again && again->search("xa"), "the pattern compiles once memory is back");
  std::exit(0);
}

TEST(RegexRule, ACompileWithoutMemoryFailsAsOutOfMemory) {
#ifdef LUM_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer needs more address space than a limit leaves";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(compile_under_a_limit(), ::testing::ExitedWithCode(0), "");
#endif
}

// Three thousand alternatives of eight letters: the engine holds the pattern, but not with a callout
// before every item (several times its size). Such a pattern is still searched, in slices; one that
// cannot be sliced (\G, a verb) would have nothing but its step limit at each start position to
// bound it, and is refused.
TEST(RegexRule, APatternTooLargeForCalloutsIsSearchedInSlicesOrRefusedWhenItCannotBe) {
  std::string alternatives;
  std::vector<std::string> words;
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    for (int k = 0, v = i; k < 8; ++k, v /= 7) w += char('a' + (v % 7) + k);
    words.push_back(w);
    alternatives += (i ? "|" : "") + w;
  }
  auto re = Regex::compile("\\b(?:" + alternatives + ")\\b");
  ASSERT_TRUE(re) << re.error().text;
  EXPECT_FALSE(re->callout_code());
  auto m = re->search("say " + words[2999] + " twice");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start, 4u);
  EXPECT_FALSE(re->search("zzz zzz"));
  // (\G at the very start would anchor the pattern: one start position, searched without slices.)
  for (const auto& [head, tail] : {std::pair{"\\b(?:", ")\\b(*SKIP)"}, std::pair{"(?:\\Gq)?\\b(?:", ")\\b"},
                                   std::pair{"\\b(?:", ")(*COMMIT)\\b"}}) {
    SCOPED_TRACE(std::string(head) + tail);
    auto refused = Regex::compile(head + alternatives + tail);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Error::Kind::Invalid);
    EXPECT_EQ(refused.error().text.rfind("pattern cannot be bounded in time: ", 0), 0u) << refused.error().text;
  }
}

// The copy with callouts is made by the first search that needs it, never by one that does not: an
// ordinary search with the JIT, or where the pattern's code has callouts of its own. Threads that need
// it at once all get the one that is kept.
TEST(RegexRule, TheCopyWithCalloutsIsMadeOnlyForASearchThatNeedsItAndOnce) {
  auto re = Regex::compile("(?:a+)+b|x");
  ASSERT_TRUE(re);
  auto jit_probe = Regex::compile("a");
  std::size_t jit_size = 0;
  pcre2_pattern_info(jit_probe->code(), PCRE2_INFO_JITSIZE, &jit_size);
  if (jit_size > 0) {
    EXPECT_TRUE(re->search("aaab x"));
    // A walk with empty matches, whose next search after each is anchored (interpreted).
    auto empty = Regex::compile("(?:a+)+b|x?");
    ASSERT_TRUE(empty);
    std::optional<RegexMatch> whole;
    RegexMatches walk(*empty, "xyx aab");
    int matches = 0;
    while (walk.next(&whole, 1)) ++matches;
    EXPECT_EQ(matches, 6);
    EXPECT_FALSE(re->made_callout_copy());
    EXPECT_FALSE(empty->made_callout_copy());
  }
  // Some 2^20 steps from the first start position: beyond the probe of a slice, within the step limit.
  const std::string hostile = std::string(20, 'a') + " x";
  std::vector<const pcre2_real_code_8*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] {
    if (re->search(hostile)) seen[t] = re->callout_code();
  });
  for (auto& th : threads) th.join();
  EXPECT_TRUE(re->made_callout_copy());
  for (const auto* code : seen) {
    EXPECT_NE(code, nullptr);
    EXPECT_EQ(code, seen[0]);
  }
  auto timed = Regex::compile("(?:a+)+b|x(*COMMIT)");
  ASSERT_TRUE(timed && timed->timed_by_callouts());
  EXPECT_EQ(timed->callout_code(), timed->code());
}

// A search that needs the copy with callouts and finds no memory to make it throws std::bad_alloc,
// like every allocation of the core that fails; once memory is back the next search makes it and
// finds its match. The comment of 64 MiB takes the engine 256 MiB to read. Runs in a child process.
void copy_under_a_limit() {
  auto re = Regex::compile("(?#" + std::string(std::size_t(64) << 20, 'x') + ")(?:a+)+b|x");
  require(bool(re), "the pattern compiles");
  // Some 2^20 steps from the first start position: beyond the last probe of a slice.
  const std::string text = std::string(20, 'a') + " x";
  rlimit old{};
  require(lum::testing::limit_address_space(std::size_t(128) << 20, &old), "setrlimit");
  bool threw = false;
  try {
    re->search(text);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  require(threw, "the search throws std::bad_alloc");
  require(!re->made_callout_copy(), "no copy is kept");
  require(setrlimit(RLIMIT_AS, &old) == 0, "setrlimit back");
  auto m = re->search(text);
  require(m && m->start == text.size() - 1 && re->made_callout_copy(), "the next search finds its match");
  std::exit(0);
}

TEST(RegexRule, ACopyWithCalloutsWithoutMemoryThrowsBadAlloc) {
#ifdef LUM_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer needs more address space than a limit leaves";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(copy_under_a_limit(), ::testing::ExitedWithCode(0), "");
#endif
}

TEST(RegexRule, TextThatIsNotUtf8CountsAsNoMatch) {
  auto re = Regex::compile("a");
  ASSERT_TRUE(re);
  EXPECT_FALSE(re->search("a\xFF"));
  // Also where the fault lies beyond the first slice of start positions, next to a match.
  EXPECT_FALSE(re->search(std::string(kMB, 'x') + "a\xFF"));
}

// A pattern whose every failed attempt runs to the end of the text takes time quadratic in its length
// (hours on 20 MB); the search gives up at its time bound, here made short, and counts as no match.
TEST(RegexRule, QuadraticSearchGivesUpAtItsTimeBound) {
  auto re = Regex::compile("(?:.|\\n)*?END");
  ASSERT_TRUE(re);
  std::string text;
  while (text.size() < 20 * kMB) text += "ab D\n";  // has the required "D", never "END"
  set_search_time_limit_for_testing(std::chrono::milliseconds(50));
  const bool found = re->search(text).has_value();
  // One attempt from the first position finds it.
  const std::string with_end = text.substr(0, 64 * kKB) + "END";
  auto late = re->search(with_end);
  set_search_time_limit_for_testing(std::chrono::nanoseconds(0));
  EXPECT_FALSE(found);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->start, 0u);
  EXPECT_EQ(late->end, with_end.size());
}

// A match that starts anywhere among the first slices, on either side of a slice's end and on a
// character that straddles it, is found where it starts and runs past the slice to the end of the text.
TEST(RegexRule, MatchStartingInALaterSliceRunsPastIt) {
  auto re = Regex::compile("b[^c]*c");
  ASSERT_TRUE(re);
  std::string text;
  while (text.size() < 64 * kKB) text += "\xC3\xA9";  // "é"
  text += "c";
  for (std::size_t at = 0; at < 4000; at += 2) {
    text[at] = 'b';
    text[at + 1] = 'x';
    auto m = re->search(text);
    text[at] = '\xC3';
    text[at + 1] = '\xA9';
    ASSERT_TRUE(m) << at;
    ASSERT_EQ(m->start, at);
    ASSERT_EQ(m->end, text.size());
  }
}

// Patterns that one call from the start offset answers differently from a call per slice: \G holds
// at the start offset of every call, (*COMMIT) ends the whole search. They give the answer of one call.
struct UnslicedCase {
  const char* name;
  const char* pattern;
  bool matches;
};

void PrintTo(const UnslicedCase& c, std::ostream* os) { *os << c.name; }

class RegexUnsliced : public ::testing::TestWithParam<UnslicedCase> {};

TEST_P(RegexUnsliced, AnswersAsOneCall) {
  const UnslicedCase& c = GetParam();
  auto re = Regex::compile(c.pattern);
  ASSERT_TRUE(re) << re.error().text;
  // "a", then a megabyte of "y" (where \G would hold at every slice start), then "z".
  const std::string text = "a" + std::string(kMB, 'y') + "z";
  auto m = re->search(text);
  ASSERT_EQ(m.has_value(), c.matches);
  if (m) EXPECT_EQ(m->start, text.size() - 1);
  std::optional<RegexMatch> group;
  RegexMatches walk(*re, text);
  EXPECT_EQ(walk.next(&group, 1), c.matches);
}

INSTANTIATE_TEST_SUITE_P(Patterns, RegexUnsliced,
                         ::testing::Values(UnslicedCase{"StartOffsetAssertion", "\\Gy|z", true},
                                           UnslicedCase{"CommitAtFirstStart", "a(*COMMIT)b|z", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each thread has its own stack and match data: large searches on several threads at once.
TEST(RegexRule, LargeSearchesOnManyThreads) {
  auto re = Regex::compile("(x|y)+z");
  ASSERT_TRUE(re);
  const std::string text = make_text(Text::XsThenZ, 2 * kMB);
  std::vector<int> found(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) found[t] += re->search(text).has_value();
    });
  for (auto& th : threads) th.join();
  for (int f : found) EXPECT_EQ(f, 3);
}

}  // namespace
}  // namespace lum
