#include "command/prefixes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../case_name.h"

namespace lum::command {
namespace {

using Strings = std::vector<std::string>;

Strings prefixes_of(std::string_view line) {
  auto r = command_prefixes_worker(line);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  return r ? *r : Strings{};
}

struct LineCase {
  const char* line;
  Strings expected;
  const char* name = nullptr;  // when the line's own name would repeat another case's
};

class PrefixesOfLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(PrefixesOfLine, GivesThePrefixesInSourceOrder) {
  EXPECT_EQ(prefixes_of(GetParam().line), GetParam().expected) << "line: " << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PrefixesOfLine,
    ::testing::Values(
        LineCase{"git status && npm run build | tee log", {"git status", "npm run", "tee"}},
        LineCase{"sudo -E env FOO=1 cargo +nightly build", {"cargo +nightly"}},
        LineCase{"timeout 30 nice -n 10 make test", {"make"}},
        LineCase{"echo $(git log)", {"echo"}},
        LineCase{"x=$(git rev-parse HEAD)", {"git rev-parse"}},
        LineCase{"git -C repo status", {"git repo"}},
        LineCase{"sudo -u root ls", {"root"}},
        LineCase{"'git' status", {"'git'"}, "single_quoted_git_status"},
        LineCase{"\"git\" status", {"\"git\""}, "double_quoted_git_status"},
        LineCase{"echo 'a b' > out.txt; ls -la", {"echo", "ls"}},
        LineCase{"sudo", {}},
        LineCase{"", {}},
        LineCase{"env FOO=1", {}},
        LineCase{"nohup -- ", {}},
        LineCase{"command -v git", {"git"}},
        LineCase{"sudo '' ls", {}},
        LineCase{"go ''", {"go"}},
        LineCase{"git $'status'", {"git"}, "git_ansi_c_quoted_status"},
        LineCase{"Git status", {"Git"}},
        LineCase{"/usr/bin/git status", {"/usr/bin/git"}},
        LineCase{"a; b & c", {"a", "b", "c"}},
        LineCase{"cat <<< x", {"cat"}},
        LineCase{"ls 2>&1 | grep x", {"ls", "grep"}},
        // Arguments in quotes lose them; the subcommand may come from a string.
        LineCase{"git \"commit\" -m x", {"git commit"}},
        LineCase{"npm 'run' test", {"npm run"}},
        // Nested wrappers are peeled one after another; a word after options is the subcommand.
        LineCase{"sudo nohup nice -n 5 xargs -0 git --no-pager log", {"git log"}},
        LineCase{"npm --silent", {"npm"}},
        // Assignments after a wrapper use the Unicode word class; other words stop the peeling.
        LineCase{"env ÄÖ_x=1 make", {"make"}},
        LineCase{"env A-B=1 make", {"A-B=1"}},
        LineCase{"env e\u0301=1 git log", {"git log"}},
        LineCase{"env x\u00B2=1 git log", {"x\u00B2=1"}},
        LineCase{"env FOO=bar=baz python x.py", {"python"}},
        // Duplicates are kept; leading assignments are no words of the command.
        LineCase{"git status; git status", {"git status", "git status"}},
        LineCase{"FOO=1 BAR=2 make -j4", {"make"}},
        // Commands inside compound statements, subshells, functions and redirections.
        LineCase{"(cd x && make) || { npm test; }", {"cd", "make", "npm test"}},
        LineCase{"for f in *; do rm \"$f\"; done", {"rm"}},
        LineCase{"if true; then git push; fi", {"true", "git push"}},
        LineCase{"f() { ls; }; f", {"ls", "f"}},
        LineCase{"cat <<EOF > out\nhello\nEOF\nwc -l out", {"cat", "wc"}},
        LineCase{"echo `git log`", {"echo"}, "echo_backquoted_git_log"},
        LineCase{"$(which python) -V", {"$(which python)"}},
        LineCase{"\"$EDITOR\" file", {"\"$EDITOR\""}}),
    [](const auto& info) {
      return info.param.name ? std::string(info.param.name) : testing::case_name(info.param.line);
    });

// The command name becomes the head even when it is an expansion.
TEST(CommandPrefix, ReducesRecords) {
  struct Case {
    CommandRecord record;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"", {"ls"}}, std::nullopt},
      {{"sudo", {"", "ls"}}, std::nullopt},
      {{"sudo", {"-u", "0", "X=1", "ls"}}, "ls"},
      {{"git", {"-C", "", "x"}}, "git"},
      {{"git", {"-a", "-b"}}, "git"},
      {{"kubectl", {"get", "pods"}}, "kubectl get"},
      {{"terraform", {"-chdir=x", "plan"}}, "terraform plan"},
      {{"env", {"env", "env"}}, std::nullopt},
      {{"time", {"123", "4a", "x"}}, "4a"},
      {{"TIME", {"ls"}}, "TIME"},
      {{"nice", {"-n", "10", "sudo", "-E", "docker", "compose", "up"}}, "docker compose"},
  };
  for (const Case& c : cases) {
    std::string line(c.record.name);
    for (auto a : c.record.args) line.append(" ").append(a);
    EXPECT_EQ(command_prefix(c.record), c.expected) << "words: " << line;
  }
}

TEST(IsAssignment, UsesTheUnicodeWordClass) {
  EXPECT_TRUE(is_assignment("FOO=1"));
  EXPECT_TRUE(is_assignment("a_1="));
  EXPECT_TRUE(is_assignment("名前=x"));
  EXPECT_TRUE(is_assignment("ÄÖ=1"));
  EXPECT_FALSE(is_assignment("=1"));
  EXPECT_FALSE(is_assignment("A-B=1"));
  EXPECT_FALSE(is_assignment("FOO"));
  EXPECT_FALSE(is_assignment(" A=1"));
}

struct AssignmentCase {
  const char* name;
  const char* word;
  bool assignment;
};

class UnicodeWordClass : public ::testing::TestWithParam<AssignmentCase> {};

TEST_P(UnicodeWordClass, DecidesTheAssignment) {
  EXPECT_EQ(is_assignment(GetParam().word), GetParam().assignment) << GetParam().word;
}

INSTANTIATE_TEST_SUITE_P(
    Words, UnicodeWordClass,
    ::testing::Values(AssignmentCase{"CombiningMark", "e\u0301=1", true},
                      AssignmentCase{"ConnectorPunctuation", "a\u203Fb=1", true},
                      AssignmentCase{"ZeroWidthJoiner", "a\u200Db=1", true},
                      AssignmentCase{"ZeroWidthNonJoiner", "a\u200Cb=1", true},
                      AssignmentCase{"ArabicIndicDigit", "\u0663=1", true},
                      AssignmentCase{"RomanNumeralLetter", "\u2160=1", true},
                      AssignmentCase{"SuperscriptTwo", "x\u00B2=1", false},
                      AssignmentCase{"VulgarFraction", "\u00BD=1", false},
                      AssignmentCase{"Hyphen", "a\u2010b=1", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Walking the children of the root gives the same records as walking the root.
TEST(WalkChildrenExcept, CollectsFromEveryNonSeparatorChild) {
  const std::string line = "a x | b; c && sudo d";
  TSParser* parser = *thread_bash_parser();
  std::unique_ptr<TSTree, void (*)(TSTree*)> tree(
      ts_parser_parse_string(parser, nullptr, line.data(), static_cast<std::uint32_t>(line.size())),
      ts_tree_delete);
  ASSERT_TRUE(tree);
  TSNode root = ts_tree_root_node(tree.get());
  std::vector<CommandRecord> by_children, by_root;
  walk_children_except(root, line, SeparatorTable::Program, by_children);
  collect_commands(root, line, by_root);
  auto names = [](const std::vector<CommandRecord>& rs) {
    std::vector<std::string_view> out;
    for (const auto& r : rs) out.push_back(r.name);
    return out;
  };
  EXPECT_EQ(names(by_children), (std::vector<std::string_view>{"a", "b", "c", "sudo"}));
  EXPECT_EQ(names(by_root), names(by_children));
  ASSERT_EQ(by_root.size(), 4u);
  EXPECT_EQ(by_root[0].args, std::vector<std::string_view>{"x"});
  EXPECT_EQ(by_root[3].args, std::vector<std::string_view>{"d"});
}

// Bytes that are not valid UTF-8 give empty texts: an empty subcommand leaves the tool alone, and
// an empty command name lets the first argument take its place.
TEST(NodeText, InvalidUtf8GivesEmptyText) {
  EXPECT_EQ(prefixes_of("git \xff status"), Strings{"git"});
  EXPECT_EQ(prefixes_of("\xff x; ls"), Strings({"x", "ls"}));
  EXPECT_EQ(prefixes_of("git caf\xc3\xa9"), Strings{"git caf\xc3\xa9"});
}

struct BatchCase {
  const char* name;
  Strings lines;
  bool on_caller;
};

class ParseOnCaller : public ::testing::TestWithParam<BatchCase> {};

TEST_P(ParseOnCaller, KeepsSmallBatchesOnTheCallingThread) {
  EXPECT_EQ(parse_on_caller(GetParam().lines), GetParam().on_caller);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseOnCaller,
    ::testing::Values(BatchCase{"Empty", {}, true},
                      BatchCase{"OneShortLine", {"git status"}, true},
                      BatchCase{"OneLineOfOneKiB", {std::string(1024, 'x')}, true},
                      BatchCase{"OneLineJustOverOneKiB", {std::string(1025, 'x')}, false},
                      BatchCase{"OneHugeLine", {std::string(1 << 20, 'x')}, false},
                      BatchCase{"FourShortLines", Strings(4, "npm run build"), true},
                      BatchCase{"FiveShortLines", Strings(5, "npm run build"), false},
                      BatchCase{"TwoLinesOfOneKiBEach", Strings(2, std::string(1024, 'x')), false},
                      BatchCase{"TwoLinesOfHalfAKiBEach", Strings(2, std::string(512, 'x')), true}),
    [](const ::testing::TestParamInfo<BatchCase>& info) { return std::string(info.param.name); });

TEST(ThreadBashParser, IsOnePerThreadAndReused) {
  auto a = thread_bash_parser();
  auto b = thread_bash_parser();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  TSParser* other = nullptr;
  std::thread([&] {
    auto p = thread_bash_parser();
    ASSERT_TRUE(p);
    other = *p;
  }).join();
  EXPECT_NE(other, nullptr);
  EXPECT_NE(other, *a);
}

// Live allocations of the tree-sitter runtime, counted through its allocator hooks around the
// allocator the module installs.
extern "C" {
extern void* (*ts_current_malloc)(std::size_t);
extern void* (*ts_current_calloc)(std::size_t, std::size_t);
extern void* (*ts_current_realloc)(void*, std::size_t);
extern void (*ts_current_free)(void*);
}
struct Hooks {
  void* (*malloc)(std::size_t);
  void* (*calloc)(std::size_t, std::size_t);
  void* (*realloc)(void*, std::size_t);
  void (*free)(void*);
};
Hooks g_installed;
std::atomic<long> g_live{0};
void* counting_malloc(std::size_t n) {
  void* p = g_installed.malloc(n);
  if (p) ++g_live;
  return p;
}
void* counting_calloc(std::size_t n, std::size_t size) {
  void* p = g_installed.calloc(n, size);
  if (p) ++g_live;
  return p;
}
void* counting_realloc(void* old, std::size_t n) {
  void* p = g_installed.realloc(old, n);
  if (!old && p) ++g_live;
  return p;
}
void counting_free(void* p) {
  if (p) --g_live;
  g_installed.free(p);
}

// A thread's parser, and every tree it built, are gone once the thread has exited.
TEST(ThreadBashParser, IsDeletedWhenTheThreadExits) {
  ASSERT_TRUE(thread_bash_parser());  // the module's allocator is installed
  g_installed = {ts_current_malloc, ts_current_calloc, ts_current_realloc, ts_current_free};
  ts_set_allocator(counting_malloc, counting_calloc, counting_realloc, counting_free);
  long before = g_live.load();
  long during = 0;
  std::thread([&] {
    auto r = command_prefixes_worker("git status && (ls | wc -l)");
    ASSERT_TRUE(r);
    during = g_live.load();
  }).join();
  long after = g_live.load();
  ts_set_allocator(g_installed.malloc, g_installed.calloc, g_installed.realloc, g_installed.free);
  EXPECT_GT(during, before);
  EXPECT_EQ(after, before);
}

// The parser keeps no state from one line to the next, even after a line full of errors.
TEST(CommandPrefixesWorker, ReusedParserAfterBrokenInput) {
  EXPECT_EQ(prefixes_of("ls"), Strings{"ls"});
  prefixes_of("echo \"unterminated $(( ${ <<");
  EXPECT_EQ(prefixes_of("git push"), Strings{"git push"});
}

TEST(CommandPrefixesWorker, UnbalancedQuotesKeepWhatWasRecognised) {
  Strings r = prefixes_of("ls -la && echo \"unterminated");
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.front(), "ls");
  r = prefixes_of("git status; echo 'open");
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.front(), "git status");
}

TEST(CommandPrefixesWorker, NulBytesAreOrdinaryInput) {
  std::string line = std::string("ls\0x; git log", 13);
  Strings r = prefixes_of(line);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back(), "git log");
}

// Deep nesting must not exhaust the stack of a pool thread (2 MiB) or of the test thread.
TEST(CommandPrefixesWorker, DeepAndLongInputReturns) {
  std::vector<std::string> lines;
  std::string subst, subshell, quotes;
  for (int i = 0; i < 20000; ++i) subst += "$(";
  subst += "ls";
  for (int i = 0; i < 20000; ++i) subst += ")";
  for (int i = 0; i < 50000; ++i) subshell += "(";
  subshell += "make";
  for (int i = 0; i < 50000; ++i) quotes += "\"$(";
  // A long run of separators is parsed in quadratic time by the grammar's error recovery, so it
  // stays short here.
  lines = {subst, subshell, quotes, std::string(1 << 20, 'a'), std::string(4000, '|')};
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "git status && ";
  many += "ls";
  lines.push_back(many);
  for (const std::string& line : lines) {
    std::vector<std::string> r;
    std::thread t([&] {
      auto p = command_prefixes_worker(line);
      ASSERT_TRUE(p);
      r = std::move(*p);
    });
    t.join();
  }
  auto r = command_prefixes_worker(many);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 20001u);
  EXPECT_EQ(r->front(), "git status");
  EXPECT_EQ(r->back(), "ls");
}

// The walk goes down a deep tree with a chain of short cursors: commands on every level, far below
// the first cursor's reach, come out in source order, and so do those after the way back up.
TEST(CommandPrefixesWorker, DeepTreesGiveEveryLevelsCommandsInOrder) {
  constexpr int kLevels = 3000;
  Strings expected;
  std::string subshells, groups;
  for (int i = 0; i < kLevels; ++i) {
    subshells += "x" + std::to_string(i) + " 2>&1 | (";
    groups += "x" + std::to_string(i) + " > f && { ";
    expected.push_back("x" + std::to_string(i));
  }
  subshells += "end" + std::string(kLevels, ')') + "; last";
  groups += "end";
  for (int i = 0; i < kLevels; ++i) groups += "; }";
  expected.push_back("end");
  EXPECT_EQ(prefixes_of(groups), expected);
  expected.push_back("last");
  EXPECT_EQ(prefixes_of(subshells), expected);
}

// Random lines built from shell fragments: every call returns a result.
TEST(CommandPrefixesWorker, RandomFragmentsReturn) {
  const std::string_view fragments[] = {"git ", "sudo ", "env ", "A=1 ", "'", "\"", "$(", ")", "`", "{ ",
                             "}", "(", ";", "&&", "||", "|", "&", "<<EOF\n", "EOF\n", "\n",
                             "$'", "\\", "#", "<<<", ">", "2>&1", "\xff", std::string_view("\0", 1),
                             "for x in a; do ", "done", "if ", "then ", "fi", "case x in a) ", ";;",
                             "esac", "[[ ", " ]]", "$((", "))", "${", "é", " -", "--", "0 "};
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(fragments) - 1), len(0, 60);
  for (int n = 0; n < 3000; ++n) {
    std::string line;
    for (std::size_t k = len(rng); k > 0; --k) line.append(fragments[pick(rng)]);
    auto r = command_prefixes_worker(line);
    ASSERT_TRUE(r) << line;
  }
}

}  // namespace
}  // namespace lum::command
