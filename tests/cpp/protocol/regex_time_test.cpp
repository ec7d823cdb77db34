// The time bound of hostile searches, with the JIT and in the interpreter (which runs every search
// where the JIT cannot get executable memory): a search ends at its time budget, however much each
// piece of its matching costs, and asks its budget's stop check all along, so a stop requested in the
// middle of a search ends it soon. A stop check that searches on the same thread leaves the search
// under way as it was.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "protocol/regex.h"

namespace lum {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Makes the process refuse memory that is both writable and executable (PR_SET_MDWE, as a hardened
// system does): the JIT compile fails and every search is interpreted. For good: only in a child.
constexpr int kSetMdwe = 65;
constexpr unsigned long kMdweRefuseExecGain = 1;

bool refuse_executable_memory() { return prctl(kSetMdwe, kMdweRefuseExecGain, 0, 0, 0) == 0; }

// Whether this system can refuse executable memory, asked in a child.
bool can_refuse_executable_memory() {
  const pid_t pid = fork();
  if (pid == 0) _exit(refuse_executable_memory() ? 0 : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool has_jit_code(const Regex& re) {
  std::size_t size = 0;
  return pcre2_pattern_info(re.code(), PCRE2_INFO_JITSIZE, &size) == 0 && size > 0;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The search time budget for the calling thread while it lives.
struct SearchTime {
  explicit SearchTime(milliseconds limit) { set_search_time_limit_for_testing(limit); }
  ~SearchTime() { set_search_time_limit_for_testing(std::chrono::nanoseconds(0)); }
};

// Hostile searches, each taking minutes left alone. A possessive run goes over the rest of the text in
// one item of the pattern, from every start position; the patterns with \G or a verb are timed from
// callouts. Runs of 20 "a" each cost some 2^20 steps of backtracking per start position.
struct HostileCase {
  std::string name;
  std::string pattern;
  std::function<std::string()> text;  // made by the test that runs the case
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// `n` words of six letters, none with "a" or "q", joined as alternatives.
std::string words(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += '|';
    for (int k = 0, v = i; k < 6; ++k, v /= 7) out += char('b' + (v % 7) + k);
  }
  return out;
}

// `piece` repeated up to exactly `size` bytes, the last of which is "!".
std::string filled(std::string_view piece, std::size_t size) {
  std::string out = repeated(piece, size / piece.size() + 1);
  out.resize(size);
  out.back() = '!';
  return out;
}

// A backreference to a capture of about a quarter of the text (`capture` bytes of "a", which the
// text holds at its start), compared at every position after it: where the text has runs of "a"
// shorter than the capture, each comparison runs over most of the capture and fails without moving.
std::string long_capture(std::size_t size, std::size_t& capture) {
  const std::size_t piece = std::min<std::size_t>(size / 4, 65535), count = size / 4 / piece;
  capture = piece * count;
  return "((?:a{" + std::to_string(piece) + "}){" + std::to_string(count) + "})(?:\\1|.)*+Q|\\Gq";
}

// Every kind of pattern over texts from a few kilobytes to tens of megabytes: a word list too large to
// hold callouts (searched in slices with its own step limit), smaller ones that \G or (*COMMIT) keep
// from being sliced (timed by callouts), all with an alternative that backtracks some 2^17 steps from
// each start position in runs of 22 "a"; a backreference that compares megabytes without moving; and
// nested repeats over one run of "a" as long as the text, which reach the step limit of a start
// position (8 x the text's bytes) from each of them.
std::vector<HostileCase> hostile_cases() {
  std::vector<HostileCase> cases = {
      {"PossessiveRunThenStartAssertion", "[a-z]*+X|\\Gq", [] { return std::string(std::size_t(1) << 20, 'a'); }},
      {"PossessiveRunThenCommit", "[a-z]*+X(*COMMIT)|q", [] { return std::string(std::size_t(1) << 20, 'a'); }},
      {"NestedRepeatsOnRunsOfA", "(a+)+$", [] { return repeated(std::string(20, 'a') + "!", 194); }},
  };
  const std::string runs_of_22 = std::string(22, 'a') + "!";
  const std::pair<const char*, std::size_t> sizes[] = {{"4KB", 4 << 10}, {"100KB", 100 << 10}, {"64MB", 64 << 20}};
  for (const auto& [size_name, size] : sizes) {
    auto add = [&, size_name = std::string(size_name)](const char* name, std::string pattern,
                                                       std::function<std::string()> text) {
      cases.push_back({std::string(name) + "_" + size_name, std::move(pattern), std::move(text)});
    };
    auto runs = [size = size](std::string piece) { return [piece, size] { return filled(piece, size); }; };
    add("WordList", "\\b(?:" + words(2000) + ")\\b|(?:a|aa)+$", runs(runs_of_22));
    add("WordListWithStartAssertion", "\\b(?:" + words(300) + ")\\b|(?:a|aa)+$|\\Gq", runs(runs_of_22));
    add("WordListWithCommit", "\\b(?:" + words(300) + ")\\b|(?:a|aa)+$|q(*COMMIT)r", runs(runs_of_22));
    // The capture, then runs of "a" one shorter than it, each ended by "b".
    std::size_t capture = 0;
    std::string backreference = long_capture(size, capture);
    add("BackreferenceOverALongCapture", backreference, [size = size, capture] {
      return std::string(capture, 'a') + filled(std::string(capture - 1, 'a') + "b", size - capture);
    });
    add("NestedQuantifiers", "(a+)+$", runs("a"));
  }
  return cases;
}

constexpr milliseconds kShortBudget{200};
// What a search may take beyond its budget here: the overrun and a busy machine, far less than the
// seconds these searches took when they read the clock too seldom.
constexpr double kSlack = 0.8;

// What is wrong with how the case's searches keep to their time, or "".
std::string time_faults(const HostileCase& c) {
  auto re = Regex::compile(c.pattern);
  if (!re) return "does not compile: " + re.error().text;
  const std::string text = c.text();
  std::string faults;
  {
    // A search of its own, and one that draws from a call's budget.
    SearchTime short_time(kShortBudget);
    Clock::time_point start = Clock::now();
    if (re->search(text)) faults += "a search of its own found a match; ";
    if (double s = seconds_since(start); s > 0.2 + kSlack) faults += "a search of its own took " + std::to_string(s) + " s; ";
    SearchBudget budget;
    SearchBudgetScope scope(budget);
    start = Clock::now();
    if (re->search(text)) faults += "a search of a scope found a match; ";
    if (double s = seconds_since(start); s > 0.2 + kSlack) faults += "a search of a scope took " + std::to_string(s) + " s; ";
  }
  {
    // A long budget, and a stop requested 200 ms into the search.
    SearchTime long_time(milliseconds(5000));
    const Clock::time_point start = Clock::now();
    SearchBudget budget([&] { return Clock::now() - start >= kShortBudget; });
    SearchBudgetScope scope(budget);
    if (re->search(text)) faults += "a stopped search found a match; ";
    const double s = seconds_since(start);
    if (s > 0.2 + kSlack) faults += "a stopped search took " + std::to_string(s) + " s; ";
    // (A search that is done about when the stop comes need not see it.)
    if (!budget.stopped() && s >= 0.2 + kSlack / 2) faults += "the stop was not seen; ";
  }
  return faults;
}

// Runs `faults` on the case in this process with executable memory refused, and exits: 0 when
// there are none.
void in_the_interpreter(const HostileCase& c, const std::function<std::string(const HostileCase&)>& faults) {
  if (!refuse_executable_memory()) {
    std::fprintf(stderr, "prctl(PR_SET_MDWE) failed\n");
    std::exit(1);
  }
  auto re = Regex::compile(c.pattern);
  if (!re || has_jit_code(*re)) {
    std::fprintf(stderr, "the pattern still has JIT code\n");
    std::exit(1);
  }
  const std::string found = faults(c);
  if (!found.empty()) std::fprintf(stderr, "%s\n", found.c_str());
  std::exit(found.empty() ? 0 : 1);
}

class RegexTime : public ::testing::TestWithParam<HostileCase> {};

TEST_P(RegexTime, EndsAtItsBudgetOrAtAStopWithTheJit) {
  const HostileCase& c = GetParam();
  auto re = Regex::compile(c.pattern);
  ASSERT_TRUE(re);
  if (!has_jit_code(*re)) GTEST_SKIP() << "no JIT on this system";
  EXPECT_EQ(time_faults(c), "");
}

TEST_P(RegexTime, EndsAtItsBudgetOrAtAStopInTheInterpreter) {
  if (!can_refuse_executable_memory()) GTEST_SKIP() << "executable memory cannot be refused here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(in_the_interpreter(GetParam(), time_faults), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Patterns, RegexTime, ::testing::ValuesIn(hostile_cases()),
                         [](const auto& info) { return info.param.name; });

// A stop check that searches (as a signal handler may) while a search timed from callouts is under
// way: the inner searches find what they should, and the outer one, asked to stop several times in
// its middle, still finds its match at the end. "[a-z]*+X" runs to the end of the text from each
// start position, some 2^30 bytes of matching before the "!" matches.
std::string nested_faults(const HostileCase&) {
  auto outer = Regex::compile("[a-z]*+X|\\Gq|!");
  auto inner = Regex::compile("(?:a|b)*+c|(x+x+)+y");
  if (!outer || !inner) return "does not compile";
  SearchTime long_time(milliseconds(20000));
  const std::string text = std::string(48 * 1024, 'a') + "!";
  const std::string inner_text = repeated("ab", 5000) + "c";
  int asks = 0, inner_right = 0;
  SearchBudget budget([&] {
    ++asks;
    // A call made from the handler has a budget of its own, as every call of the module does.
    SearchBudget handler_budget;
    SearchBudgetScope handler_scope(handler_budget);
    auto m = inner->search(inner_text);
    std::optional<RegexMatch> groups[2];
    if (m && m->start == 0 && m->end == inner_text.size() && !inner->search_groups("xxxxxxxxxxxxz", 0, groups, 2))
      ++inner_right;
    return false;
  });
  SearchBudgetScope scope(budget);
  std::optional<RegexMatch> groups[1];
  std::string faults;
  if (!outer->search_groups(text, 0, groups, 1) || groups[0]->start != text.size() - 1)
    faults += "the outer search lost its match; ";
  if (asks < 3) faults += "the stop check was asked " + std::to_string(asks) + " times; ";
  if (inner_right != asks) faults += "an inner search went wrong; ";
  return faults;
}

TEST(RegexTimeNested, AStopCheckThatSearchesLeavesTheSearchUnderWayWithTheJit) {
  EXPECT_EQ(nested_faults({}), "");
}

TEST(RegexTimeNested, AStopCheckThatSearchesLeavesTheSearchUnderWayInTheInterpreter) {
  if (!can_refuse_executable_memory()) GTEST_SKIP() << "executable memory cannot be refused here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(in_the_interpreter({"Nested", "!", [] { return std::string(); }}, nested_faults), ::testing::ExitedWithCode(0), "");
}

// A pattern too large for callouts is searched in the interpreter one start position at a time, each
// call from the next position where its first character may stand: the match after 200 KB of text
// where it cannot start is found where it starts, whatever the pattern records of its start (a set
// of first bytes, one character in either case, the start of a line, or nothing).
struct TooLargeCase {
  const char* name;
  std::string pattern;
  std::string match;  // put after the filler, then a newline
};

std::string too_large_faults() {
  const std::string list = "(?:" + words(2000) + ")";
  const TooLargeCase cases[] = {
      {"FirstBytes", "\\b" + list + "\\b", "bcdefg"},
      {"FirstCharacter", "x" + list, "xbcdefg"},
      {"FirstCharacterEitherCase", "(?i)x" + list, "Xbcdefg"},
      {"StartOfLine", "(?m)^" + list + "$", "bcdefg"},
      {"Anywhere", list + "|(?=Q)", "Q"},
  };
  const std::string filler = filled("zz az\n", 200 << 10);
  std::string faults;
  for (const TooLargeCase& c : cases) {
    auto re = Regex::compile(c.pattern);
    if (!re) return std::string(c.name) + " does not compile; ";
    if (re->callout_code()) faults += std::string(c.name) + " holds callouts; ";
    const std::string text = filler + "\n" + c.match + "\n";
    auto m = re->search(text);
    if (!m || m->start != filler.size() + 1) faults += std::string(c.name) + " did not find its match; ";
  }
  return faults;
}

TEST(RegexTooLarge, FindsItsMatchWithTheJit) { EXPECT_EQ(too_large_faults(), ""); }

TEST(RegexTooLarge, FindsItsMatchInTheInterpreter) {
  if (!can_refuse_executable_memory()) GTEST_SKIP() << "executable memory cannot be refused here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(in_the_interpreter({"TooLarge", "!", [] { return std::string(); }},
                                 [](const HostileCase&) { return too_large_faults(); }),
              ::testing::ExitedWithCode(0), "");
}

// What the stop check throws from a callout in the middle of the engine's call comes out of the
// search, and the thread searches as ever afterwards.
TEST(RegexTimeNested, WhatTheStopCheckThrowsWithinASearchComesOutOfIt) {
  auto re = Regex::compile("[a-z]*+X|\\Gq");
  ASSERT_TRUE(re);
  const std::string text(std::size_t(1) << 20, 'a');
  SearchTime long_time(milliseconds(5000));
  int asks = 0;
  SearchBudget budget([&]() -> bool {
    if (++asks > 1) throw std::runtime_error("the check failed");
    return false;
  });
  {
    SearchBudgetScope scope(budget);
    EXPECT_THROW(re->search(text), std::runtime_error);
  }
  EXPECT_EQ(asks, 2);
  auto m = re->search("ab abcX");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start, 3u);
}

}  // namespace
}  // namespace lum
