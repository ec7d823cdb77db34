// The score specification reader: its error texts in key order, and what a valid specification holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "score/score_spec.h"
#include "spec_support.h"

namespace lum::score {
namespace {

// One malformed specification, the error text expected, and whether only the start of that text is
// fixed.
struct ErrorCase {
  const char* name;
  const char* json;
  const char* error;
  bool prefix_only = false;  // the engine's or JSON reader's own words follow
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ScoreSpecError : public ::testing::TestWithParam<ErrorCase> {};

// With prefix_only, the leading bytes must equal the text and more must follow. Otherwise the
// whole error, kind and text, must equal an invalid-input error with exactly that text.
TEST_P(ScoreSpecError, IsTheFirstErrorOfTheRead) {
  auto spec = parse_score_spec(GetParam().json);
  ASSERT_FALSE(spec);
  const std::string want = GetParam().error;
  if (GetParam().prefix_only) {
    EXPECT_EQ(spec.error().text.substr(0, want.size()), want) << spec.error().text;
    EXPECT_GT(spec.error().text.size(), want.size());
  } else {
    EXPECT_EQ(spec.error(), Error::invalid(want));
  }
}

// The first problem in read order is reported: a float from_score fails before the missing fields
// after it, and kinds match byte for byte. A top-level array and a non-array stages both count as
// missing stages. Groups compile to one pattern: each is wrapped as (?:...), they are joined by |,
// and (?i) leads when ignore_case is true.
INSTANTIATE_TEST_SUITE_P(
    Table, ScoreSpecError,
    ::testing::Values(
        ErrorCase{"NotJson", "not json", "invalid score spec json: ", true},
        ErrorCase{"TwoDocuments", R"({"stages": []} {})", "invalid score spec json: ", true},
        ErrorCase{"EmptyObject", "{}", "score spec missing 'stages' array"},
        ErrorCase{"StagesObject", R"({"stages": {}})", "score spec missing 'stages' array"},
        ErrorCase{"TopLevelArray", R"([{"stages": []}])", "score spec missing 'stages' array"},
        ErrorCase{"StageNumber", R"({"stages": [1]})", "score stage missing 'kind'"},
        ErrorCase{"KindNotString", R"({"stages": [{"kind": 3}]})", "score stage missing 'kind'"},
        ErrorCase{"UnknownKind", R"({"stages": [{"kind": "Clamp"}]})", "unknown score stage kind: Clamp"},
        ErrorCase{"KindComparedByteForByte", R"({"stages": [{"kind": "positiveClamp"}]})",
                  "unknown score stage kind: positiveClamp"},
        ErrorCase{"MissingMaxWords", R"({"stages": [{"kind": "PositiveClamp", "from_score": 3, "to_score": 2,
                  "positive_floor": 2}]})", "score stage missing int 'max_words'"},
        ErrorCase{"FloatFromScore", R"({"stages": [{"kind": "PositiveClamp", "from_score": 1.0}]})",
                  "score stage missing int 'from_score'"},
        ErrorCase{"ExponentFromScore", R"({"stages": [{"kind": "PositiveClamp", "from_score": 1e2}]})",
                  "score stage missing int 'from_score'"},
        ErrorCase{"StringScore", R"({"stages": [{"kind": "FrustrationShortCircuit", "groups": [],
                  "score": "1"}]})", "score stage missing int 'score'"},
        // Beyond signed 64 bits, in the unsigned range and beyond any 64-bit range: refused as ints,
        // not as JSON.
        ErrorCase{"UnsignedOnlyInt", R"({"stages": [{"kind": "ResumeClamp", "to_score": 9223372036854775808}]})",
                  "score stage missing int 'to_score'"},
        ErrorCase{"IntBeyond64Bits", R"({"stages": [{"kind": "ResumeClamp", "to_score": 18446744073709551616}]})",
                  "score stage missing int 'to_score'"},
        ErrorCase{"MissingGroups", R"({"stages": [{"kind": "FrustrationShortCircuit", "score": 1}]})",
                  "score stage missing array 'groups'"},
        ErrorCase{"GroupsObject", R"({"stages": [{"kind": "FrustrationShortCircuit", "groups": {}, "score": 1}]})",
                  "score stage missing array 'groups'"},
        // The pattern is compiled before the score is read.
        ErrorCase{"BadGroupBeforeMissingScore", R"X({"stages": [{"kind": "FrustrationShortCircuit",
                  "groups": [["a", "("]]}]})X", R"X(invalid regex "(?:()": )X", true},
        // The trigger pattern is compiled before the hostile groups are looked at.
        ErrorCase{"BadTriggerBeforeMissingHostile", R"({"stages": [{"kind": "MildIrritationDemote",
                  "trigger_groups": [["a", "x"], ["b", "["]], "ignore_case": true}]})",
                  R"X(invalid regex "(?i)(?:x)|(?:[)": )X", true},
        ErrorCase{"MissingHostile", R"({"stages": [{"kind": "MildIrritationDemote", "trigger_groups": []}]})",
                  "score stage missing array 'hostile_groups'"},
        ErrorCase{"BadHostileBeforeMissingScores", R"X({"stages": [{"kind": "MildIrritationDemote",
                  "trigger_groups": [], "hostile_groups": [["h", "a)"]]}]})X", R"X(invalid regex "(?:a))": )X", true},
        ErrorCase{"MissingHostileFloor", R"({"stages": [{"kind": "MildIrritationDemote", "trigger_groups": [],
                  "hostile_groups": [], "from_score": 2, "to_score": 1}]})", "score stage missing int 'hostile_floor'"},
        ErrorCase{"ResumeWithoutToScore", R"({"stages": [{"kind": "ResumeClamp", "phrases": ["go"]}]})",
                  "score stage missing int 'to_score'"},
        ErrorCase{"FirstBadStageDecides", R"({"stages": [{"kind": "ResumeClamp", "to_score": 1}, {"kind": "X"},
                  {}]})", "unknown score stage kind: X"}),
    [](const auto& info) { return std::string(info.param.name); });

// Short circuits and other stages go to separate lists, each kept in written order, and an unknown
// key like "ignored" is passed over. The variant index gives the kind: PositiveClamp 0,
// MildIrritationDemote 1, ResumeClamp 2.
TEST(ScoreSpec, KeepsEntryOrderInBothLists) {
  ScoreSpec spec = read(R"({"ignored": 1, "stages": [
    {"kind": "ResumeClamp", "to_score": 5},
    {"kind": "FrustrationShortCircuit", "groups": [["a", "x"]], "score": 1},
    {"kind": "PositiveClamp", "from_score": 3, "to_score": 2, "max_words": 4, "positive_floor": 2},
    {"kind": "FrustrationShortCircuit", "groups": [], "score": 2},
    {"kind": "MildIrritationDemote", "trigger_groups": [], "hostile_groups": [], "from_score": 2,
     "to_score": 1, "hostile_floor": 3}]})");
  ASSERT_EQ(spec.short_circuits.size(), 2u);
  EXPECT_EQ(spec.short_circuits[0].score, 1);
  EXPECT_EQ(spec.short_circuits[1].score, 2);
  ASSERT_EQ(spec.stages.size(), 3u);
  EXPECT_EQ(spec.stages[0].index(), 2u);
  EXPECT_EQ(spec.stages[1].index(), 0u);
  EXPECT_EQ(spec.stages[2].index(), 1u);
  const auto& c = std::get<PositiveClamp>(spec.stages[1]);
  EXPECT_EQ(c.from_score, 3);
  EXPECT_EQ(c.to_score, 2);
  // max_words is held unsigned, hence the 4u.
  EXPECT_EQ(c.max_words, 4u);
  EXPECT_EQ(c.positive_floor, 2);
}

// phrases and strip_trailing may be left out, and are then empty.
TEST(ScoreSpec, ResumeClampWithOnlyItsScore) {
  ScoreSpec spec = read(R"({"stages": [{"kind": "ResumeClamp", "to_score": -4}]})");
  ASSERT_EQ(spec.stages.size(), 1u);
  const auto& r = std::get<ResumeClamp>(spec.stages[0]);
  EXPECT_TRUE(r.phrases.empty());
  EXPECT_EQ(r.strip_trailing, "");
  EXPECT_EQ(r.to_score, -4);
}

TEST(ScoreSpec, PhrasesKeepStringsAsWrittenAndStripMustBeAString) {
  // The non-string entries 3 and null are skipped, the duplicate "Go on" is kept once, and case
  // stays as written. A non-string strip_trailing, or a phrases given as one string, reads as
  // empty rather than failing.
  ScoreSpec spec = read(R"({"stages": [
    {"kind": "ResumeClamp", "phrases": ["Go on", 3, "go on", "Go on", null], "strip_trailing": 7, "to_score": 1},
    {"kind": "ResumeClamp", "phrases": "go on", "strip_trailing": ".!", "to_score": 1}]})");
  const auto& first = std::get<ResumeClamp>(spec.stages[0]);
  EXPECT_EQ(first.phrases, (StringSet{"Go on", "go on"}));
  EXPECT_EQ(first.strip_trailing, "");
  const auto& second = std::get<ResumeClamp>(spec.stages[1]);
  EXPECT_TRUE(second.phrases.empty());
  EXPECT_EQ(second.strip_trailing, ".!");
}

// 4294967298 is 2^32 + 2, so its low 32 bits give 2. -4294967297 is 0xFFFFFFFEFFFFFFFF in 64 bits,
// whose low 32 bits 0xFFFFFFFF read as -1. max_words -1 wraps to UINT64_MAX, and -0 reads as 0.
TEST(ScoreSpec, IntsAreSigned64BitAndFloorsKeepTheirLow32Bits) {
  ScoreSpec spec = read(R"({"stages": [
    {"kind": "PositiveClamp", "from_score": -9223372036854775808, "to_score": 9223372036854775807,
     "max_words": -1, "positive_floor": 4294967298},
    {"kind": "MildIrritationDemote", "trigger_groups": [], "hostile_groups": [], "from_score": -0,
     "to_score": 0, "hostile_floor": -4294967297}]})");
  const auto& c = std::get<PositiveClamp>(spec.stages[0]);
  EXPECT_EQ(c.from_score, INT64_MIN);
  EXPECT_EQ(c.to_score, INT64_MAX);
  EXPECT_EQ(c.max_words, UINT64_MAX);  // compared unsigned: admits every text
  EXPECT_EQ(c.positive_floor, 2);
  const auto& d = std::get<MildIrritationDemote>(spec.stages[1]);
  EXPECT_EQ(d.from_score, 0);
  EXPECT_EQ(d.hostile_floor, -1);
}

// The JSON text spliced in as ignore_case, and whether every pattern should then ignore case.
struct IgnoreCaseCase {
  const char* name;
  const char* value;  // the JSON text of "ignore_case", or nullptr for none
  bool ignores_case;
};
void PrintTo(const IgnoreCaseCase& c, std::ostream* os) { *os << c.name; }

class ScoreSpecIgnoreCase : public ::testing::TestWithParam<IgnoreCaseCase> {};

TEST_P(ScoreSpecIgnoreCase, OnlyJsonTrueSetsItForEveryPattern) {
  // The same member goes into both stages, so a single setting reaches the short circuit's pattern
  // and both of the demotion's patterns.
  const std::string member = GetParam().value ? std::string(R"("ignore_case": )") + GetParam().value + "," : "";
  ScoreSpec spec = read(R"({"stages": [{"kind": "FrustrationShortCircuit", "groups": [["a", "wtf"]], )" + member +
                        R"( "score": 1}, {"kind": "MildIrritationDemote", "trigger_groups": [["t", "meh"]], )" +
                        member + R"( "hostile_groups": [["h", "idiot"]], "from_score": 2, "to_score": 1,
                        "hostile_floor": 3}]})");
  const bool want = GetParam().ignores_case;
  // search gives an optional match, so has_value tells whether the uppercase text was found.
  EXPECT_EQ(spec.short_circuits.at(0).pattern.search("WTF").has_value(), want);
  const auto& d = std::get<MildIrritationDemote>(spec.stages.at(0));
  EXPECT_EQ(d.trigger.search("MEH").has_value(), want);
  EXPECT_EQ(d.hostile.search("Idiot").has_value(), want);
  // The lowercase text must always match, so any uppercase miss comes from case alone, not from a
  // broken pattern.
  EXPECT_TRUE(d.trigger.search("meh"));
}

// Only the JSON literal true enables case folding. The string "true", the number 1, false and an
// absent key all leave it off.
INSTANTIATE_TEST_SUITE_P(Table, ScoreSpecIgnoreCase,
                         ::testing::Values(IgnoreCaseCase{"True", "true", true},
                                           IgnoreCaseCase{"Absent", nullptr, false},
                                           IgnoreCaseCase{"False", "false", false},
                                           IgnoreCaseCase{"StringTrue", R"("true")", false},
                                           IgnoreCaseCase{"One", "1", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lum::score
