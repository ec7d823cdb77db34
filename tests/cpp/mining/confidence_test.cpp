// Confidence specifications: reading stage lists with their error texts, and evaluating them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "json_support.h"
#include "mining/confidence.h"

namespace lum {
namespace {

using testing::ReadCase;

// Parses the JSON text and passes its root to parse_confidence_spec, returning that Result.
Result<StageList> read(const std::string& json) {
  return testing::read_json([](auto root) { return parse_confidence_spec(root); }, json);
}

StageList stages(const std::string& stages_json) {
  // Wraps a bare stage array in {"stages": ...} and unwraps the parsed list.
  return testing::value_or_failure(read(R"({"stages": )" + stages_json + "}"));
}

// ---- Reading -----------------------------------------------------------------------------------

class ConfidenceSpecRead : public ::testing::TestWithParam<ReadCase> {};

// A case with a null error expects a successful read. Otherwise the first error's text must match.
TEST_P(ConfidenceSpecRead, GivesTheFirstErrorText) { testing::expect_read_result(read(GetParam().json), GetParam()); }

// Checks run in a fixed order per kind: the kind, then groups, then delta before min_words, and
// max_words before delta. The kind is matched case-sensitively. A band may be an integer but
// min_words may not be 2.0. max_words accepts 0 through 2^64-1 but not -1. within accepts
// negatives but not 2^63, 20-digit values or 1.0. A non-object spec reports missing stages, and a
// non-object stage reports missing kind.
const ReadCase kReadCases[] = {
    {"EmptyStages", R"({"stages": []})", nullptr},
    {"StagesMissing", R"({})", "confidence spec missing 'stages' array"},
    {"StagesObject", R"({"stages": {}})", "confidence spec missing 'stages' array"},
    {"SpecNotObject", R"([[]])", "confidence spec missing 'stages' array"},
    {"StageNotObject", R"({"stages": [1]})", "conf stage missing 'kind'"},
    {"KindNotString", R"({"stages": [{"kind": 0, "band": 1, "reason": "r"}]})", "conf stage missing 'kind'"},
    {"KindLowerCase", R"({"stages": [{"kind": "base", "band": 1, "reason": "r"}]})",
     "unknown conf stage kind: base"},
    {"BaseWithoutBand", R"({"stages": [{"kind": "Base", "reason": "r"}]})", "conf stage missing float 'band'"},
    {"BaseBandString", R"({"stages": [{"kind": "Base", "band": "1", "reason": "r"}]})",
     "conf stage missing float 'band'"},
    {"BaseWithoutReason", R"({"stages": [{"kind": "Base", "band": 1}]})", "conf stage missing string 'reason'"},
    {"BaseBandIntegerAccepted", R"({"stages": [{"kind": "Base", "band": 1, "reason": "r"}]})", nullptr},
    {"GroupsObject", R"({"stages": [{"kind": "DemoteIfHedged", "groups": {}, "delta": 1, "reason": "r"}]})",
     "conf stage missing array 'groups'"},
    {"GroupsBeforeDelta", R"({"stages": [{"kind": "NoiseIfStructural"}]})", "conf stage missing array 'groups'"},
    {"DeltaBeforeMinWords", R"({"stages": [{"kind": "BumpIfSubstantive", "groups": []}]})",
     "conf stage missing float 'delta'"},
    {"MinWordsFloat",
     R"({"stages": [{"kind": "BumpIfSubstantive", "groups": [], "delta": 1, "min_words": 2.0, "reason": "r"}]})",
     "conf stage missing int 'min_words'"},
    {"MaxWordsNegative", R"({"stages": [{"kind": "DemoteIfShort", "max_words": -1, "delta": 1, "reason": "r"}]})",
     "conf stage missing int 'max_words'"},
    {"MaxWordsBeforeDelta", R"({"stages": [{"kind": "DemoteIfShort"}]})", "conf stage missing int 'max_words'"},
    {"MaxWordsLargestAccepted",
     R"({"stages": [{"kind": "DemoteIfShort", "max_words": 18446744073709551615, "delta": 1, "reason": "r"}]})",
     nullptr},
    {"WithinNegativeAccepted", R"({"stages": [{"kind": "BumpIfProximate", "within": -5, "delta": 1, "reason": "r"}]})",
     nullptr},
    {"WithinFloat", R"({"stages": [{"kind": "BumpIfProximate", "within": 1.0, "delta": 1, "reason": "r"}]})",
     "conf stage missing int 'within'"},
    {"WithinAboveSigned",
     R"({"stages": [{"kind": "BumpIfProximate", "within": 9223372036854775808, "delta": 1, "reason": "r"}]})",
     "conf stage missing int 'within'"},
    {"WithinBeyond64Bits",
     R"({"stages": [{"kind": "BumpIfProximate", "within": 99999999999999999999, "delta": 1, "reason": "r"}]})",
     "conf stage missing int 'within'"},
    // The first failing stage ends the read, whatever follows it.
    {"FirstBadStageWins",
     R"({"stages": [{"kind": "Base", "band": 1, "reason": "r"}, {"kind": "Other"}, {"kind": "Base"}]})",
     "unknown conf stage kind: Other"},
};

INSTANTIATE_TEST_SUITE_P(Table, ConfidenceSpecRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfidenceSpecRead, BadPatternIsQuotedWithTheEngineMessage) {
  // The group's second element is an unbalanced pattern, so compiling it fails.
  auto r = read(R"({"stages": [{"kind": "DemoteIfHedged", "groups": [["a", "\\d("]], "delta": 1, "reason": "r"}]})");
  ASSERT_FALSE(r);
  // The error quotes the pattern wrapped as "(?:...)" and then ": ", followed by a non-empty
  // message from the regex engine.
  const std::string prefix = R"X(invalid regex "(?:\\d()": )X";
  EXPECT_EQ(r.error().text.substr(0, prefix.size()), prefix) << r.error().text;
  EXPECT_GT(r.error().text.size(), prefix.size());
}

TEST(ConfidenceSpecRead, KeepsStageOrderAndFields) {
  StageList s = stages(R"([
    {"kind": "DemoteIfShort", "max_words": 4, "delta": -0.5, "reason": "short"},
    {"kind": "BumpIfProximate", "within": -3, "delta": 0.25, "reason": "near"},
    {"kind": "Base", "band": 0.5, "reason": "base"}])");
  ASSERT_EQ(s.size(), 3u);
  // Variant positions: DemoteIfShort is alternative 3, BumpIfProximate 4 and Base 0. These checks
  // depend on that order.
  ASSERT_EQ(s[0].index(), 3u);
  EXPECT_EQ(std::get<DemoteIfShort>(s[0]).max_words, 4u);
  EXPECT_EQ(std::get<DemoteIfShort>(s[0]).delta, -0.5);
  ASSERT_EQ(s[1].index(), 4u);
  // A negative within is kept as given.
  EXPECT_EQ(std::get<BumpIfProximate>(s[1]).within, -3);
  EXPECT_EQ(std::get<BumpIfProximate>(s[1]).reason, "near");
  EXPECT_EQ(s[2].index(), 0u);
}

TEST(ConfidenceSpecRead, FirstStructuralPatternIsTheFirstNoiseStage) {
  StageList s = stages(R"([
    {"kind": "DemoteIfHedged", "groups": [["a", "hedge"]], "delta": 1, "reason": "h"},
    {"kind": "NoiseIfStructural", "groups": [["a", "first"]], "band": 0, "reason": "n1"},
    {"kind": "NoiseIfStructural", "groups": [["a", "second"]], "band": 0, "reason": "n2"}])");
  // The DemoteIfHedged pattern before the noise stages is skipped, and only the first
  // NoiseIfStructural pattern is returned. An empty list gives nullptr.
  const Regex* re = first_structural_pattern(s);
  ASSERT_NE(re, nullptr);
  EXPECT_TRUE(re->search("the first"));
  EXPECT_FALSE(re->search("the second"));
  EXPECT_EQ(first_structural_pattern(stages("[]")), nullptr);
}

// ---- Evaluation --------------------------------------------------------------------------------

struct EvalCase {
  const char* name;
  const char* stages;
  const char* text;
  std::uint64_t index;
  std::optional<std::uint64_t> trigger;
  // The signal before any stage runs. Its reasons and durable flag carry through unless a stage
  // replaces them.
  Signal start;
  double confidence;
  std::vector<std::string> reasons;
  bool durable = true;
};

class ConfidenceEval : public ::testing::TestWithParam<EvalCase> {};

TEST_P(ConfidenceEval, AppliesStagesInOrder) {
  const EvalCase& c = GetParam();
  // Stages are applied to c.start in list order, using the event index and the optional trigger.
  Signal s = evaluate_confidence(stages(c.stages), c.text, c.index, c.trigger, c.start);
  EXPECT_DOUBLE_EQ(s.confidence, c.confidence);
  EXPECT_EQ(s.reasons, c.reasons);
  EXPECT_EQ(s.durable, c.durable);
}

const Signal kZero{{}, 0.0, true};
// A 0.5 start carrying one reason, so the expected reasons show whether a stage appended to the
// list or replaced it.
const Signal kHalf{{"start"}, 0.5, true};

// Base sets 0.9, then the short stage lowers it by 0.5. "two words" ends at 0.4, while five words
// stay at 0.9.
constexpr const char* kBaseThenShort = R"([{"kind": "Base", "band": 0.9, "reason": "base"},
  {"kind": "DemoteIfShort", "max_words": 3, "delta": -0.5, "reason": "short"}])";
// Adds 0.25 only when the word count is above 3 and the text does not match "^thanks". Three words
// do not qualify, four do.
constexpr const char* kSubstantive = R"([{"kind": "BumpIfSubstantive", "groups": [["a", "^thanks"]],
  "delta": 0.25, "min_words": 3, "reason": "long"}])";
// An event one after its trigger is within 1. With within 0, a positive gap never qualifies.
constexpr const char* kProximate1 = R"([{"kind": "BumpIfProximate", "within": 1, "delta": 0.25, "reason": "near"}])";
constexpr const char* kProximate0 = R"([{"kind": "BumpIfProximate", "within": 0, "delta": 0.25, "reason": "near"}])";
// A matching "^<cmd>" text replaces the confidence with 0.05 and the reasons with "noise" alone,
// discarding what earlier stages added.
constexpr const char* kNoiseLast = R"([{"kind": "Base", "band": 0.9, "reason": "base"},
  {"kind": "DemoteIfShort", "max_words": 9, "delta": -0.5, "reason": "short"},
  {"kind": "NoiseIfStructural", "groups": [["a", "^<cmd>"]], "band": 0.05, "reason": "noise"}])";
// 0.5 + 0.8 clamps to 1.0 and then drops by 0.3 to 0.7. Each stage still appends its reason.
constexpr const char* kClampThenLower = R"([{"kind": "DemoteIfShort", "max_words": 100, "delta": 0.8, "reason": "up"},
  {"kind": "DemoteIfShort", "max_words": 100, "delta": -0.3, "reason": "down"}])";
// ignore_case is given as the string "true" here, not a JSON boolean, and case-insensitive
// matching stays off.
constexpr const char* kHedgedQuotedTrue = R"([{"kind": "DemoteIfHedged", "ignore_case": "true",
  "groups": [["a", "maybe"]], "delta": -0.25, "reason": "hedged"}])";
constexpr const char* kHedgedTrue = R"([{"kind": "DemoteIfHedged", "ignore_case": true,
  "groups": [["a", "maybe"]], "delta": -0.25, "reason": "hedged"}])";

// Base sets band 2 without clamping, but deltas clamp to 0 to 1 (0.1 - 0.25 gives 0). Proximity
// needs a trigger, and gap 2 is too far for within 1. The noise pattern is anchored, so "run
// <cmd>" leaves base and short in place (2 words, at most 9). An empty list returns the start
// unchanged, durable flag included.
const EvalCase kEvalCases[] = {
    {"BaseBandIsNotClamped", R"([{"kind": "Base", "band": 2, "reason": "b"}])", "x", 0, {}, kZero, 2.0, {"b"}},
    {"ShortTextDemoted", kBaseThenShort, "two words", 0, {}, kZero, 0.4, {"base", "short"}},
    {"LongerTextKeepsBand", kBaseThenShort, "one two three four five", 0, {}, kZero, 0.9, {"base"}},
    {"SubstantiveNeedsMoreThanMinWords", kSubstantive, "one two three", 0, {}, kHalf, 0.5, {"start"}},
    {"SubstantiveFires", kSubstantive, "one two three four", 0, {}, kHalf, 0.75, {"start", "long"}},
    {"SubstantiveBlockedByPattern", kSubstantive, "thanks two three four", 0, {}, kHalf, 0.5, {"start"}},
    {"SubstantiveCountsUnicodeSpace", kSubstantive, "one\u00a0two\u3000three\u2028four", 0, {}, kHalf, 0.75,
     {"start", "long"}},
    {"NoiseWinsOverEarlierStages", kNoiseLast, "<cmd> run it", 4, 3, kHalf, 0.05, {"noise"}},
    {"NoiseKeepsStartDurable", kNoiseLast, "<cmd>", 0, {}, Signal{{"start"}, 0.5, false}, 0.05, {"noise"}, false},
    {"NoiseWithoutMatchDoesNothing", kNoiseLast, "run <cmd>", 0, {}, kZero, 0.4, {"base", "short"}},
    {"ProximateFiresForPreviousEvent", kProximate1, "x", 5, 4, kHalf, 0.75, {"start", "near"}},
    {"ProximateTooFar", kProximate1, "x", 5, 3, kHalf, 0.5, {"start"}},
    {"ProximateWithinZeroNeverFires", kProximate0, "x", 5, 4, kHalf, 0.5, {"start"}},
    {"ProximateWithoutTrigger", kProximate1, "x", 5, {}, kHalf, 0.5, {"start"}},
    // A trigger after the event: the difference wraps to a negative number, which is within.
    {"ProximateSignedDifference", kProximate0, "x", 3, 5, kHalf, 0.75, {"start", "near"}},
    {"ClampedThenLowered", kClampThenLower, "x", 0, {}, kHalf, 0.7, {"start", "up", "down"}},
    {"QuotedTrueIsNotIgnoreCase", kHedgedQuotedTrue, "MAYBE", 0, {}, kHalf, 0.5, {"start"}},
    {"IgnoreCaseTrue", kHedgedTrue, "MAYBE", 0, {}, kHalf, 0.25, {"start", "hedged"}},
    {"HedgedClampsAtZero", kHedgedTrue, "maybe", 0, {}, Signal{{}, 0.1, true}, 0.0, {"hedged"}},
    {"EmptyListKeepsStart", "[]", "x", 0, {}, Signal{{"a", "b"}, 0.3, false}, 0.3, {"a", "b"}, false},
};

INSTANTIATE_TEST_SUITE_P(Table, ConfidenceEval, ::testing::ValuesIn(kEvalCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfidenceEval, SignalFromReasonStartsAtHalfWithoutTrigger) {
  StageList s = stages(R"([{"kind": "BumpIfProximate", "within": 1000, "delta": 0.25, "reason": "near"},
    {"kind": "DemoteIfShort", "max_words": 1, "delta": -0.125, "reason": "short"}])");
  // The signal starts at 0.5 with the given reason. There is no trigger, so the within-1000 stage
  // cannot fire. "word" is one word, so it is short: 0.5 - 0.125 = 0.375.
  Signal sig = signal_from_reason(s, "word", "embedded_text");
  EXPECT_DOUBLE_EQ(sig.confidence, 0.375);
  EXPECT_EQ(sig.reasons, (std::vector<std::string>{"embedded_text", "short"}));
  EXPECT_TRUE(sig.durable);
}

TEST(ConfidenceEval, FixedLowSignal) {
  Signal sig = fixed_low_signal("bare_marker");
  // A fixed 0.25 with the single reason given; no stages are involved.
  EXPECT_DOUBLE_EQ(sig.confidence, 0.25);
  EXPECT_EQ(sig.reasons, std::vector<std::string>{"bare_marker"});
  EXPECT_TRUE(sig.durable);
}

TEST(ConfidenceEval, DeltaOverflowClampsToTheBounds) {
  Signal s{{}, 0.5, true};
  // 0.5 + 1e308 lands far above 1 and clamps to 1.0. The second call stays at 1.0.
  apply_delta(s, 1e308, "up");
  apply_delta(s, 1e308, "up");
  EXPECT_EQ(s.confidence, 1.0);
  apply_delta(s, -1e308, "down");
  // -1e308 clamps to 0.0.
  EXPECT_EQ(s.confidence, 0.0);
  // Every call appends its reason, even when clamping swallows the change.
  EXPECT_EQ(s.reasons.size(), 3u);
}

struct WordCase {
  const char* name;
  std::string text;
  std::uint64_t words;
};

class WordCount : public ::testing::TestWithParam<WordCase> {};

// Counts runs of non-white-space, where white space includes the Unicode White_Space characters in
// UTF-8 as well as ASCII.
TEST_P(WordCount, CountsRunsBetweenWhiteSpace) { EXPECT_EQ(word_count(GetParam().text), GetParam().words); }

// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000 all separate
// words. Characters that share a lead byte with them (U+00A9, U+2010, U+3001, U+1681, U+200B) do
// not. Ill-formed or cut-off sequences count as word bytes, so the 7-byte "a \xe2\x80 \xc2" holds
// three words, and a truncated U+3000 after "a" keeps one word.
INSTANTIATE_TEST_SUITE_P(
    Table, WordCount,
    ::testing::Values(WordCase{"Empty", "", 0}, WordCase{"Blank", " \t\n\v\f\r", 0},
                      WordCase{"Ascii", "  one two\tthree\n", 3},
                      WordCase{"Latin1Spaces", "a\u0085b\u00a0c", 3},
                      WordCase{"OghamAndGeneralSpaces", "a\u1680b\u2000c\u200ad", 4},
                      WordCase{"LineAndParagraphSeparators", "a\u2028b\u2029c", 3},
                      WordCase{"NarrowAndMathSpaces", "a\u202fb\u205fc\u3000d", 4},
                      // Same lead bytes as White_Space characters, but word characters.
                      WordCase{"LookAlikesAreWordCharacters", "\u00a9\u2010\u3001\u1681\u200b", 1},
                      WordCase{"IllFormedBytesAreWordCharacters", std::string("a \xe2\x80 \xc2", 7), 3},
                      WordCase{"CutSpaceAtTheEnd", std::string("a\xe3\x80", 3), 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lum
