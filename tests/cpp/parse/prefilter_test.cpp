// Drop clauses: reading the specification (errors in their order) and the events each clause drops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parse/prefilter.h"
#include "base/text.h"
#include "protocol/text.h"

namespace lum {
namespace {

// Tests the prefilter. read_stream_filter turns a JSON spec into drop clauses and reports the
// first error in clause order. parse_line_filtered turns one JSON line into at most one Event and
// leaves it out when a clause drops it. SpecTest covers reading errors and valid specs by their
// clause count. EvalTest uses kept to build a filter and one line and check whether the event
// survives, and LongTextTest runs TextMatchesAny over texts up to 20 MB. DropsOther checks that
// the drops_other flag, fixed when the spec is read, agrees with evaluating an "other" entry.
struct SpecCase {
  const char* name;
  const char* spec;
  const char* error;  // nullptr: valid
  // Used only for valid specs: the number of drop clauses expected.
  std::size_t clauses = 0;
};

class SpecTest : public ::testing::TestWithParam<SpecCase> {};

TEST_P(SpecTest, Reads) {
  auto f = read_stream_filter(GetParam().spec);
  if (GetParam().error) {
    ASSERT_FALSE(f) << GetParam().spec;
    // Error::invalid wraps the expected text, and the comparison covers the whole error value.
    EXPECT_EQ(f.error(), Error::invalid(GetParam().error));
  } else {
    ASSERT_TRUE(f) << f.error().text;
    EXPECT_EQ(f->clauses.size(), GetParam().clauses);
  }
}

const char* kInvalidJson = nullptr;

INSTANTIATE_TEST_SUITE_P(
    Errors, SpecTest,
    ::testing::Values(
        SpecCase{"empty_object", "{}", "spec missing 'clauses' array"}, SpecCase{"array", "[]", "spec missing 'clauses' array"},
        SpecCase{"clauses_an_object", R"({"clauses": {}})", "spec missing 'clauses' array"},
        SpecCase{"clauses_null", R"({"clauses": null})", "spec missing 'clauses' array"},
        SpecCase{"clause_without_predicate", R"({"clauses": [{"action": "drop"}]})", "clause missing 'predicate'"},
        SpecCase{"predicate_a_number", R"({"clauses": [{"action": "drop", "predicate": 3}]})", "predicate missing 'kind'"},
        SpecCase{"kind_a_number", R"({"clauses": [{"action": "drop", "predicate": {"kind": 3}}]})", "predicate missing 'kind'"},
        SpecCase{"meta_flag_without_flag", R"({"clauses": [{"action": "drop", "predicate": {"kind": "MetaFlag"}}]})",
                 "MetaFlag missing 'flag'"},
        SpecCase{"unknown_meta_flag", R"({"clauses": [{"action": "drop", "predicate": {"kind": "MetaFlag", "flag": "isMeta"}}]})",
                 "unknown meta flag: isMeta"},
        SpecCase{"groups_an_object", R"({"clauses": [{"action": "drop", "predicate": {"kind": "TextMatchesAny", "groups": {}}}]})",
                 "TextMatchesAny missing 'groups'"},
        SpecCase{"word_count_negative", R"({"clauses": [{"action": "drop", "predicate": {"kind": "WordCountAtMost", "n": -1}}]})",
                 "WordCountAtMost missing 'n'"},
        SpecCase{"word_count_fraction", R"({"clauses": [{"action": "drop", "predicate": {"kind": "WordCountAtMost", "n": 2.0}}]})",
                 "WordCountAtMost missing 'n'"},
        SpecCase{"word_count_string", R"({"clauses": [{"action": "drop", "predicate": {"kind": "WordCountAtMost", "n": "3"}}]})",
                 "WordCountAtMost missing 'n'"},
        SpecCase{"word_count_without_n", R"({"clauses": [{"action": "drop", "predicate": {"kind": "WordCountAtMost"}}]})",
                 "WordCountAtMost missing 'n'"},
        SpecCase{"word_count_beyond_64_bits", R"({"clauses": [{"action": "drop", "predicate": {"kind": "WordCountAtMost", "n": 18446744073709551616}}]})",
                 "WordCountAtMost missing 'n'"},
        SpecCase{"unknown_predicate_kind", R"({"clauses": [{"action": "drop", "predicate": {"kind": "Nope"}}]})",
                 "unknown predicate kind: Nope"},
        SpecCase{"unknown_applies_to_kind", R"({"clauses": [{"action": "drop", "predicate": {"kind": "KindIs"}, "applies_to": ["Assistant"]}]})",
                 "unknown event kind: Assistant"},
        // The predicate is read before applies_to; the first faulty clause decides.
        SpecCase{"predicate_read_before_applies_to", R"({"clauses": [{"action": "drop", "predicate": {"kind": "X"}, "applies_to": ["Assistant"]}]})",
                 "unknown predicate kind: X"},
        SpecCase{"first_faulty_clause_decides", R"({"clauses": [{"action": "drop", "predicate": {"kind": "KindIs", "kinds": ["x"]}},
                                 {"action": "drop"}]})",
                 "unknown event kind: x"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Valid, SpecTest,
    ::testing::Values(
        SpecCase{"no_clauses", R"({"clauses": []})", nullptr, 0},
        // Elements that are not drop clauses are skipped, malformed or not.
        SpecCase{"elements_other_than_drop_clauses_skipped", R"({"clauses": [{"action": "keep", "predicate": 1}, {"predicate": {}}, 7, {"action": "Drop"}]})",
                 nullptr, 0},
        SpecCase{"word_count_largest", R"({"clauses": [{"action": "drop", "predicate": {"kind": "WordCountAtMost", "n": 18446744073709551615}}]})",
                 nullptr, 1},
        // Integers beyond 64 bits are floating values, wherever they stand; strings are left alone.
        SpecCase{"wide_integers_outside_clauses", R"({"big": [123456789012345678901234567890, -9223372036854775809, "99999999999999999999"],
                   "clauses": [{"action": "drop", "predicate": {"kind": "ModelIs", "models": ["1e400x"]}}]})",
                 nullptr, 1},
        SpecCase{"two_clauses", R"({"clauses": [{"action": "drop", "predicate": {"kind": "KindIs"}}, {"action": "drop",
                   "predicate": {"kind": "TextInSet", "phrases": ["ok"], "strip_trailing": 5}}]})",
                 nullptr, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpecJson, InvalidJsonNamesTheReader) {
  // Each text fails with the reader prefix: empty, truncated, trailing text after the object,
  // 1e400 overflowing a double, and an object that is never closed.
  for (const char* text : {"", "{", "{} x", R"({"clauses": [], "n": 1e400})", R"({"clauses": [], "n": 1)"}) {
    auto f = read_stream_filter(text);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text.rfind("invalid filter spec json: ", 0), 0u) << f.error().text;
  }
  (void)kInvalidJson;
}

// --- evaluation ---------------------------------------------------------------------------------

std::string meta_json(const char* type) {
  // Every entry built here carries isMeta true and entrypoint cli. The object is left open, so
  // each caller appends its own members and closing brace.
  return std::string(R"({"type":")") + type +
         R"(","uuid":"u","sessionId":"s","timestamp":"2026-01-01T00:00:00Z","entrypoint":"cli","isMeta":true)";
}
std::string user_text(const std::string& text) {
  return meta_json("user") + R"(,"message":{"role":"user","content":")" + text + R"("}})";
}
std::string user_blocks(const std::string& blocks) {
  return meta_json("user") + R"(,"message":{"role":"user","content":[)" + blocks + "]}}";
}
std::string assistant(const std::string& blocks, const char* model = "m1") {
  return meta_json("assistant") + R"(,"message":{"model":")" + model + R"(","content":[)" + blocks + "]}}";
}
const std::string kSystem = meta_json("system") + R"(,"subtype":"info","content":"hello"})";
const std::string kMode = R"({"type":"permission-mode","sessionId":"s","permissionMode":"plan"})";
const std::string kOther = R"({"type":"progress","data":{}})";

// Whether the filter of `spec` keeps the entry of `line`.
bool kept(const std::string& spec, const std::string& line) {
  auto f = read_stream_filter(spec);
  EXPECT_TRUE(f) << f.error().text;
  std::vector<Event> events;
  auto r = parse_line_filtered(line, events, &*f);
  EXPECT_TRUE(r) << line;
  // One line yields at most one event, so exactly one means the clause kept it.
  return events.size() == 1;
}

std::string clause(const std::string& predicate, const std::string& extra = "") {
  // extra is spliced into the clause object after the predicate, so it must start with a comma,
  // for example ,"negate":true.
  return R"({"clauses":[{"action":"drop","predicate":)" + predicate + extra + "}]}";
}

struct EvalCase {
  std::string name;
  std::string spec;
  std::string line;
  bool kept;
};

class EvalTest : public ::testing::TestWithParam<EvalCase> {};
TEST_P(EvalTest, Decides) { EXPECT_EQ(kept(GetParam().spec, GetParam().line), GetParam().kept); }

// With n 0 the clause drops entries that have no words, which includes system, mode and other
// entries as well as blank user text.
const std::string kWords0 = clause(R"({"kind":"WordCountAtMost","n":0})");
const std::string kTextEmpty = clause(R"({"kind":"TextEmpty"})");
const std::string kTextEmptyTools = clause(R"({"kind":"TextEmpty","consider_tool_use":true})");
const std::string kTextEmptyNeg = clause(R"({"kind":"TextEmpty"})", R"(,"negate":true)");
const std::string kKindNone = clause(R"({"kind":"KindIs"})");
const std::string kKindNoneNeg = clause(R"({"kind":"KindIs"})", R"(,"negate":true,"applies_to":["system"])");
const std::string kThanks =
    clause(R"({"kind":"TextInSet","phrases":["thanks","σοφός"],"strip_trailing":".!"})");
const std::string kThanksCapital = clause(R"({"kind":"TextInSet","phrases":["Thanks"],"strip_trailing":".!"})");
const std::string kCatastrophic = clause(R"({"kind":"TextMatchesAny","groups":[["g","(a+)+$"]]})");
const std::string kCatastrophicNeg =
    clause(R"({"kind":"TextMatchesAny","groups":[["g","(a+)+$"]]})", R"(,"negate":true)");
// A tool_use next to an empty text. TextEmpty treats this as empty only when consider_tool_use is
// false.
const std::string kToolOnly = R"({"type":"tool_use","id":"t","name":"Bash","input":{}},{"type":"text","text":""})";

INSTANTIATE_TEST_SUITE_P(
    Cases, EvalTest,
    ::testing::Values(
        // A search that gives up on catastrophic backtracking decides nothing: the entry is kept,
        // negated or not.
        EvalCase{"catastrophic_gives_up", kCatastrophic, user_text(std::string(5000, 'a') + "!"), true},
        EvalCase{"catastrophic_gives_up_negated", kCatastrophicNeg, user_text(std::string(5000, 'a') + "!"),
                 true},
        EvalCase{"catastrophic_no_match_negated", kCatastrophicNeg, user_text(std::string(50, 'b')), false},
        EvalCase{"catastrophic_pattern_matches", kCatastrophic, user_text(std::string(5000, 'a')), false},
        EvalCase{"words0_system", kWords0, kSystem, false}, EvalCase{"words0_mode", kWords0, kMode, false},
        EvalCase{"words0_other", kWords0, kOther, false},
        EvalCase{"words0_blank_user", kWords0, user_text(" \\n\\u3000"), false},
        EvalCase{"words0_user", kWords0, user_text("hi"), true},
        EvalCase{"words2_two_blocks", clause(R"({"kind":"WordCountAtMost","n":1})"),
                 assistant(R"({"type":"text","text":"one"},{"type":"text","text":"two"})"), true},
        EvalCase{"words2_two_blocks_at_most_2", clause(R"({"kind":"WordCountAtMost","n":2})"),
                 assistant(R"({"type":"text","text":"one"},{"type":"text","text":"two"})"), false},
        EvalCase{"empty_negated_system", kTextEmptyNeg, kSystem, false},
        EvalCase{"empty_negated_other", kTextEmptyNeg, kOther, false},
        EvalCase{"empty_negated_user_text", kTextEmptyNeg, user_text("x"), false},
        EvalCase{"empty_negated_blank_user", kTextEmptyNeg, user_text(" "), true},
        EvalCase{"empty_tool_only", kTextEmpty, assistant(kToolOnly), false},
        EvalCase{"empty_tool_only_considered", kTextEmptyTools, assistant(kToolOnly), true},
        EvalCase{"empty_system_never", kTextEmpty, kSystem, true},
        EvalCase{"kind_none", kKindNone, kOther, true},
        EvalCase{"kind_none_negated_applies", kKindNoneNeg, kSystem, false},
        EvalCase{"kind_none_negated_other_kind", kKindNoneNeg, kOther, true},
        EvalCase{"kind_other", clause(R"({"kind":"KindIs","kinds":["other"]})"), kOther, false},
        EvalCase{"kind_mode", clause(R"({"kind":"KindIs","kinds":["mode"]})"), kMode, false},
        EvalCase{"applies_elsewhere", clause(R"({"kind":"KindIs","kinds":["other"]})", R"(,"applies_to":["user"])"),
                 kOther, true},
        EvalCase{"meta_flag", clause(R"({"kind":"MetaFlag","flag":"is_meta"})"), kSystem, false},
        EvalCase{"meta_flag_unset", clause(R"({"kind":"MetaFlag","flag":"is_sidechain"})"), kSystem, true},
        EvalCase{"meta_flag_mode", clause(R"({"kind":"MetaFlag","flag":"is_meta"})"), kMode, true},
        EvalCase{"entrypoint", clause(R"({"kind":"EntrypointIn","entrypoints":["cli"]})"), user_text("x"), false},
        EvalCase{"entrypoint_empty_set", clause(R"({"kind":"EntrypointIn"})"), user_text("x"), true},
        EvalCase{"model", clause(R"({"kind":"ModelIs","models":["m1"]})"), assistant(""), false},
        EvalCase{"model_other", clause(R"({"kind":"ModelIs","models":["m1"]})"), assistant("", "m2"), true},
        EvalCase{"regex", clause(R"({"kind":"TextMatchesAny","groups":[["g","HELLO"]],"ignore_case":true})"),
                 user_text("say hello"), false},
        EvalCase{"regex_case", clause(R"({"kind":"TextMatchesAny","groups":[["g","HELLO"]]})"),
                 user_text("say hello"), true},
        EvalCase{"regex_blocks", clause(R"({"kind":"TextMatchesAny","groups":[["g","^a b$"]]})"),
                 user_blocks(R"({"type":"text","text":"a"},{"type":"tool_result","tool_use_id":"t","content":"z"},{"type":"text","text":"b"})"),
                 false},
        EvalCase{"thanks_bang", kThanks, user_text("Thanks!"), false},
        EvalCase{"thanks_dot", kThanks, user_text("  thanks. "), false},
        EvalCase{"thanks_mixed", kThanks, user_text("thanks!!."), false},
        EvalCase{"thanks_space", kThanks, user_text("Thanks !"), false},
        EvalCase{"thanks_more", kThanks, user_text("thanks a lot"), true},
        EvalCase{"final_sigma", kThanks, user_text("ΣΟΦΌΣ"), false},
        EvalCase{"phrase_capital_never", kThanksCapital, user_text("Thanks"), true}),
    [](const auto& info) { return info.param.name; });

// A user text that a pattern of the clause matches as a whole, at 1 KB, 1 MB and 20 MB: the clause drops
// the entry, and with "negate" keeps it, whatever the length of the text.
struct LongTextCase {
  std::string name;
  const char* groups;  // the "groups" member, JSON
  std::string piece;   // repeated to fill the text, JSON-escaped
  // The length in decoded bytes. For example, the JSON piece "ab\\n" has four characters but
  // stands for three bytes.
  std::size_t piece_bytes;  // its length in the text
  std::string end;     // the last bytes of the text
  // The upper bound on the total text length, end included.
  std::size_t size;
  bool negate;
};
// Lets gtest show each case by its name in failure messages.
void PrintTo(const LongTextCase& c, std::ostream* os) { *os << c.name; }

class LongTextTest : public ::testing::TestWithParam<LongTextCase> {};

TEST_P(LongTextTest, MatchesAnywhere) {
  const LongTextCase& c = GetParam();
  std::string text;
  std::size_t bytes = 0;
  // Whole pieces are added while one more piece and the end still fit. For 1100 bytes with piece
  // "x" and end "z", that gives 1099 x's then z, exactly 1100 bytes.
  while (bytes + c.piece_bytes + c.end.size() <= c.size) {
    text += c.piece;
    bytes += c.piece_bytes;
  }
  const std::string spec = clause(std::string(R"({"kind":"TextMatchesAny","groups":)") + c.groups + "}",
                                  c.negate ? R"(,"negate":true)" : "");
  // Every pattern matches the whole text, so the plain clause drops the entry and the negated
  // clause keeps it; kept therefore equals negate.
  EXPECT_EQ(kept(spec, user_text(text + c.end)), c.negate);
}

std::vector<LongTextCase> long_text_cases() {
  struct Shape {
    const char* name;
    const char* groups;
    const char* piece;
    std::size_t piece_bytes;
    const char* end;
  };
  const Shape shapes[] = {
      {"Alternation", R"([["g", "(x|y)+z"]])", "x", 1, "z"},
      {"LazyAnyToEnd", R"([["g", "(?:.|\\n)*?END"]])", "ab\\n", 3, "END"},
      {"AnchoredWords", R"([["g", "^(?:\\w+\\s)*done$"]])", "wor ", 4, "done"},
  };
  // 1 << 20 is 1048576 bytes and 20 << 20 is 20971520 bytes.
  const std::pair<const char*, std::size_t> sizes[] = {{"1100B", 1100}, {"1MB", 1 << 20}, {"20MB", 20 << 20}};
  std::vector<LongTextCase> cases;
  // 3 shapes by 3 sizes by 2 negate settings give 18 cases.
  for (const Shape& s : shapes)
    for (const auto& [size_name, size] : sizes)
      for (bool negate : {false, true})
        cases.push_back({std::string(s.name) + "_" + size_name + (negate ? "_Negated" : ""), s.groups, s.piece,
                         s.piece_bytes, s.end, size, negate});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(TextMatchesAny, LongTextTest, ::testing::ValuesIn(long_text_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ParseLineFiltered, OnlyObjectsBecomeEvents) {
  auto f = read_stream_filter(R"({"clauses":[{"action":"drop","predicate":{"kind":"KindIs","kinds":["other"]}}]})");
  ASSERT_TRUE(f);
  // Lines that are not JSON objects succeed with no event. This includes blank lines and broken
  // JSON such as "{" or 1e400, unlike the spec reader, which fails on them.
  for (const char* line : {"[1]", "\"s\"", "3", "null", "  ", "", "{", "{} x", "1e400"}) {
    std::vector<Event> events;
    EXPECT_TRUE(parse_line_filtered(line, events, &*f)) << line;
    EXPECT_TRUE(events.empty()) << line;
  }
}

TEST(ParseLineFiltered, EntryErrorsPassThrough) {
  std::vector<Event> events;
  // With no filter, an object without a type fails with Error::missing("type").
  auto r = parse_line_filtered("{}", events, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::missing("type"));
}

TEST(ParseLineFiltered, WithoutFilterKeepsEverything) {
  std::vector<Event> events;
  for (const std::string& line : {kSystem, kMode, kOther, user_text("")})
    ASSERT_TRUE(parse_line_filtered(line, events, nullptr));
  EXPECT_EQ(events.size(), 4u);
}

TEST(Text, Lowercase) {
  // İ lowers to i followed by the combining dot U+0307, so one character becomes two. A Σ ending a
  // word lowers to the final ς, and elsewhere to σ.
  EXPECT_EQ(to_lower_full("İSTANBUL"), "i\u0307stanbul");  // full mapping: one character to two
  EXPECT_EQ(to_lower_full("ΟΔΟΣ ΣΑ"), "οδος σα");
  // normalise_phrase trims the text, lowercases it and strips trailing characters from the given
  // set, so " Ok!. " becomes "ok".
  EXPECT_EQ(normalise_phrase(" Ok!. ", ".!"), "ok");
  EXPECT_EQ(normalise_phrase("ok", ""), "ok");
}

}  // namespace
}  // namespace lum

namespace lum {
namespace {

// An other entry has no text, no words and no flags, so each clause's verdict on it is fixed when
// the spec is read. KindIs other, n 0, ^$, the empty phrase and negated MetaFlag all drop it.
// TextEmpty, a non-matching pattern and applies_to user leave it.
TEST(DropsOther, ConstantForTheFilter) {
  struct Case {
    std::string spec;
    bool drops_other;
  } cases[] = {
      {clause(R"({"kind":"KindIs","kinds":["other"]})"), true},
      {clause(R"({"kind":"KindIs","kinds":["other"]})", R"(,"applies_to":["user"])"), false},
      {clause(R"({"kind":"WordCountAtMost","n":0})"), true},
      {clause(R"({"kind":"TextEmpty"})"), false},
      {clause(R"({"kind":"TextMatchesAny","groups":[["g","^$"]]})"), true},
      {clause(R"({"kind":"TextMatchesAny","groups":[["g","x"]]})"), false},
      {clause(R"({"kind":"TextInSet","phrases":[""]})"), true},
      {clause(R"({"kind":"MetaFlag","flag":"is_meta"})", R"(,"negate":true)"), true},
      {R"({"clauses":[]})", false},
  };
  for (const Case& c : cases) {
    auto f = read_stream_filter(c.spec);
    ASSERT_TRUE(f) << f.error().text;
    EXPECT_EQ(f->drops_other, c.drops_other) << c.spec;
    // Skipping the build gives what building and evaluating gives.
    std::vector<Event> events;
    ASSERT_TRUE(parse_line_filtered(kOther, events, &*f));
    EXPECT_EQ(events.empty(), c.drops_other) << c.spec;
  }
}

// Even with other and mode marked for dropping, a non-string type, a missing type, or a mode entry
// that lacks its required members still fails the line instead of being dropped quietly.
TEST(DropsOther, EntryErrorsStillFailTheLine) {
  auto f = read_stream_filter(clause(R"({"kind":"KindIs","kinds":["other","mode"]})"));
  ASSERT_TRUE(f);
  std::vector<Event> events;
  EXPECT_FALSE(parse_line_filtered(R"({"type":5})", events, &*f));
  EXPECT_FALSE(parse_line_filtered(R"({"x":1})", events, &*f));
  EXPECT_FALSE(parse_line_filtered(R"({"type":"mode"})", events, &*f));  // a mode entry must build
}

}  // namespace
}  // namespace lum
